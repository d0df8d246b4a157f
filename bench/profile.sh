#!/bin/bash
# profile.sh: where tundra + Corvid's time goes on /hello.  Starts the
# three back ends of proxy.sh and tundra with the Corvid filter on the same
# pinned cores, then while wrk loads /hello: the system calls per request
# by name (perf stat over the syscalls:sys_enter_* tracepoints), and perf
# record's self time by library and by function.  Needs perf.
#
# Environment: BUILD_DIR (default build/), PROXY_CORES, WRK_THREADS,
# CONNS (default 64), DURATION (seconds recorded, default 3), TOP (rows
# per table, default 25).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
CONNS=${CONNS:-64}
DURATION=${DURATION:-3}
TOP=${TOP:-25}
command -v perf >/dev/null || { echo "profile.sh: perf is needed" >&2; exit 1; }
bench_tools
bench_build "bin/tundra lib/corvid_tundra5.so" tundra corvid_tundra5 >/dev/null
bench_core_layout
bench_tmpdir corvid-profile 755
bench_backends
corvid_cfg "$TMP/plugin-cfg.xml" "$TMP/corvid.log" false "" "${BE_PORTS[@]}"
bench_tundra tundra "$TMP/plugin-cfg.xml" --threads "$((PROXY_CORES * 8))"
TUNDRA_PID=$TPID
URL="http://127.0.0.1:$TPORT/hello"

echo "tundra + Corvid on cpus $PROXY_CPUS, wrk -t$WRK_THREADS -c$CONNS on cpus $WRK_CPUS, load average $(bench_load)"
bench_during "$DURATION" "$URL" perf stat -x, -e 'syscalls:sys_enter_*' -p "$TUNDRA_PID" -o "$TMP/sc.csv" -- sleep "$DURATION"
RPS=$DURING_RPS
echo
echo "system calls per request ($RPS requests/s while counted):"
awk -F, -v n="$(awk -v r="$RPS" -v s="$DURATION" 'BEGIN {print r * s}')" '
  $3 ~ /^syscalls:sys_enter_/ && $1 + 0 > 0 { sub("syscalls:sys_enter_", "", $3); t += $1; printf "  %-14s %.3f\n", $3, $1 / n }
  END { printf "  %-14s %.3f\n", "total", t / n }' "$TMP/sc.csv" | sort -k2 -g -r

bench_during "$DURATION" "$URL" perf record -q -F 1999 -g -p "$TUNDRA_PID" -o "$TMP/perf.data" -- sleep "$DURATION"
echo
echo "perf: $DURING_RPS requests/s while recorded"
bench_perf_top "$TMP/perf.data" "$TOP"
