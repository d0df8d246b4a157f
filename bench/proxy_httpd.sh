#!/bin/bash
# proxy_httpd.sh: Corvid inside Apache httpd against httpd's own
# balancer and against nginx, in one run.  Three nginx back ends on
# loopback answer /hello (about 100 bytes) and /big (64 KiB).  For each
# path wrk measures, with the same threads, connections and duration:
# httpd (event MPM) with mod_corvid routing to the three, httpd (the same
# MPM settings) with mod_proxy_balancer (byrequests, HTTP/1.1 upstream,
# connections reused), and nginx as a reverse proxy (round robin,
# keep-alive 64).  The three proxies are pinned to the same cores.
# Prints requests/s and p50/p99 latency of each, the CPU time the two
# httpd instances spent per request (all their processes, user and
# system), and the ratios mod_corvid/mod_proxy_balancer and
# mod_corvid/nginx, and writes them to bench/RESULTS-httpd.md.
#
# Environment: BUILD_DIR (or BUILD; build directory, default build/), PROXY_CORES
# (default min(4, nproc - 1)), WRK_THREADS (default min(4, cores left)),
# CONNS (default 64), DURATION (seconds per run, default 10), ROUNDS
# (alternating runs per target, the median counts; default 3), RESULTS
# (output file, default bench/RESULTS-httpd.md; "-" for none),
# HTTPD_THREADS (threads per httpd child, default 64; one child per two
# proxy cores, at least one), SYSCALLS (1: after the rounds, one more wrk
# run per path and httpd instance under perf stat, printing the system
# calls by name and the context switches per request of its children;
# needs perf).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
CONNS=${CONNS:-64}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
RESULTS=${RESULTS:-$ROOT/bench/RESULTS-httpd.md}
NGINX=/usr/sbin/nginx

bench_tools
command -v taskset >/dev/null || { echo "proxy_httpd.sh: taskset (util-linux) is needed" >&2; exit 1; }
bench_httpd_setup

# Cores: the proxy under test first, then wrk, then the back ends (which
# share wrk's cores on a small machine).
bench_core_layout

bench_tmpdir corvid-httpd-bench 755

# The three back ends: /hello answers about 100 bytes, /big a 64 KiB file.
bench_backends

# nginx as the reverse proxy.
bench_nginx_proxy

# Two httpd instances with the same MPM settings: mod_corvid, and httpd's
# own balancer.  One child per two proxy cores (at least one), each with
# HTTPD_THREADS threads.
HTTPD_THREADS=${HTTPD_THREADS:-64}
HTTPD_CHILDREN=$(((PROXY_CORES + 1) / 2))
httpd_conf() { # dir port extra
  bench_httpd_conf "$1" "$2" "ListenBacklog 4096
StartServers $HTTPD_CHILDREN
ServerLimit $HTTPD_CHILDREN
ThreadsPerChild $HTTPD_THREADS
ThreadLimit $HTTPD_THREADS
MinSpareThreads $HTTPD_THREADS
MaxSpareThreads $((HTTPD_THREADS * HTTPD_CHILDREN))
MaxRequestWorkers $((HTTPD_THREADS * HTTPD_CHILDREN))
MaxConnectionsPerChild 0
$( [ "$(id -u)" -eq 0 ] && printf 'User nobody\nGroup nogroup' )" "$3"
  [ "$(id -u)" -eq 0 ] && chown -R nobody "$1"
  return 0
}
start_httpd() { # dir
  taskset -c "$PROXY_CPUS" "$HTTPD" -f "$1/httpd.conf" -DFOREGROUND >"$1/httpd.out" 2>&1 &
  PIDS+=($!)
}

corvid_cfg "$TMP/plugin-cfg.xml" "$TMP/corvid/corvid.log" false "" "${BE_PORTS[@]}"
CPORT=$(free_port)
httpd_conf "$TMP/corvid" "$CPORT" "LoadModule corvid_module $BUILD_DIR/lib/mod_corvid.so
CorvidConfig $TMP/plugin-cfg.xml"
chmod 644 "$TMP/plugin-cfg.xml"
start_httpd "$TMP/corvid"
CORVID_PID=${PIDS[-1]}

