#!/bin/bash
# pool_syscalls.sh: system calls per /hello request of tundra with the
# Corvid filter (and of nginx as a reverse proxy) at fixed offered loads,
# set up as proxy.sh sets them up: three nginx back ends, the paced
# keep-alive client bench/rate_client with CONNS connections.  For each
# rate perf counts, over exactly the client's run, the epoll_ctl, poll,
# connect and epoll_wait calls of every thread of the proxy, and prints
# them per request completed.  Counts, not times: they hold on a busy
# machine (the load average is printed beside them).
#
# Environment: BUILD_DIR, PROXY_CORES, WRK_THREADS as in proxy.sh; CONNS
# (default 64), DURATION (seconds per run, default 5), RATES (requests/s,
# default "10000 45000"), TARGETS (default "corvid nginx"), TUNDRA_THREADS
# (default 8 per proxy core).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
CONNS=${CONNS:-64}
DURATION=${DURATION:-5}
RATES=${RATES:-10000 45000}
TARGETS=${TARGETS:-corvid nginx}
NGINX=/usr/sbin/nginx
EVENTS="syscalls:sys_enter_epoll_ctl,syscalls:sys_enter_poll,syscalls:sys_enter_connect,syscalls:sys_enter_epoll_wait"

bench_tools
command -v perf >/dev/null || { echo "pool_syscalls.sh: perf is needed" >&2; exit 1; }
bench_build "bin/tundra lib/corvid_tundra5.so bin/rate_client" tundra corvid_tundra5 rate_client >/dev/null
bench_core_layout
bench_tmpdir corvid-pool-bench 755
bench_backends
bench_nginx_proxy
corvid_cfg "$TMP/plugin-cfg.xml" "$TMP/corvid.log" false "" "${BE_PORTS[@]}"
TUNDRA_THREADS=${TUNDRA_THREADS:-$((PROXY_CORES * 8))}
bench_tundra tundra "$TMP/plugin-cfg.xml" --threads "$TUNDRA_THREADS"
declare -A PORT PID
PORT[corvid]=$TPORT PID[corvid]=$TPID
PORT[nginx]=$NPORT PID[nginx]=$(pgrep -P "$NGINX_PROXY_PID" | paste -sd, -)
# Warm both: every loop and worker gets its connections before counting.
for t in $TARGETS; do
  taskset -c "$WRK_CPUS" "$BUILD_DIR/bin/rate_client" "${PORT[$t]}" /hello 5000 2 "$CONNS" "$WRK_THREADS" >/dev/null
done

echo "proxy cores $PROXY_CPUS, rate_client $CONNS connections on cpus $WRK_CPUS, ${DURATION}s per run," \
  "load $(bench_load)"
echo "| proxy | requests/s offered | reached | epoll_ctl | poll | connect | epoll_wait | (per request) |"
echo "|---|---:|---:|---:|---:|---:|---:|---|"
for rate in $RATES; do
  for t in $TARGETS; do
    out=$TMP/perf.$t.$rate
    read -r rps n _ < <(perf stat -x, -o "$out" -e "$EVENTS" -p "${PID[$t]}" -- \
      taskset -c "$WRK_CPUS" "$BUILD_DIR/bin/rate_client" "${PORT[$t]}" /hello "$rate" "$DURATION" "$CONNS" \
      "$WRK_THREADS")
    awk -F, -v t="$t" -v rate="$rate" -v rps="$rps" -v n="$n" '
      /sys_enter_epoll_ctl/ {c = $1} /sys_enter_poll/ {p = $1} /sys_enter_connect/ {k = $1}
      /sys_enter_epoll_wait/ {w = $1}
      END { printf "| %s | %d | %s | %.3f | %.3f | %.4f | %.3f | %d requests |\n", t, rate, rps,
            c / n, p / n, k / n, w / n, n }' "$out"
  done
done
echo "load after: $(bench_load)"
