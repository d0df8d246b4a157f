#!/bin/bash
# fixed_load.sh: where nginx and tundra + Corvid spend their CPU per /hello
# request at one fixed offered load (bench/rate_client.cpp, paced
# keep-alive), in figures that do not depend on how busy the machine is.
# The set-up is proxy.sh's (three nginx back ends, both proxies pinned to
# the same cores); everything runs in a network namespace of its own, so
# that the TCP counters count this run's segments alone.  For each proxy,
# per request:
#   - CPU time, user and system, and context switches (voluntary and
#     not), per thread that did anything (threads of the same name and
#     role summed; threads with no switch at all left out);
#   - the back ends' CPU time and context switches (how the proxy
#     spreads its requests over their workers shows there);
#   - TCP segments in and out (every segment of the namespace: client to
#     proxy, proxy to back ends and back);
#   - system calls by kind (counted in the kernel), and the events each
#     epoll_wait returned (a second, recorded run: it costs some CPU);
#   - with PROFILE=N, a third run sampled by perf (cpu-clock, 2 kHz per
#     core): the N symbols with the most samples, user and kernel, as
#     samples per 1000 requests (PROFILE_ARGS: further perf record
#     arguments, such as "--call-graph dwarf"; KEEP: a directory the
#     recordings are copied to).
#
# Environment: RATE (requests/s, default 45000), DURATION (seconds per run,
# default 4), WARMUP (seconds of wrk at full speed against each proxy
# before, default 0), ROUNDS (default 1: rounds after the first read CPU time and
# switches alone, the order of the proxies turning), CONNS (default 64),
# TARGETS (default "nginx corvid"),
# BUILD_DIR, PROXY_CORES, WRK_THREADS as in proxy.sh, TUNDRA_ARGS (further
# tundra arguments), BENCH_TUNDRA_ENV.  Needs perf and unshare (root).
set -euo pipefail
if [ -z "${FIXED_IN_NETNS:-}" ]; then
  # shellcheck disable=SC2016
  exec unshare -n env FIXED_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
. "$(dirname "$0")/lib.sh"
RATE=${RATE:-45000}
DURATION=${DURATION:-4}
CONNS=${CONNS:-64}
TARGETS=${TARGETS:-nginx corvid}
command -v perf >/dev/null || { echo "fixed_load.sh: perf is needed" >&2; exit 1; }

bench_tools
bench_build "bin/tundra lib/corvid_tundra5.so bin/rate_client" tundra corvid_tundra5 rate_client >/dev/null
bench_core_layout
bench_tmpdir corvid-fixed-load 755
bench_backends
bench_nginx_proxy
corvid_cfg "$TMP/plugin-cfg.xml" "$TMP/corvid.log" false "" "${BE_PORTS[@]}"
# shellcheck disable=SC2086
bench_tundra tundra "$TMP/plugin-cfg.xml" ${TUNDRA_ARGS:-}
declare -A PORT PIDSOF
PORT[nginx]=$NPORT PORT[corvid]=$TPORT
PIDSOF[nginx]=$(pgrep -P "$NGINX_PROXY_PID" | tr '\n' ' ')
PIDSOF[corvid]=$TPID
echo "fixed_load: $RATE requests/s for ${DURATION}s, $CONNS connections; proxy cpus $PROXY_CPUS, client cpus $WRK_CPUS," \
  "back ends cpus $BACKEND_CPUS; tundra: $(sed -n 's/^tundra: requests run on //p' "$TMP/tundra.out" | head -1);" \
  "load $(bench_load)"

SYSCALLS="epoll_wait epoll_pwait epoll_ctl read write readv writev recvfrom sendto recvmsg sendmsg poll ppoll futex
  accept4 close ioctl setsockopt getsockopt connect socket sendfile64 mmap munmap madvise mprotect brk sched_yield
  clock_nanosleep nanosleep"

# One line per thread: "tid comm utime stime voluntary nonvoluntary
# migrations" (migrations between cores: 0 where the kernel does not say).
threads() { # pids...
  local p t
  for p in "$@"; do
    for t in /proc/"$p"/task/*; do
      awk -v tid="${t##*/}" -v comm="$(cat "$t/comm" 2>/dev/null)" -v st="$(cut -d')' -f2- "$t/stat" 2>/dev/null)" \
        -v mig="$(awk '/^se.nr_migrations/ {print $3}' "$t/sched" 2>/dev/null)" '
        /^voluntary_ctxt_switches/ {v = $2} /^nonvoluntary_ctxt_switches/ {n = $2}
        END { split(st, f, " "); print tid, comm, f[12], f[13], v + 0, n + 0, mig + 0 }' "$t/status" 2>/dev/null || true
    done
  done
}
tcp_segs() { awk '/^Tcp:/ { if (!h) { for (i = 1; i <= NF; i++) k[i] = $i; h = 1 } else
  for (i = 1; i <= NF; i++) if (k[i] == "InSegs" || k[i] == "OutSegs") printf "%s ", $i }' /proc/net/snmp; }

