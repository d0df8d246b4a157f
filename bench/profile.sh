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
CAS_PLUGIN_CONFIG_FILE=$TMP/plugin-cfg.xml taskset -c "$PROXY_CPUS" "$BUILD_DIR/bin/tundra" \
  --listen 127.0.0.1:0 --port-file "$TMP/tundra.port" --filter "$BUILD_DIR/lib/corvid_tundra5.so" \
  --threads "$((PROXY_CORES * 8))" --io-threads "$PROXY_CORES" >"$TMP/tundra.out" 2>&1 &
PIDS+=($!)
TUNDRA_PID=$!
wait_file "$TMP/tundra.port" "$TMP/tundra.out" || exit 1
TPORT=$(awk -F: '{print $NF}' "$TMP/tundra.port")
wait_port "$TPORT"
URL="http://127.0.0.1:$TPORT/hello"

echo "tundra + Corvid on cpus $PROXY_CPUS, wrk -t$WRK_THREADS -c$CONNS on cpus $WRK_CPUS, load average $(cut -d' ' -f1-3 /proc/loadavg)"
taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$((DURATION + 2))s" "$URL" >"$TMP/wrk_sc.out" &
W=$!
sleep 1
perf stat -x, -e 'syscalls:sys_enter_*' -p "$TUNDRA_PID" -o "$TMP/sc.csv" -- sleep "$DURATION" >/dev/null 2>&1 || true
wait "$W" || true
RPS=$(awk '/^Requests\/sec:/ {print $2}' "$TMP/wrk_sc.out")
echo
echo "system calls per request ($RPS requests/s while counted):"
awk -F, -v n="$(awk -v r="$RPS" -v s="$DURATION" 'BEGIN {print r * s}')" '
  $3 ~ /^syscalls:sys_enter_/ && $1 + 0 > 0 { sub("syscalls:sys_enter_", "", $3); t += $1; printf "  %-14s %.3f\n", $3, $1 / n }
  END { printf "  %-14s %.3f\n", "total", t / n }' "$TMP/sc.csv" | sort -k2 -g -r

taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$((DURATION + 2))s" "$URL" >"$TMP/wrk_rec.out" &
W=$!
sleep 1
perf record -q -F 1999 -g -p "$TUNDRA_PID" -o "$TMP/perf.data" -- sleep "$DURATION" >/dev/null 2>&1 || true
wait "$W" || true
echo
echo "perf: $(awk '/^Requests\/sec:/ {print $2}' "$TMP/wrk_rec.out") requests/s while recorded"
for sort in dso dso,symbol; do
  echo "self time by $sort:"
  perf report -i "$TMP/perf.data" --no-children --sort "$sort" --stdio 2>/dev/null |
    grep -E '^ +[0-9]+\.[0-9]+%' | head -"$TOP" | sed -E 's/[[:space:]]+-[[:space:]]+-[[:space:]]*$//; s/[[:space:]]+/ /g' || true
done
