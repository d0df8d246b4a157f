#!/bin/bash
# idle_stacks.sh: how many fiber stacks and threads tundra + Corvid hold
# for idle keep-alive clients and for requests in flight.  One nginx back
# end on loopback; tundra with the Corvid filter on fibers.  After a
# warm-up with CONC requests at once, N clients (bench/idle_clients.py)
# each send one request, read the answer and stay connected and idle; then
# SLOW clients (bench/slow_clients.py) ask for an 8 MiB answer and never
# read it, so that their requests stay in flight (parked on the client's
# write).  At each step the fiber stacks mapped in tundra (read-write
# mappings of the stack size above a guard page, from /proc/PID/maps),
# its threads and resident size are read; at the end tundra's own report
# of the fibers each loop created and their deepest stack use.  bench/idle.sh
# measures the memory per idle connection against nginx; this is the part
# that shows that idle connections hold no stack.
#
# Environment: BUILD_DIR (or BUILD; build directory, default build/),
# IDLE_CLIENTS (N, default 10000), IDLE_CONCURRENCY (CONC, default 64), SLOW
# (default 200), PROXY_CORES (default min(4, nproc - 1)).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
N=${IDLE_CLIENTS:-10000}
CONC=${IDLE_CONCURRENCY:-64}
SLOW=${SLOW:-200}
STACK_KB=256
NGINX=/usr/sbin/nginx

bench_tools
for tool in taskset python3; do
  command -v "$tool" >/dev/null || { echo "idle_stacks.sh: $tool is needed" >&2; exit 1; }
done
bench_build "bin/tundra lib/corvid_tundra5.so" tundra corvid_tundra5 >/dev/null
NEED=$((N + SLOW + 4096))
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$NEED" ]; then
  echo "idle_stacks.sh: $N clients need $NEED descriptors, the hard limit is $(ulimit -Hn) (set IDLE_CLIENTS lower)" >&2
  exit 1
fi
ulimit -n "$NEED"
bench_core_layout
bench_tmpdir corvid-stacks-bench 755
trap 'exit 130' INT TERM

bench_random_file big8m $((8 << 20))
BE_PORT=$(free_port)
nginx_conf "$TMP/be" 2 "  server {
    listen 127.0.0.1:$BE_PORT backlog=4096;
    keepalive_timeout 300;
    location = /hello { default_type text/plain; return 200 \"hello\n\"; }
    location = /big8m { root $TMP/www; default_type application/octet-stream; }
  }" 4096 "worker_rlimit_nofile $NEED;"
taskset -c "$OTHER_CPUS" "$NGINX" -p "$TMP/be" -c "$TMP/be/nginx.conf" -g 'daemon off;' &
PIDS+=($!)
wait_port "$BE_PORT"
corvid_cfg "$TMP/plugin-cfg.xml" "$TMP/corvid.log" false "" "$BE_PORT"
CAS_PLUGIN_CONFIG_FILE=$TMP/plugin-cfg.xml TUNDRA_FIBER_STACK_KB=$STACK_KB TUNDRA_FIBER_STACK_REPORT=1 \
  taskset -c "$PROXY_CPUS" "$BUILD_DIR/bin/tundra" --listen 127.0.0.1:0 --port-file "$TMP/tundra.port" \
  --filter "$BUILD_DIR/lib/corvid_tundra5.so" --io-threads "$PROXY_CORES" --keepalive-timeout 300 \
  --request-timeout 120 --max-connections "$((N + SLOW + 2048))" --exec fibers >"$TMP/tundra.out" 2>&1 &
TUNDRA_PID=$!
PIDS+=("$TUNDRA_PID")
wait_file "$TMP/tundra.port" "$TMP/tundra.out" || exit 1
TPORT=$(awk -F: '{print $NF}' "$TMP/tundra.port")
wait_port "$TPORT"

stacks() {
  python3 - "/proc/$TUNDRA_PID/maps" $((STACK_KB * 1024)) <<'PY'
import sys
n, prev, guard = 0, None, False
for line in open(sys.argv[1]):
    f = line.split()
    lo, hi = (int(x, 16) for x in f[0].split("-"))
    if f[1] == "rw-p" and hi - lo == int(sys.argv[2]) and guard and prev == lo:
        n += 1
    guard, prev = f[1] == "---p", hi
print(n)
PY
}
field() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$TUNDRA_PID/status"; }
sample() { echo "$(stacks) $(field Threads) $(field VmRSS)"; }

CLIENT_PIDS=()
# Starts a client program with its commands on fd $1 (a fifo) and waits
# for its "ready" line.
start_clients() { # fd out args...
  local fd=$1 out=$2 fifo=$TMP/ctl.$1
  shift 2
  mkfifo "$fifo"
  taskset -c "$OTHER_CPUS" python3 "$@" <"$fifo" >"$out" &
  CLIENT_PIDS+=($!)
  eval "exec $fd>\"$fifo\""
  local _
  for _ in $(seq 1 1200); do grep -q '^ready' "$out" 2>/dev/null && break; sleep 0.25; done
  grep -q '^ready' "$out" || { echo "idle_stacks.sh: $3 did not get ready" >&2; exit 1; }
}

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
for _ in 1 2; do
  python3 "$ROOT/bench/idle_clients.py" 127.0.0.1 "$TPORT" "$((CONC * 4))" --concurrency "$CONC" </dev/null >/dev/null
  sleep 1
done
read -r S0 T0 R0 <<<"$(sample)"
start_clients 7 "$TMP/idle.out" "$ROOT/bench/idle_clients.py" 127.0.0.1 "$TPORT" "$N" --concurrency "$CONC"
sleep 2
read -r S1 T1 R1 <<<"$(sample)"
start_clients 8 "$TMP/slow.out" "$ROOT/bench/slow_clients.py" 127.0.0.1 "$TPORT" "$SLOW" /big8m
sleep 3
read -r S2 T2 R2 <<<"$(sample)"
echo close >&8
exec 8>&-
echo >&7
exec 7>&-
wait "${CLIENT_PIDS[@]}" || true
sleep 1
kill "$TUNDRA_PID"
for _ in $(seq 1 100); do kill -0 "$TUNDRA_PID" 2>/dev/null || break; sleep 0.1; done
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)

echo "tundra + Corvid on fibers, cpus $PROXY_CPUS ($PROXY_CORES event loops), $STACK_KB KiB stacks;" \
  "load average $LOAD_START at the start, $LOAD_END at the end"
echo "idle clients: $(cut -d' ' -f2- "$TMP/idle.out" | head -1) (200 / failed)"
echo
echo "| state | idle clients | requests in flight | fiber stacks mapped | threads | RSS KiB |"
echo "|---|---:|---:|---:|---:|---:|"
echo "| after the warm-up ($CONC at once) | 0 | 0 | $S0 | $T0 | $R0 |"
echo "| $N clients idle | $N | 0 | $S1 | $T1 | $R1 |"
echo "| and $SLOW that never read | $N | $SLOW | $S2 | $T2 | $R2 |"
echo
awk -v n="$N" -v a="$R0" -v b="$R1" 'BEGIN { printf "KiB per idle connection: %.2f\n", (b - a) / n }'
grep 'fiber stack high-water' "$TMP/tundra.out" || true