run_client() { # target -> "rps answers bad late p50 p99"
  taskset -c "$WRK_CPUS" "$BUILD_DIR/bin/rate_client" "${PORT[$1]}" /hello "$RATE" "$DURATION" "$CONNS" "$WRK_THREADS"
}

declare -A R_CPU R_CSW R_SYS R_BE
# The back ends' workers: how often they sleep and wake per request, and
# their CPU time, tell how the proxy spreads its requests over them.
BE_WORKERS=$(for p in "${PIDS[@]}"; do
  [ "$p" = "$NGINX_PROXY_PID" ] || [ "$p" = "$TPID" ] || pgrep -P "$p" || true
done | tr '\n' ' ')
be_totals() { # -> "ticks switches"
  # shellcheck disable=SC2086
  threads $BE_WORKERS | awk '{t += $3 + $4; c += $5 + $6} END {print t + 0, c + 0}'
}
measure() { # target round
  local t=$1 before after segs0 segs1 res n out be0 be1
  # shellcheck disable=SC2086
  before=$(threads ${PIDSOF[$t]})
  be0=$(be_totals)
  segs0=$(tcp_segs)
  # shellcheck disable=SC2046,SC2086
  perf stat -x, -o "$TMP/$t.stat" -e raw_syscalls:sys_enter $(printf -- '-e syscalls:sys_enter_%s ' $SYSCALLS) \
    -p "$(echo ${PIDSOF[$t]} | tr ' ' ,)" >/dev/null 2>&1 &
  local perf=$!
  sleep 0.2
  res=$(run_client "$t")
  kill -INT "$perf"
  wait "$perf" || true
  segs1=$(tcp_segs)
  # shellcheck disable=SC2086
  after=$(threads ${PIDSOF[$t]})
  be1=$(be_totals)
  n=$(echo "$res" | awk '{print $2}')
  out=$(awk -v n="$n" -v hz="$(getconf CLK_TCK)" -v s0="$segs0" -v s1="$segs1" '
    FNR == NR { u[$1] = $3; s[$1] = $4; v[$1] = $5; w[$1] = $6; m[$1] = $7; next }
    { du = $3 - u[$1]; ds = $4 - s[$1]; dv = $5 - v[$1]; dw = $6 - w[$1]; tm += $7 - m[$1]
      if (du + ds + dv + dw == 0) { idle++; next }
      key = $2 (du + ds > 0 ? "" : " (no CPU)")
      cnt[key]++; U[key] += du; S[key] += ds; V[key] += dv; W[key] += dw
      tu += du; ts += ds; tv += dv; tw += dw; if (du + ds > 0) busy[++nb] = du + ds }
    END {
      split(s0, a, " "); split(s1, b, " ")
      printf "per request: CPU %.2f us (user %.2f, system %.2f); context switches %.3f (voluntary %.3f, not %.3f);" \
        " migrations between cores %.3f; TCP segments in %.2f, out %.2f\n", (tu + ts) / hz * 1e6 / n, tu / hz * 1e6 / n,
        ts / hz * 1e6 / n, (tv + tw) / n, tv / n, tw / n, tm / n, (b[1] - a[1]) / n, (b[2] - a[2]) / n
      printf "%-24s %7s %9s %9s %10s %10s\n", "threads", "count", "user us", "sys us", "vol csw", "invol csw"
      for (k in cnt) printf "%-24s %7d %9.2f %9.2f %10.4f %10.4f\n", k, cnt[k], U[k] / hz * 1e6 / n,
        S[k] / hz * 1e6 / n, V[k] / n, W[k] / n
      if (idle) printf "(%d threads without CPU time or switches)\n", idle
      # How evenly the work is spread: the share of each busy thread in the CPU time.
      for (i = 2; i <= nb; i++) { x = busy[i]; for (j = i - 1; j >= 1 && busy[j] < x; j--) busy[j + 1] = busy[j]; busy[j + 1] = x }
      printf "CPU time by thread:"; for (i = 1; i <= nb; i++) printf " %.0f%%", 100 * busy[i] / (tu + ts); printf "\n"
      printf "figures %.2f %.3f\n", (tu + ts) / hz * 1e6 / n, (tv + tw) / n
    }' <(echo "$before") <(echo "$after"))
  out+=$'\n'$(awk -v a="$be0" -v b="$be1" -v n="$n" -v hz="$(getconf CLK_TCK)" 'BEGIN { split(a, x, " "); split(b, y, " ")
    printf "back ends per request: CPU %.2f us, context switches %.3f", (y[1] - x[1]) / hz * 1e6 / n, (y[2] - x[2]) / n }')
  R_BE[$t]+=" $(echo "$out" | awk '/^back ends per request/ {print $NF}')"
  R_CPU[$t]+=" $(echo "$out" | awk '/^figures/ {print $2}')"
  R_CSW[$t]+=" $(echo "$out" | awk '/^figures/ {print $3}')"
  R_SYS[$t]+=" $(awk -F, -v n="$n" '$3 == "raw_syscalls:sys_enter" {printf "%.3f", $1 / n}' "$TMP/$t.stat")"
  echo
  echo "== $t, round $2: $(echo "$res" | awk '{printf "%s requests/s, %s answers, %s bad, %s late, p50 %s ms, p99 %s ms", $1, $2, $3, $4, $5, $6}')"
  if [ "$2" -gt 1 ]; then
    echo "$out" | sed -n 's/^per request: //p; /^back ends/p; /^CPU time by thread/p'
    return 0
  fi
  echo "$out" | grep -v '^figures'
  echo "system calls per request:"
  awk -F, -v n="$n" '$1 ~ /^[0-9]+$/ && $1 > 0 { sub(/^syscalls:sys_enter_/, "", $3); sub(/^raw_syscalls:sys_enter$/, "(all)", $3)
    printf "  %s %.3f\n", $3, $1 / n }' "$TMP/$t.stat" | sort -k2 -g -r | tr '\n' ' '
  echo
  # The events each epoll_wait returned, from a second (recorded) run.
  # shellcheck disable=SC2086
  perf record -q -c 1 -o "$TMP/$t.data" -e syscalls:sys_exit_epoll_wait -e syscalls:sys_exit_epoll_pwait \
    -p "$(echo ${PIDSOF[$t]} | tr ' ' ,)" >/dev/null 2>&1 &
  perf=$!
  sleep 0.2
  res=$(run_client "$t")
  kill -INT "$perf"
  wait "$perf" || true
  perf script -i "$TMP/$t.data" 2>/dev/null | awk -v n="$(echo "$res" | awk '{print $2}')" '
    function hex(x,   i, v) { v = 0; x = tolower(substr(x, 3)); if (length(x) > 8) return -1
      for (i = 1; i <= length(x); i++) v = v * 16 + index("0123456789abcdef", substr(x, i, 1)) - 1; return v }
    $NF ~ /^0x/ { r = hex($NF); if (r < 0) next; c++; if (r == 0) z++; else e += r }
    END { if (c) printf "epoll_wait (recorded run): %.3f calls per request, %.2f events per call, %.1f%% time-outs (0 events)\n",
      c / n, e / c, 100 * z / c }'
  [ -n "${PROFILE:-}" ] || return 0
  # shellcheck disable=SC2086
  perf record -q -F 2000 -e cpu-clock ${PROFILE_ARGS:-} -o "$TMP/$t.prof" -p "$(echo ${PIDSOF[$t]} | tr ' ' ,)" >/dev/null 2>&1 &
  perf=$!
  sleep 0.2
  res=$(run_client "$t")
  kill -INT "$perf"
  wait "$perf" || true
  echo "profile (samples per 1000 requests, 2 kHz; [k] kernel):"
  perf report -i "$TMP/$t.prof" --no-children --sort sym --stdio -n 2>/dev/null |
    awk -v n="$(echo "$res" | awk '{print $2}')" -v rows="$PROFILE" '
      /^ +[0-9.]+%/ { tot += $2 }
      /^ +[0-9.]+%/ && shown < rows { s = $2; $1 = ""; $2 = ""; sub(/^ +/, ""); printf "  %7.2f %s\n", s * 1000 / n, $0; shown++ }
      END { printf "  %7.2f (all)\n", tot * 1000 / n }'
  if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP" && cp "$TMP/$t.prof" "$KEEP/$t.prof"; fi
}
# WARMUP seconds of wrk at full speed against each proxy first (default 0),
# as proxy.sh's saturated runs leave them: pools of idle back-end
# connections as large as the 64 clients made them.
if [ "${WARMUP:-0}" -gt 0 ]; then
  for t in $TARGETS; do
    taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNS" -d"${WARMUP}s" "http://127.0.0.1:${PORT[$t]}/hello" >/dev/null
  done
