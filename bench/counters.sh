#!/bin/bash
# counters.sh: what the operators' counters cost.  One nginx back end
# answers /hello (about 100 bytes); two tundra+Corvid instances route to
# it, one with counting off (CORVID_COUNTERS=0) and one with counting on
# and the admin listener open.  Both are pinned to the same cores and
# loaded in turn with the same wrk settings; prints requests/s and p99 of
# each, the ratio on/off and the cost in percent, and tundra's CPU time per
# request in each mode, checks that only the instance with counting on
# counted, and writes bench/RESULTS-counters.md.
#
# Environment: BUILD_DIR (or BUILD; build directory, default build/), PROXY_CORES
# (default min(4, nproc - 1)), WRK_THREADS (default min(4, cores left)),
# CONNS (default 64), DURATION (seconds per run, default 10), ROUNDS
# (alternating runs, the median counts; default 3), RESULTS (output file,
# default bench/RESULTS-counters.md; "-" for none).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
CONNS=${CONNS:-64}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
RESULTS=${RESULTS:-$ROOT/bench/RESULTS-counters.md}
NGINX=/usr/sbin/nginx

bench_tools
bench_build "bin/tundra lib/corvid_tundra5.so" tundra corvid_tundra5 >/dev/null
bench_core_layout
bench_tmpdir corvid-counters-bench 755

bench_hello_backend

TUNDRA_THREADS=${TUNDRA_THREADS:-$((PROXY_CORES * 8))}
declare -A URL APORT
for mode in off on; do
  corvid_cfg "$TMP/plugin-cfg-$mode.xml" "$TMP/corvid-$mode.log" false "" "$BE_PORT"
  counters=1
  [ "$mode" = off ] && counters=0
  BENCH_TUNDRA_ENV="CORVID_COUNTERS=$counters" bench_tundra "tundra-$mode" "$TMP/plugin-cfg-$mode.xml" \
    --admin-listen 0 --threads "$TUNDRA_THREADS"
  CPU_PIDS[$mode]=$TPID
  URL[$mode]="http://127.0.0.1:$TPORT"
  APORT[$mode]=$(awk -F: '/^admin /{print $NF}' "$TMP/tundra-$mode.port")
done
bench_check /hello off on

echo "counters on/off: tundra on cpus $PROXY_CPUS ($PROXY_CORES cores, $TUNDRA_THREADS workers), wrk -t$WRK_THREADS" \
     "-c$CONNS -d${DURATION}s and the back end on cpus $OTHER_CPUS, $ROUNDS rounds"
BENCH_WRK_CPUS=$OTHER_CPUS BENCH_BEFORE=bench_cpu_before BENCH_AFTER=bench_cpu_after bench_rounds "" /hello off on

report() {
  bench_onoff_report counters counting
  bench_spread_report
}
echo
report
echo
bench_target_pair "" on off 0.98 - "/hello counters on/off" 3
echo
# Only the instance with counting on counted its requests.
counted() {
  curl -s "http://127.0.0.1:$1/metrics" | awk '/^corvid_server_requests_total/ {n += $NF} END {printf "%d\n", n}'
}
N_ON=$(counted "${APORT[on]}")
N_OFF=$(counted "${APORT[off]}")
echo "requests counted: $N_ON with counting on, $N_OFF with counting off"
[ "$N_ON" -gt 0 ] && [ "$N_OFF" -eq 0 ] || { echo "counters.sh: counting did not follow CORVID_COUNTERS" >&2; exit 1; }
if [ "$RESULTS" != "-" ]; then
  {
    echo "# Counter overhead"
    echo
    bench_written
    echo
    echo "- two tundra+Corvid instances pinned to the same $PROXY_CORES cores (cpus $PROXY_CPUS), $TUNDRA_THREADS workers each,"
    echo "  loaded in turn; counting off (CORVID_COUNTERS=0) and on, both with the admin listener open"
    echo "- wrk: $WRK_THREADS threads, $CONNS connections, ${DURATION} s per run; one nginx back end; median of $ROUNDS rounds"
    echo
    report
  } >"$RESULTS"
  echo
  echo "written to $RESULTS"
fi