BPORT=$(free_port)
httpd_conf "$TMP/balancer" "$BPORT" "$(bench_httpd_balancer)"
start_httpd "$TMP/balancer"
BALANCER_PID=${PIDS[-1]}
wait_port "$CPORT" || { cat "$TMP/corvid/error.log" >&2; exit 1; }
wait_port "$BPORT" || { cat "$TMP/balancer/error.log" >&2; exit 1; }

declare -A URL ROOTPID
ROOTPID[corvid]=$CORVID_PID
ROOTPID[balancer]=$BALANCER_PID
# The processes of an instance: its parent and the children it has now.
tree_pids() { echo "$1" $(pgrep -P "$1" || true); }
URL[corvid]="http://127.0.0.1:$CPORT"
URL[balancer]="http://127.0.0.1:$BPORT"
URL[nginx]="http://127.0.0.1:$NPORT"
TARGETS="corvid balancer nginx"
PATHS="/hello /big"

for t in $TARGETS; do
  for p in $PATHS; do
    code=$(curl -s -o /dev/null -w '%{http_code}' "${URL[$t]}$p")
    [ "$code" = 200 ] || { echo "proxy_httpd.sh: $t$p answered $code" >&2; exit 1; }
  done
done

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
echo "proxy cores $PROXY_CPUS ($PROXY_CORES), httpd $HTTPD_CHILDREN children x $HTTPD_THREADS threads," \
     "wrk -t$WRK_THREADS -c$CONNS -d${DURATION}s on cpus $WRK_CPUS, back ends on cpus $BACKEND_CPUS," \
     "$ROUNDS rounds, machine has $NCPU cores, load average $LOAD_START"
declare -A RPS P50 P99 BAD TICKS REQS
for p in $PATHS; do
  for t in $TARGETS; do wrk_latency "$WRK_CPUS" "${URL[$t]}$p" 2 >/dev/null; done
  declare -A all50 all99 allrps
  for t in $TARGETS; do allrps[$t]=""; all50[$t]=""; all99[$t]=""; BAD[$t$p]=0; TICKS[$t$p]=0; REQS[$t$p]=0; done
  for _ in $(seq 1 "$ROUNDS"); do
    for t in $TARGETS; do
      pids=""
      [ -n "${ROOTPID[$t]:-}" ] && pids=$(tree_pids "${ROOTPID[$t]}")
      before=$(cpu_ticks $pids)
      read -r rps p50 p99 n bad < <(wrk_latency "$WRK_CPUS" "${URL[$t]}$p" "$DURATION")
      TICKS[$t$p]=$((TICKS[$t$p] + $(cpu_ticks $pids) - before))
      REQS[$t$p]=$((REQS[$t$p] + n))
      allrps[$t]="${allrps[$t]} $rps"
      all50[$t]="${all50[$t]} $p50"
      all99[$t]="${all99[$t]} $p99"
      BAD[$t$p]=$((BAD[$t$p] + bad))
    done
  done
  for t in $TARGETS; do
    RPS[$t$p]=$(echo "${allrps[$t]}" | median)
    P50[$t$p]=$(echo "${all50[$t]}" | median)
    P99[$t$p]=$(echo "${all99[$t]}" | median)
  done
  unset all50 all99 allrps
done

