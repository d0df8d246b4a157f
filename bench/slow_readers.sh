#!/bin/bash
# slow_readers.sh: what clients that never read their answer cost the
# others.  One nginx back end on loopback answers /hello (about 100 bytes)
# and /big8m (8 MiB, from the page cache); tundra with the Corvid filter
# routes both to it.  SLOW clients (bench/slow_clients.py) set a small
# receive buffer, ask for /big8m and never read.  wrk measures /hello's
# p99 through Corvid without them and with them, alternating, ROUNDS
# times; the medians and their ratio (with / without) are printed.  After
# the last round the slow clients are left to the server, which cuts each
# off once its write has made no progress for the request time-out; how
# many were cut and after how long is printed too.  Beside the medians:
# the median of the rounds' own ratios with their spread (a change of the
# machine's load falls on both runs of a round alike), tundra's CPU time
# per /hello request without and with, the TCP memory all sockets of the
# machine held once the slow clients stalled (pages) and how often the
# kernel entered TCP memory pressure during the runs with them (a
# machine-wide count: under pressure every connection's buffers are
# trimmed).  Each mode of tundra
# (fibers, worker threads) is measured in turn; the figures go to
# bench/RESULTS-slow-readers.md.
#
# Environment: BUILD_DIR (or BUILD; build directory, default build/), SLOW
# (default 200), MODES (default "fibers threads"), PROXY_CORES (default
# min(4, nproc - 1)), WRK_THREADS, CONNS (default 64), DURATION (seconds per
# wrk run, default 10), ROUNDS (default 3), REQUEST_TIMEOUT (tundra's
# --request-timeout, default DURATION + 5, so that the slow clients stay
# stuck through a measurement), TUNDRA_THREADS (worker threads, default 8
# per proxy core), RESULTS (output file; "-" for none).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
SLOW=${SLOW:-200}
MODES=${MODES:-fibers threads}
CONNS=${CONNS:-64}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
REQUEST_TIMEOUT=${REQUEST_TIMEOUT:-$((DURATION + 5))}
RESULTS=${RESULTS:-$ROOT/bench/RESULTS-slow-readers.md}
NGINX=/usr/sbin/nginx

bench_tools
for tool in taskset python3 curl; do
  command -v "$tool" >/dev/null || { echo "slow_readers.sh: $tool is needed" >&2; exit 1; }
done
bench_build "bin/tundra lib/corvid_tundra5.so" tundra corvid_tundra5 >/dev/null
bench_core_layout
TUNDRA_THREADS=${TUNDRA_THREADS:-$((PROXY_CORES * 8))}
bench_tmpdir corvid-slow-bench 755
trap 'exit 130' INT TERM

bench_random_file big8m $((8 << 20))
BE_PORT=$(free_port)
bench_backend "$TMP/be" "$BE_PORT" big8m
wait_port "$BE_PORT"
corvid_cfg "$TMP/plugin-cfg.xml" "$TMP/corvid.log" false "" "$BE_PORT"

# Starts tundra in mode $1; sets TUNDRA_PID and TPORT.
start_tundra() {
  rm -f "$TMP/tundra.port"
  CAS_PLUGIN_CONFIG_FILE=$TMP/plugin-cfg.xml taskset -c "$PROXY_CPUS" "$BUILD_DIR/bin/tundra" \
    --listen 127.0.0.1:0 --port-file "$TMP/tundra.port" --filter "$BUILD_DIR/lib/corvid_tundra5.so" \
    --threads "$TUNDRA_THREADS" --io-threads "$PROXY_CORES" --request-timeout "$REQUEST_TIMEOUT" \
    --exec "$1" >"$TMP/tundra.$1.out" 2>&1 &
  TUNDRA_PID=$!
  PIDS+=("$TUNDRA_PID")
  wait_file "$TMP/tundra.port" "$TMP/tundra.$1.out" || exit 1
  TPORT=$(awk -F: '{print $NF}' "$TMP/tundra.port")
  wait_port "$TPORT"
  for p in /hello /big8m; do
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$TPORT$p")
    [ "$code" = 200 ] || { echo "slow_readers.sh: $1: $p answered $code" >&2; exit 1; }
  done
}

