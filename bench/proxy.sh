#!/bin/bash
# proxy.sh: Corvid in tundra against nginx as a reverse proxy, in one run.
# Three nginx back ends on loopback answer /hello (about 100 bytes) and
# /big (64 KiB).  For each path wrk measures, with the same threads,
# connections and duration: the back end directly (the limit), nginx as a
# reverse proxy to the three (round robin, keep-alive 64, HTTP/1.1
# upstream) and tundra with the Corvid filter routing to the same three.
# Both proxies are pinned to the same cores.  Prints requests/s and
# p50/p99 latency of each and the ratios Corvid/nginx, and writes them to
# bench/RESULTS.md.
#
# Environment: BUILD_DIR (build directory, default build/; BUILD is read
# when it is unset), PROXY_CORES
# (default min(4, nproc - 1)), WRK_THREADS (default min(4, cores left)),
# CONNS (default 64), DURATION (seconds per run, default 10), ROUNDS
# (alternating runs per target, the median counts; default 3), RESULTS
# (output file, default bench/RESULTS.md; "-" for none), TUNDRA_THREADS
# (tundra's worker threads, default 8 per proxy core), RATE (the fixed
# offered load of the CPU time measure, requests/s; default 40% of the
# lower of the proxies' /hello requests/s).  CPU time per request is read
# in every measured run (saturated), and again at RATE.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
CONNS=${CONNS:-64}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
RESULTS=${RESULTS:-$ROOT/bench/RESULTS.md}
NGINX=/usr/sbin/nginx

bench_tools
command -v taskset >/dev/null || { echo "proxy.sh: taskset (util-linux) is needed" >&2; exit 1; }

bench_build "bin/tundra lib/corvid_tundra5.so" tundra corvid_tundra5 >/dev/null

bench_core_layout

bench_tmpdir corvid-proxy-bench 755

# The three back ends: /hello answers about 100 bytes, /big a 64 KiB file.
bench_backends

# nginx as the reverse proxy.
bench_nginx_proxy

# tundra with Corvid routing every path to the same three back ends.
corvid_cfg "$TMP/plugin-cfg.xml" "$TMP/corvid.log" false "" "${BE_PORTS[@]}"
# The filter talks to the back ends from the worker threads with blocking
# I/O.  Eight workers per proxy core keep the cores busy on loopback back
# ends that answer in microseconds; one worker per client connection (72
# for 64) measured about 12% fewer requests/s on /hello, with more context
# switches and CPU per request.  TUNDRA_THREADS overrides.
TUNDRA_THREADS=${TUNDRA_THREADS:-$((PROXY_CORES * 8))}
bench_tundra tundra "$TMP/plugin-cfg.xml" --threads "$TUNDRA_THREADS"
TUNDRA_PID=$TPID

declare -A URL
URL[direct]="http://127.0.0.1:${BE_PORTS[0]}"
URL[nginx]="http://127.0.0.1:$NPORT"
URL[corvid]="http://127.0.0.1:$TPORT"
TARGETS="direct nginx corvid"
PATHS="/hello /big"

# shellcheck disable=SC2086
bench_check "$PATHS" $TARGETS

echo "proxy cores $PROXY_CPUS ($PROXY_CORES), wrk -t$WRK_THREADS -c$CONNS -d${DURATION}s on cpus $WRK_CPUS," \
     "back ends on cpus $BACKEND_CPUS ($BACKEND_WORKERS workers each), $ROUNDS rounds, machine has $NCPU cores"
BENCH_RATIOS="corvid/nginx"
# Each measured run also reads the CPU time (user and system) its proxy
# spent, per request of the run.
NGINX_WORKERS=$(pgrep -P "$NGINX_PROXY_PID" | tr '\n' ' ')
CPU_PIDS[direct]="" CPU_PIDS[nginx]=$NGINX_WORKERS CPU_PIDS[corvid]=$TUNDRA_PID
BENCH_BEFORE=bench_cpu_before BENCH_AFTER=bench_cpu_after
# shellcheck disable=SC2086
for p in $PATHS; do bench_rounds "$p" "$p" $TARGETS; done
BENCH_BEFORE="" BENCH_AFTER=""

# CPU time per /hello request at a fixed offered load below both proxies'
# capacity (RATE requests/s, default 40% of the lower of their /hello
# medians), where it is not just the inverse of the throughput: the
# paced keep-alive client bench/rate_client.cpp with CONNS connections, the
# proxies in turn, their order turning round by round.
bench_build "bin/rate_client" rate_client >/dev/null
RATE=${RATE:-$(awk -v a="${RPS[nginx/hello]}" -v b="${RPS[corvid/hello]}" \
  'BEGIN { m = (a < b ? a : b) * 0.4; printf "%d", (m > 1000 ? int(m / 1000) * 1000 : 1000) }')}
declare -A FIXED_CPU FIXED_P99 FIXED_RPS FIXED_BAD
fixed_run() { # target port
  local t0 t1 rps n bad late p99
  # shellcheck disable=SC2086
  t0=$(cpu_ticks ${CPU_PIDS[$1]})
  read -r rps n bad late _ p99 < <(taskset -c "$WRK_CPUS" "$BUILD_DIR/bin/rate_client" "$2" /hello "$RATE" \
    "$DURATION" "$CONNS" "$WRK_THREADS")
  # shellcheck disable=SC2086
  t1=$(cpu_ticks ${CPU_PIDS[$1]})
  FIXED_CPU[$1]+=" $(awk -v t=$((t1 - t0)) -v n="$n" -v hz="$(getconf CLK_TCK)" \
    'BEGIN {printf "%.2f", (n > 0 ? t / hz * 1e6 / n : 0)}')"
  FIXED_P99[$1]+=" $p99" FIXED_RPS[$1]+=" $rps" FIXED_BAD[$1]=$((${FIXED_BAD[$1]:-0} + bad + late))
}
for ((r = 1; r <= ROUNDS; r++)); do
  if ((r % 2)); then order="nginx corvid"; else order="corvid nginx"; fi
  for t in $order; do fixed_run "$t" "${URL[$t]##*:}"; done