report() {
  echo "| path | target | requests/s | p50 ms | p99 ms | non-2xx |"
  echo "|---|---|---:|---:|---:|---:|"
  for p in $PATHS; do
    for t in $TARGETS; do
      printf "| %s | %s | %.0f | %.3f | %.3f | %s |\n" "$p" "$t" "${RPS[$t$p]}" "${P50[$t$p]}" "${P99[$t$p]}" "${BAD[$t$p]}"
    done
  done
  echo
  echo "| path | corvid/balancer requests/s | corvid/balancer p99 | corvid/nginx requests/s | corvid/nginx p99 | corvid CPU us/request | balancer CPU us/request | corvid/balancer CPU |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|"
  for p in $PATHS; do
    awk -v p="$p" -v c="${RPS[corvid$p]}" -v b="${RPS[balancer$p]}" -v n="${RPS[nginx$p]}" \
        -v cl="${P99[corvid$p]}" -v bl="${P99[balancer$p]}" -v nl="${P99[nginx$p]}" \
        -v ct="${TICKS[corvid$p]}" -v cr="${REQS[corvid$p]}" -v bt="${TICKS[balancer$p]}" -v br="${REQS[balancer$p]}" \
        -v hz="$(getconf CLK_TCK)" 'BEGIN {
      cu = (cr > 0 ? ct * 1e6 / hz / cr : 0); bu = (br > 0 ? bt * 1e6 / hz / br : 0)
      printf "| %s | %.2f | %.2f | %.2f | %.2f | %.1f | %.1f | %.2f |\n", p, (b > 0 ? c / b : 0), (bl > 0 ? cl / bl : 0),
             (n > 0 ? c / n : 0), (nl > 0 ? cl / nl : 0), cu, bu, (bu > 0 ? cu / bu : 0) }'
  done
}
echo
report
# System calls and context switches per request of each httpd instance's
# children, counted over exactly one wrk run.
syscalls() {
  local names="read write writev readv recvfrom sendto sendmsg recvmsg poll ppoll epoll_wait epoll_pwait epoll_ctl
    futex accept4 close setsockopt getsockopt fcntl connect socket shutdown mmap munmap brk madvise mprotect
    sched_yield nanosleep getsockname getpeername ioctl" ev="" n p t pids out
  for n in $names; do
    [ -e "/sys/kernel/tracing/events/syscalls/sys_enter_$n" ] && ev="$ev${ev:+,}syscalls:sys_enter_$n"
  done
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  for p in $PATHS; do
    for t in corvid balancer; do
      pids=$(pgrep -P "${ROOTPID[$t]}" | paste -sd,)
      out=$TMP/syscalls.$t
      perf stat -x, -e "raw_syscalls:sys_enter,context-switches${ev:+,$ev}" -p "$pids" -o "$out" -- \
        taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNS" -d"${DURATION}s" "${URL[$t]}$p" >"$out.wrk" 2>/dev/null || true
      n=$(awk '/ requests in / {print $1}' "$out.wrk")
      printf '%s %s (%s requests):' "$t" "$p" "${n:-0}"
      awk -F, -v n="${n:-0}" '$1 + 0 >= n / 100 && n > 0 { name = $3; sub("syscalls:sys_enter_", "", name); sub("raw_syscalls:sys_enter", "all system calls", name)
        printf "%.3f %s\n", $1 / n, name }' "$out" | sort -g -r | awk '{ v = $1; $1 = ""; printf "%s%s %s", (NR > 1 ? ", " : " "), substr($0, 2), v } END { print "" }'
    done
  done
}
if [ "${SYSCALLS:-0}" = 1 ]; then
  command -v perf >/dev/null || { echo "proxy_httpd.sh: SYSCALLS=1 needs perf" >&2; exit 1; }
  echo
  echo "system calls and context switches per request (one ${DURATION} s run each, load average $(cut -d' ' -f1-3 /proc/loadavg)):"
  syscalls
fi
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$RESULTS" != "-" ]; then
  {
    echo "# httpd benchmark"
    echo
    echo "Written by bench/proxy_httpd.sh on $(date -u '+%Y-%m-%d %H:%M UTC') ($(uname -m), $NCPU cores;"
    echo "load average $LOAD_START at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end)."
    echo
    echo "- proxies under test pinned to $PROXY_CORES cores (cpus $PROXY_CPUS): httpd event MPM with"
    echo "  $HTTPD_CHILDREN children of $HTTPD_THREADS threads, once with mod_corvid (corvid), once with"
    echo "  mod_proxy_balancer (balancer: byrequests, HTTP/1.1, connections reused); nginx with $PROXY_CORES workers"
    echo "  (upstream round robin, keepalive 64)"
    echo "- wrk: $WRK_THREADS threads, $CONNS connections, ${DURATION} s per run on cpus $WRK_CPUS; median of $ROUNDS rounds"
    echo "- back ends: three nginx on cpus $BACKEND_CPUS, $BACKEND_WORKERS workers each; /hello about 100 bytes, /big 64 KiB"
    echo
    report
  } >"$RESULTS"
  echo
  echo "written to $RESULTS"
fi