# Starts the slow clients with their commands on fd 7; waits until all
# have sent their request and their answers stalled: the kernel takes a
# few MiB of each answer into the socket's send buffer first, which costs
# the proxy CPU for a moment.  Stalled, tundra uses (almost) no CPU; the
# seconds that took are in STALL_S.
start_slow() {
  local fifo=$TMP/slow.ctl
  rm -f "$fifo" "$TMP/slow.out"
  mkfifo "$fifo"
  taskset -c "$OTHER_CPUS" python3 "$ROOT/bench/slow_clients.py" 127.0.0.1 "$TPORT" "$SLOW" /big8m \
    <"$fifo" >"$TMP/slow.out" &
  SLOW_PID=$!
  exec 7>"$fifo"
  local _
  for _ in $(seq 1 600); do grep -q '^ready' "$TMP/slow.out" 2>/dev/null && break; sleep 0.05; done
  grep -q '^ready' "$TMP/slow.out" || { echo "slow_readers.sh: the slow clients did not get ready" >&2; exit 1; }
  local t0 a b i
  t0=$(date +%s.%N)
  for i in $(seq 1 40); do
    a=$(cpu_ticks "$TUNDRA_PID")
    sleep 0.5
    b=$(cpu_ticks "$TUNDRA_PID")
    [ $((b - a)) -le 2 ] && [ "$i" -ge 2 ] && break
  done
  STALL_S=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
}

# TCP memory of the machine in pages, and how often TCP memory pressure
# was entered since boot.
tcp_mem_pages() { awk '$1 == "TCP:" { for (i = 2; i < NF; i++) if ($i == "mem") print $(i + 1) }' /proc/net/sockstat; }
tcp_pressures() {
  awk '$1 == "TcpExt:" { if (!n) { for (i = 2; i <= NF; i++) k[i] = $i; n = 1; next }
                         for (i = 2; i <= NF; i++) if (k[i] == "TCPMemoryPressures") print $i }' /proc/net/netstat
}

# One wrk run on /hello: "rps p99 bad cpu-us-per-request".
hello_run() {
  local t0 t1 rps p99 reqs b
  t0=$(cpu_ticks "$TUNDRA_PID")
  read -r rps _ p99 reqs b <<<"$(wrk_latency "$WRK_CPUS" "http://127.0.0.1:$TPORT/hello" "$DURATION")"
  t1=$(cpu_ticks "$TUNDRA_PID")
  echo "$rps $p99 $b $(awk -v t=$((t1 - t0)) -v n="$reqs" -v hz="$(getconf CLK_TCK)" \
    'BEGIN {printf "%.1f", (n > 0 ? t / hz * 1e6 / n : 0)}')"
}

# Gives the slow clients their command ($1) and waits for them.
end_slow() {
  echo "$1" >&7
  exec 7>&-
  wait "$SLOW_PID" || true
}

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
echo "tundra + Corvid on cpus $PROXY_CPUS ($PROXY_CORES cores), wrk -t$WRK_THREADS -c$CONNS -d${DURATION}s on cpus" \
  "$WRK_CPUS, $SLOW slow clients, request time-out ${REQUEST_TIMEOUT}s, $ROUNDS rounds"