done
FIXED_SPREAD=$(bench_spread "${FIXED_CPU[corvid]}" "${FIXED_CPU[nginx]}")
SAT_SPREAD=$(bench_spread "${ROUND_CPU[corvid/hello]}" "${ROUND_CPU[nginx/hello]}")
echo "/hello CPU time per request at $RATE requests/s: nginx $(echo "${FIXED_CPU[nginx]}" | median) us," \
  "corvid $(echo "${FIXED_CPU[corvid]}" | median) us; corvid/nginx $FIXED_SPREAD (per-round ratios)"

# Context switches per request of each proxy on /hello, read from /proc
# while wrk runs.
ctx_total() { # pids...
  local s=0 v f
  for p in "$@"; do
    for f in /proc/"$p"/task/*/status; do
      v=$(awk '/ctxt_switches/ {a += $2} END {print a + 0}' "$f" 2>/dev/null || echo 0)
      s=$((s + v))
    done
  done
  echo "$s"
}
declare -A CSW
profile_run() { # name url pids...
  local name=$1 url=$2
  shift 2
  local secs=$((DURATION > 4 ? DURATION - 2 : 2)) c0 c1
  sample() { c0=$(ctx_total "$@"); sleep "$secs"; c1=$(ctx_total "$@"); }
  bench_during "$secs" "$url" sample "$@"
  CSW[$name]=$(awk -v c=$((c1 - c0)) -v s="$secs" -v r="$DURING_RPS" 'BEGIN {printf "%.2f", (r > 0 ? c / s / r : 0)}')
}
# shellcheck disable=SC2086
profile_run nginx "${URL[nginx]}/hello" $NGINX_WORKERS
profile_run corvid "${URL[corvid]}/hello" "$TUNDRA_PID"

report() {
  bench_table "$PATHS" "$TARGETS"
  echo
  echo "| path | Corvid/nginx requests/s | Corvid/nginx p99 | nginx/direct requests/s | Corvid/direct requests/s |"
  echo "|---|---:|---:|---:|---:|"
  for p in $PATHS; do
    awk -v p="$p" -v c="${RPS[corvid$p]}" -v n="${RPS[nginx$p]}" -v d="${RPS[direct$p]}" \
        -v cl="${P99[corvid$p]}" -v nl="${P99[nginx$p]}" 'BEGIN {
      printf "| %s | %.2f | %.2f | %.2f | %.2f |\n", p, (n > 0 ? c / n : 0), (nl > 0 ? cl / nl : 0),
             (d > 0 ? n / d : 0), (d > 0 ? c / d : 0) }'
  done
  echo
  echo "| proxy on /hello | context switches per request | CPU us per request, saturated (median of rounds) | CPU us per request at $RATE requests/s | p99 ms at $RATE requests/s | requests/s reached | late or bad |"
  echo "|---|---:|---:|---:|---:|---:|---:|"
  for t in nginx corvid; do
    printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$t" "${CSW[$t]}" "${CPU[$t/hello]}" \
      "$(echo "${FIXED_CPU[$t]}" | median)" "$(echo "${FIXED_P99[$t]}" | median)" \
      "$(echo "${FIXED_RPS[$t]}" | median)" "${FIXED_BAD[$t]}"
  done
  bench_spread_report
  echo "- /hello corvid/nginx: CPU time per request saturated $SAT_SPREAD, at $RATE requests/s $FIXED_SPREAD"
}
echo
report
echo
for p in $PATHS; do bench_target_pair "$p" corvid nginx 1.0 1.25 "$p Corvid/nginx"; done
bench_target "/hello Corvid context switches per request" "${CSW[corvid]}" "<" 0.05
bench_target "/hello Corvid/nginx CPU time per request" "${FIXED_SPREAD%% *}" "<=" 1.0 \
  "at $RATE requests/s, ${FIXED_SPREAD#* }; saturated $SAT_SPREAD"
if [ "$RESULTS" != "-" ]; then
  {
    echo "# Proxy benchmark"
    echo
    bench_written
    echo
    echo "- proxies under test pinned to $PROXY_CORES cores (cpus $PROXY_CPUS): nginx with $PROXY_CORES workers;"
    echo "  tundra with $PROXY_CORES event loops running the Corvid filter on $(sed -n 's/^tundra: requests run on //p' "$TMP/tundra.out" | head -1)"
    echo "  ($TUNDRA_THREADS worker threads when on worker threads; TUNDRA_EXEC=threads chooses them)"
    echo "- wrk: $WRK_THREADS threads, $CONNS connections, ${DURATION} s per run on cpus $WRK_CPUS; median of $ROUNDS rounds"
    echo "- back ends: three nginx on cpus $BACKEND_CPUS, $BACKEND_WORKERS workers each; /hello about 100 bytes, /big 64 KiB"
    echo "- direct: wrk against the first back end; nginx: upstream round robin, keepalive 64, HTTP/1.1;"
    echo "  Corvid: round robin over the same three, pooled keep-alive connections"
    echo
    report
  } >"$RESULTS"
  echo
  echo "written to $RESULTS"
fi
