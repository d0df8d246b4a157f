#!/bin/bash
# profile.sh: where tundra + Corvid's time goes on /hello.  Starts the
# three back ends of proxy.sh and tundra with the Corvid filter on the same
# pinned cores, then while wrk loads /hello: the system calls per request
# by name (perf stat over the syscalls:sys_enter_* tracepoints), and perf
# record's self time by library and by function.  Needs perf.
#
# The same figures go into bench/RESULTS.md's "Profile of /hello" section
# (replacing an earlier one), beside the figures measured on the thread-pool
# form before requests ran on fibers, for comparison.
#
# Environment: BUILD_DIR (default build/), PROXY_CORES, WRK_THREADS,
# CONNS (default 64), DURATION (seconds recorded, default 3), TOP (rows
# per table, default 25), RESULTS (file whose profile section is
# replaced, default bench/RESULTS.md; "-" for none).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
CONNS=${CONNS:-64}
DURATION=${DURATION:-3}
TOP=${TOP:-25}
RESULTS=${RESULTS:-$ROOT/bench/RESULTS.md}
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

LOAD_START=$(bench_load)
echo "tundra + Corvid on cpus $PROXY_CPUS, wrk -t$WRK_THREADS -c$CONNS on cpus $WRK_CPUS, load average $LOAD_START"
bench_during "$DURATION" "$URL" perf stat -x, -e 'syscalls:sys_enter_*,context-switches,task-clock' -p "$TUNDRA_PID" -o "$TMP/sc.csv" -- sleep "$DURATION"
RPS=$DURING_RPS
N=$(awk -v r="$RPS" -v s="$DURATION" 'BEGIN {print r * s}')
# Per request: context switches, CPU microseconds, then the system calls.
per_request() {
  awk -F, -v n="$N" '
    $3 == "context-switches" { printf "context switches per request: %.3f\n", $1 / n }
    $3 == "task-clock" { printf "CPU us per request: %.1f\n", $1 * 1000 / n }' "$TMP/sc.csv"
  echo "system calls per request ($RPS requests/s while counted):"
  awk -F, -v n="$N" '
    $3 ~ /^syscalls:sys_enter_/ && $1 + 0 > 0 { sub("syscalls:sys_enter_", "", $3); t += $1; printf "  %-14s %.3f\n", $3, $1 / n }
    END { printf "  %-14s %.3f\n", "total", t / n }' "$TMP/sc.csv" | sort -k2 -g -r
}
echo
per_request | tee "$TMP/per_request.txt"

bench_during "$DURATION" "$URL" perf record -q -F 1999 -g -p "$TUNDRA_PID" -o "$TMP/perf.data" -- sleep "$DURATION"
PERF_RPS=$DURING_RPS
echo
echo "perf: $PERF_RPS requests/s while recorded"
bench_perf_top "$TMP/perf.data" "$TOP" | tee "$TMP/top.txt"

if [ "$RESULTS" != "-" ]; then
  SECTION=$TMP/section.md
  {
    echo "## Profile of /hello"
    echo
    bench_written
    echo
    echo "- tundra + Corvid ($(sed -n 's/^tundra: requests run on //p' "$TMP/tundra.out" | head -1)) on cpus $PROXY_CPUS, the three back ends of"
    echo "  bench/proxy.sh, wrk -t$WRK_THREADS -c$CONNS on cpus $WRK_CPUS; perf over $DURATION s while wrk loads /hello"
    echo "- before requests ran on fibers (the thread-pool form, same cores and load): 1.25 context switches and"
    echo "  7.7 system calls per request, about 55 us of CPU per request; finish_task_switch under __poll alone"
    echo "  was 19% of tundra's samples and user space 18%"
    echo
    echo '```'
    cat "$TMP/per_request.txt"
    echo
    echo "perf record: $PERF_RPS requests/s while recorded"
    cat "$TMP/top.txt"
    echo '```'
  } >"$SECTION"
  bench_section "$RESULTS" "Profile of /hello" "$SECTION"
  echo
  echo "written to $RESULTS"
fi
