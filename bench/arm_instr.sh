#!/bin/bash
# arm_instr.sh: what ARM costs a request, in instructions.  tundra with the
# Corvid filter runs under valgrind's callgrind, once with ARM off and once
# with ARM on (our agent writing its JSON lines to a file), in front of one
# nginx back end.  After a warm-up the counters are zeroed, N requests to
# /hello go over one keep-alive connection, and the counters are dumped:
# instructions per request in each mode and the ratio on/off, and how much
# of ARM's share runs on the agent's writer thread (formatting and writing
# the lines) rather than on the request threads.  Instruction counts do
# not depend on how busy the machine is.
#
# Environment: BUILD_DIR (or BUILD; build directory, default build/), REQUESTS (default
# 2000), WARMUP (default 200), KEEP (a directory to keep the callgrind
# dumps in, for callgrind_annotate; default none), RESULTS (output file,
# default bench/RESULTS-arm-instr.md; "-" for none).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
REQUESTS=${REQUESTS:-2000}
WARMUP=${WARMUP:-200}
KEEP=${KEEP:-}
RESULTS=${RESULTS:-$ROOT/bench/RESULTS-arm-instr.md}
NGINX=/usr/sbin/nginx
if [ ! -x "$NGINX" ] || ! command -v callgrind_control >/dev/null 2>&1; then
  bench_install nginx valgrind
fi
command -v python3 >/dev/null 2>&1 || { echo "arm_instr.sh: python3 is missing" >&2; exit 1; }
bench_build "bin/tundra lib/corvid_tundra5.so lib/libarm4.so" tundra corvid_tundra5 arm4 >/dev/null
bench_tmpdir corvid-arm-instr 755

bench_instr_backend

declare -A IPRS
for mode in off on; do
  arm=false
  [ "$mode" = on ] && arm=true
  corvid_cfg "$TMP/plugin-cfg-$mode.xml" "$TMP/corvid-$mode.log" false \
    "  <RequestMetrics rmEnabled=\"true\" armEnabled=\"$arm\" loggingEnabled=\"false\" traceLevel=\"NONE\"/>" "$BE_PORT"
  bench_callgrind_ipr "$mode" "$TMP/plugin-cfg-$mode.xml" "$REQUESTS" "$WARMUP" \
    CORVID_ARM4_FILE="$TMP/arm.jsonl" CORVID_ARM_LIBRARY="$BUILD_DIR/lib/libarm4.so" || exit 1
  IPRS[$mode]=$IPR
  if [ "$mode" = on ]; then
    writer=0
    for f in "${IPR_DUMPS[@]}"; do
      n=$(callgrind_annotate --inclusive=yes "$f" 2>/dev/null | awk '!found && /Writer::run\(\) \[/ {gsub(",", "", $1); print $1; found = 1}')
      writer=$((writer + ${n:-0}))
    done
    WRITER=$((writer / REQUESTS))
  fi
done
[ "$mode" = on ] && { [ -s "$TMP/arm.jsonl" ] || { echo "arm_instr.sh: the agent wrote nothing" >&2; exit 1; }; }
report() {
  echo "| /hello | instructions per request |"
  echo "|---|---:|"
  echo "| ARM off | ${IPRS[off]} |"
  echo "| ARM on | ${IPRS[on]} |"
  echo "| ARM on, of which the agent's writer thread | $WRITER |"
  echo
  awk -v on="${IPRS[on]}" -v off="${IPRS[off]}" -v w="$WRITER" 'BEGIN {
    printf "ARM on - off: %d instructions per request (%d on the request threads, %d on the writer thread); on/off: %.3f\n",
           on - off, on - off - w, w, (off > 0 ? on / off : 0) }'
}
echo "instructions per request to /hello over $REQUESTS requests (callgrind, every thread of tundra):"
report
if [ "$RESULTS" != "-" ]; then
  {
    echo "# ARM overhead in instructions"
    echo
    echo "Written by bench/arm_instr.sh on $(date -u '+%Y-%m-%d %H:%M UTC') ($(uname -m)); instruction counts"
    echo "do not depend on the load (load average $(cut -d' ' -f1-3 /proc/loadavg) at the end)."
    echo
    echo "- tundra+Corvid under valgrind --tool=callgrind, 8 workers, one event loop, request metrics on (no"
    echo "  trace line), ARM off and ARM on with our agent writing one JSON line per request to a file"
    echo "- $WARMUP requests of warm-up, then $REQUESTS keep-alive requests to /hello counted over every thread"
    echo
    report
  } >"$RESULTS"
  echo "written to $RESULTS"
fi