declare -A ROW SPREAD
for mode in $MODES; do
  start_tundra "$mode"
  wrk_latency "$WRK_CPUS" "http://127.0.0.1:$TPORT/hello" 2 >/dev/null
  base99="" slow99="" baserps="" slowrps="" bad=0 stalls="" ratios="" bcpu="" scpu="" mems="" pressures=0
  for r in $(seq 1 "$ROUNDS"); do
    read -r rps p99 b cpu <<<"$(hello_run)"
    base99+=" $p99" baserps+=" $rps" bad=$((bad + b)) bcpu+=" $cpu"
    p0=$(tcp_pressures)
    start_slow
    stalls+=" $STALL_S" mems+=" $(tcp_mem_pages)"
    read -r rps sp99 b cpu <<<"$(hello_run)"
    slow99+=" $sp99" slowrps+=" $rps" bad=$((bad + b)) scpu+=" $cpu"
    pressures=$((pressures + $(tcp_pressures) - p0))
    ratios+=" $(ratio "$sp99" "$p99")"
    if [ "$r" -lt "$ROUNDS" ]; then
      end_slow close
      sleep 1
    else
      end_slow "watch $((REQUEST_TIMEOUT * 2 + 10))"
    fi
  done
  cut=$(grep '^cut' "$TMP/slow.out" || echo "cut 0 $SLOW 0 0 0")
  b99=$(echo "$base99" | median) s99=$(echo "$slow99" | median)
  brps=$(echo "$baserps" | median) srps=$(echo "$slowrps" | median)
  ROW[$mode]="$brps $b99 $srps $s99 $bad $(echo "$stalls" | median) $cut"
  SPREAD[$mode]="$(echo "$ratios" | median) $(echo "$ratios" | tr ' ' '\n' | grep . | sort -g | head -1)"
  SPREAD[$mode]+=" $(echo "$ratios" | tr ' ' '\n' | grep . | sort -g | tail -1) $(echo "$bcpu" | median) $(echo "$scpu" | median)"
  SPREAD[$mode]+=" $(echo "$mems" | median) $pressures"
  echo "$mode: /hello p99 ${b99} ms without, ${s99} ms with $SLOW slow clients (rounds' ratios:$ratios);" \
    "$(echo "$cut" | awk '{printf "%d of %d cut off after %s-%s s (median %s)", $2, $3, $4, $6, $5}')"
  kill "$TUNDRA_PID" 2>/dev/null || true
  wait "$TUNDRA_PID" 2>/dev/null || true
done
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)

report() {
  echo "| mode | req/s without | p99 ms without | req/s with | p99 ms with | p99 with / without | non-2xx | s until stalled | slow clients cut off | cut after s (min / median / max) |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for mode in $MODES; do
    # shellcheck disable=SC2086
    set -- ${ROW[$mode]}
    awk -v m="$mode" -v br="$1" -v b="$2" -v sr="$3" -v s="$4" -v bad="$5" -v st="$6" -v k="$8" -v n="$9" \
      -v lo="${10}" -v med="${11}" -v hi="${12}" 'BEGIN {
      printf "| %s | %.0f | %.2f | %.0f | %.2f | %.2f | %d | %s | %d / %d | %s / %s / %s |\n",
             m, br, b, sr, s, (b > 0 ? s / b : 0), bad, st, k, n, lo, med, hi }'
  done
  echo
  echo "| mode | per-round ratios of p99 (with them to without), median (lowest-highest) | tundra CPU us per /hello request without / with | TCP memory once stalled (pages, median) | TCP memory pressure entered (runs with them) |"
  echo "|---|---:|---:|---:|---:|"
  for mode in $MODES; do
    # shellcheck disable=SC2086
    set -- ${SPREAD[$mode]}
    echo "| $mode | $1 ($2-$3) | $4 / $5 | $6 | $7 |"
  done
}
echo
report

if [ "$RESULTS" != "-" ]; then
  {
    echo "# Clients that never read their answer"
    echo
    echo "Written by bench/slow_readers.sh on $(date -u '+%Y-%m-%d %H:%M UTC') ($(uname -m), $NCPU cores;"
    echo "load average $LOAD_START at the start, $LOAD_END at the end)."
    echo
    echo "- tundra with the Corvid filter on $PROXY_CORES cores (cpus $PROXY_CPUS), $PROXY_CORES event loops,"
    echo "  $TUNDRA_THREADS worker threads in threads mode, --request-timeout $REQUEST_TIMEOUT; one nginx back end"
    echo "- wrk -t$WRK_THREADS -c$CONNS -d${DURATION}s on /hello (about 100 bytes) through Corvid, without and with"
    echo "  $SLOW clients that set a 4 KiB receive buffer, ask for an 8 MiB answer and never read;"
    echo "  medians of $ROUNDS alternating rounds"
    echo "- wrk starts once the slow clients' answers stalled (tundra's CPU use is near 0 again): the kernel"
    echo "  first takes a few MiB of each answer into the socket's send buffer (s until stalled)"
    echo "- TCP memory and pressure are the machine's (/proc/net/sockstat, /proc/net/netstat); the kernel enters"
    echo "  pressure above $(awk '{print $2}' /proc/sys/net/ipv4/tcp_mem) pages (net.ipv4.tcp_mem)"
    echo "- cut off: after the last round the slow clients wait for the server to end their connection;"
    echo "  seconds from their request (the answer stalls, then the time-out runs)"
    echo
    report
  } >"$RESULTS"
  echo
  echo "written to $RESULTS"
fi