fi
# Round 1 in full; further rounds (ROUNDS, default 1) read CPU time and
# switches alone, the proxies' order turning round by round.
ROUNDS=${ROUNDS:-1}
for ((r = 1; r <= ROUNDS; r++)); do
  turn=$TARGETS
  ((r % 2)) || turn=$(echo "$TARGETS" | awk '{for (i = NF; i > 0; i--) printf "%s%s", $i, (i > 1 ? " " : "")}')
  for t in $turn; do measure "$t" "$r"; done
done
echo
for t in $TARGETS; do
  echo "$t: CPU us per request (median of $ROUNDS) $(echo "${R_CPU[$t]}" | median), context switches" \
    "$(echo "${R_CSW[$t]}" | median), system calls $(echo "${R_SYS[$t]}" | median);" \
    "back ends' context switches per request $(echo "${R_BE[$t]}" | median)"
done
if [[ " $TARGETS " == *" corvid "* && " $TARGETS " == *" nginx "* ]]; then
  echo "corvid/nginx per round: CPU per request $(bench_spread "${R_CPU[corvid]}" "${R_CPU[nginx]}")," \
    "context switches $(bench_spread "${R_CSW[corvid]}" "${R_CSW[nginx]}")," \
    "system calls $(bench_spread "${R_SYS[corvid]}" "${R_SYS[nginx]}"); load $(bench_load)"
fi
