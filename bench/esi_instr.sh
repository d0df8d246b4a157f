#!/bin/bash
# esi_instr.sh: what the ESI processor, enabled, costs a request whose
# answer needs no ESI, in instructions.  tundra with the Corvid filter runs
# under valgrind's callgrind in front of one nginx back end, once with
# esiEnable false and once with esiEnable true; /hello (about 100 bytes, no
# Surrogate-Control) is asked for over one keep-alive connection.  Prints
# the instructions per request in each mode (every thread of tundra) and
# the extra of ESI enabled.  Instruction counts do not depend on how busy
# the machine is.
#
# Environment: BUILD_DIR (or BUILD; build directory, default build/),
# REQUESTS (default 2000), WARMUP (default 200), KEEP (a directory to keep
# the callgrind dumps in, for callgrind_annotate; default none), RESULTS
# (output file, default bench/RESULTS-esi-instr.md; "-" for none).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
REQUESTS=${REQUESTS:-2000}
WARMUP=${WARMUP:-200}
RESULTS=${RESULTS:-$ROOT/bench/RESULTS-esi-instr.md}
NGINX=/usr/sbin/nginx
if [ ! -x "$NGINX" ] || ! command -v callgrind_control >/dev/null 2>&1; then
  bench_install nginx valgrind
fi
command -v python3 >/dev/null 2>&1 || { echo "esi_instr.sh: python3 is missing" >&2; exit 1; }
bench_build "bin/tundra lib/corvid_tundra5.so" tundra corvid_tundra5 >/dev/null
bench_tmpdir corvid-esi-instr 755

bench_instr_backend

declare -A EIPR
for mode in off on; do
  esi=false
  [ "$mode" = on ] && esi=true
  corvid_cfg "$TMP/plugin-cfg-$mode.xml" "$TMP/corvid-$mode.log" $esi "" "$BE_PORT"
  bench_callgrind_ipr "$mode" "$TMP/plugin-cfg-$mode.xml" "$REQUESTS" "$WARMUP"
  EIPR[$mode]=$IPR
done
report() {
  echo "| /hello | instructions per request |"
  echo "|---|---:|"
  echo "| ESI disabled | ${EIPR[off]} |"
  echo "| ESI enabled | ${EIPR[on]} |"
  echo
  awk -v on="${EIPR[on]}" -v off="${EIPR[off]}" 'BEGIN {
    printf "ESI enabled - disabled: %d instructions per request (%.1f%%); enabled/disabled: %.3f\n",
           on - off, (off > 0 ? 100 * (on - off) / off : 0), (off > 0 ? on / off : 0) }'
}
echo "instructions per request to /hello over $REQUESTS requests (callgrind, every thread of tundra):"
report
if [ "$RESULTS" != "-" ]; then
  {
    echo "# ESI enabled on an answer without ESI, in instructions"
    echo
    echo "Written by bench/esi_instr.sh on $(date -u '+%Y-%m-%d %H:%M UTC') ($(uname -m)); instruction counts"
    echo "do not depend on the load (load average $(bench_load) at the end)."
    echo
    echo "- tundra+Corvid under valgrind --tool=callgrind, 8 workers, one event loop, log level Error,"
    echo "  esiEnable false and true; /hello carries no Surrogate-Control"
    echo "- $WARMUP requests of warm-up, then $REQUESTS keep-alive requests to /hello counted over every thread"
    echo
    report
  } >"$RESULTS"
  echo "written to $RESULTS"
fi
