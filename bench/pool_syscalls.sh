#!/bin/bash
# pool_syscalls.sh: system calls per /hello request of tundra with the
# Corvid filter (and of nginx as a reverse proxy) at fixed offered loads,
# set up as proxy.sh sets them up: three nginx back ends, the paced
# keep-alive client bench/rate_client with CONNS connections.  For each
# rate perf counts, over exactly the client's run, the epoll_ctl, poll,
# connect and epoll_wait calls, the CPU time and the context switches of
# every thread of the proxy, and prints them per request completed.  Counts, not times: they hold on a busy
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
EVENTS="task-clock,context-switches,syscalls:sys_enter_epoll_ctl,syscalls:sys_enter_poll,syscalls:sys_enter_connect,syscalls:sys_enter_epoll_wait"

bench_tools
command -v perf >/dev/null || { echo "pool_syscalls.sh: perf is needed" >&2; exit 1; }
bench_build "bin/tundra lib/corvid_tundra5.so bin/rate_client" tundra corvid_tundra5 rate_client >/dev/null
bench_core_layout
bench_tmpdir corvid-pool-bench 755
bench_backends
corvid_cfg "$TMP/plugin-cfg.xml" "$TMP/corvid.log" false "" "${BE_PORTS[@]}"
TUNDRA_THREADS=${TUNDRA_THREADS:-$((PROXY_CORES * 8))}

# Each proxy runs under perf stat with its counters off; they are turned
# on for exactly the measured run through perf's control fifo, after a
# warm-up in which every loop and worker gets its connections.
mkfifo "$TMP/ctl" "$TMP/ack"
PERF_OUT=$TMP/perf.out
cat >"$TMP/nginx-perf" <<WRAP
#!/bin/sh
exec perf stat -D -1 --control fifo:$TMP/ctl,$TMP/ack -x, -o $PERF_OUT -e $EVENTS -- /usr/sbin/nginx "\$@"
WRAP
chmod +x "$TMP/nginx-perf"
start_proxy() { # target: sets PORT and PERF_PID
  if [ "$1" = corvid ]; then
    rm -f "$TMP/tundra.port"
    BENCH_TUNDRA_ENV="perf stat -D -1 --control fifo:$TMP/ctl,$TMP/ack -x, -o $PERF_OUT -e $EVENTS --"
    bench_tundra tundra "$TMP/plugin-cfg.xml" --threads "$TUNDRA_THREADS"
    PORT=$TPORT PERF_PID=$TPID
  else
    NGINX=$TMP/nginx-perf
    bench_nginx_proxy 2>/dev/null
    NGINX=/usr/sbin/nginx
    PORT=$NPORT PERF_PID=$NGINX_PROXY_PID
  fi
}
stop_proxy() { # waits until perf has written its counts
  local c
  for c in $(pgrep -P "$PERF_PID"); do kill "$c" 2>/dev/null || true; done
  for _ in $(seq 100); do kill -0 "$PERF_PID" 2>/dev/null || break; sleep 0.1; done
}
perf_ctl() { echo "$1" >&7; read -r -t 5 _ <&8; }

echo "proxy cores $PROXY_CPUS, rate_client $CONNS connections on cpus $WRK_CPUS, ${DURATION}s per run," \
  "load $(bench_load)"
echo "| proxy | requests/s offered | reached | CPU us | context switches | epoll_ctl | poll | connect | epoll_wait | (per request) |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|"
for rate in $RATES; do
  for t in $TARGETS; do
    rm -f "$PERF_OUT"
    start_proxy "$t"
    exec 7>"$TMP/ctl" 8<"$TMP/ack"
    taskset -c "$WRK_CPUS" "$BUILD_DIR/bin/rate_client" "$PORT" /hello 5000 2 "$CONNS" "$WRK_THREADS" >/dev/null
    perf_ctl enable
    read -r rps n _ < <(taskset -c "$WRK_CPUS" "$BUILD_DIR/bin/rate_client" "$PORT" /hello "$rate" "$DURATION" \
      "$CONNS" "$WRK_THREADS")
    perf_ctl disable
    exec 7>&- 8<&-
    stop_proxy
    awk -F, -v t="$t" -v rate="$rate" -v rps="$rps" -v n="$n" '
      /sys_enter_epoll_ctl/ {c = $1} /sys_enter_poll,/ {p = $1} /sys_enter_connect/ {k = $1}
      /sys_enter_epoll_wait/ {w = $1} /task-clock/ {ms = $1} /context-switches/ {cs = $1}
      END { printf "| %s | %d | %s | %.1f | %.3f | %.3f | %.3f | %.4f | %.3f | %d requests |\n", t, rate, rps,
            ms * 1000 / n, cs / n, c / n, p / n, k / n, w / n, n }' "$PERF_OUT"
  done
done
echo "load after: $(bench_load)"
