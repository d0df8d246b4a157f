# bench/lib.sh: what the benchmark scripts and the demo share.  Sourced by
# bash scripts; sets ROOT (the tree) and BUILD_DIR, and defines:
#   bench_build FILES TARGET...  builds the targets when a file is missing
#   bench_tools                  nginx and wrk from Debian's archive
#   bench_install PACKAGE...     other packages from Debian's archive
#   bench_core_layout            splits the cores between the proxy under
#                                test, wrk and the back ends
#   wrk_latency CPUS URL SECONDS one wrk run -> "rps p50 p99 requests bad"
#   wrk_stats CPUS URL SECONDS   the same and socket errors
#   bench_rounds KEY PATH TARGET...  the measuring loop: warm-up, rounds
#                                that interleave the targets, medians, the
#                                per-round ratios with their spread
#   bench_cpu_before, bench_cpu_after  bench_rounds hooks: CPU time per
#                                request of the processes CPU_PIDS[target]
#   bench_onoff_report NAME COST the table of a feature off against on
#   bench_during SECONDS URL CMD...  CMD while wrk loads URL
#   bench_perf_top DATA ROWS     perf report's top entries
#   bench_section FILE HEADING SECTION  SECTION (a file starting with the
#                                "## HEADING" line) in place of FILE's
#                                earlier one, or at its end
#   bench_keepalive_client PORT COUNT [URI]  keep-alive GETs on one connection
#   bench_check PATHS TARGET...  every URL[target]PATH answers 200
#   bench_tundra NAME CFG ARG... tundra with the Corvid filter (TPORT)
#   bench_callgrind_ipr NAME CFG REQUESTS WARMUP [ENV...]  instructions
#                                per keep-alive /hello request of tundra
#                                under callgrind (IPR, IPR_DUMPS)
#   bench_table "KEY..." "TARGET..."  the table of the medians
#   bench_spread_report          the per-round ratio lines, for a report
#   bench_written                the "Written by" lines of a RESULTS file
#   bench_target_pair KEY A B RPS_GOAL P99_GOAL LABEL [DIGITS]
#                                A against B's requests/s and p99
#   ratio A B [DIGITS]           A/B, 0 when B is 0
#   bench_target LABEL VALUE OP GOAL [ROUNDS]  one ratio against its
#                                target (bench/all.sh sums them up)
#   bench_load                   the load average now
#   median                       the median of the numbers on stdin
#   cpu_ticks PID...             CPU time the processes have used so far
#   bench_tmpdir PREFIX MODE     a temporary directory TMP, removed at exit
#                                with the processes listed in PIDS stopped
#   free_port, wait_port PORT [TRIES]  loopback ports
#   wait_file FILE LOG [TRIES]   waits for a port file a server writes
#   nginx_conf DIR WORKERS BLOCK [CONNECTIONS [MAIN]]
#                                an nginx configuration in DIR
#   corvid_cfg FILE LOG ESI EXTRA PORT...  a plugin-cfg.xml routing all
#                                to back ends on loopback (Config
#                                attributes added from CORVID_CFG_ATTRS)
#   bench_backends               three nginx back ends (BE_PORTS)
#   bench_backend DIR PORT FILE  one nginx back end: /hello and /FILE
#   bench_hello_backend          one nginx back end answering /hello
#                                (BE_PORT)
#   bench_big_file               the 64 KiB TMP/www/big of the back ends
#   bench_random_file NAME BYTES random bytes in TMP/www/NAME
#   bench_nginx_proxy [SCHEME [LINES]]  nginx as a reverse proxy to them
#                                (NPORT)
#   bench_httpd_setup            httpd (HTTPD, HTTPD_MODULES) installed
#                                and mod_corvid built
#   bench_httpd_conf DIR PORT MPM EXTRA  an httpd configuration in DIR
#   bench_httpd_balancer         httpd's own balancer to BE_PORTS, as
#                                EXTRA lines for bench_httpd_conf
#
# BUILD_DIR is the one build-directory variable: default build/ in the
# tree; BUILD and CORVID_BUILD_DIR are read when it is unset.  A relative
# path is taken from the current directory.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-${BUILD:-${CORVID_BUILD_DIR:-$ROOT/build}}}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$PWD/$BUILD_DIR ;; esac
BENCH_NAME=$(basename "$0")

# bench_build "FILE ..." TARGET...: configures BUILD_DIR and builds the
# targets when one of the files (paths under BUILD_DIR) is missing.
bench_build() {
  local files=$1 f
  shift
  for f in $files; do
    if [ ! -e "$BUILD_DIR/$f" ]; then
      cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCORVID_SANITIZE=none >/dev/null || return 1
      cmake --build "$BUILD_DIR" --target "$@" || return 1
      return 0
    fi
  done
}

# bench_install PACKAGE...: installs the packages from Debian's archive.
bench_install() {
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

# nginx and wrk from Debian's archive, when missing (idempotent).
bench_tools() {
  if [ ! -x /usr/sbin/nginx ] || ! command -v wrk >/dev/null 2>&1; then
    bench_install nginx wrk
  fi
}

# Cores: the proxy under test first (PROXY_CORES, default min(4, nproc -
# 1)), then wrk (WRK_THREADS, default min(4, cores left)), then the back
# ends, which share wrk's cores on a small machine.  Sets NCPU,
# PROXY_CORES, WRK_THREADS, PROXY_CPUS, WRK_CPUS, BACKEND_CPUS,
# BACKEND_CORES and BACKEND_WORKERS (nginx workers per back end of three),
# and OTHER_CPUS: every core after the proxy's, for scripts whose wrk and
# back ends share them.
bench_core_layout() {
  NCPU=$(nproc)
  local default_proxy=$((NCPU - 1))
  [ "$default_proxy" -gt 4 ] && default_proxy=4
  [ "$default_proxy" -lt 1 ] && default_proxy=1
  PROXY_CORES=${PROXY_CORES:-$default_proxy}
  local left=$((NCPU - PROXY_CORES))
  [ "$left" -lt 1 ] && left=1
  local default_wrk=$left
  [ "$default_wrk" -gt 4 ] && default_wrk=4
  WRK_THREADS=${WRK_THREADS:-$default_wrk}
  PROXY_CPUS="0-$((PROXY_CORES - 1))"
  if [ "$NCPU" -gt "$PROXY_CORES" ]; then
    local wrk_last=$((PROXY_CORES + WRK_THREADS - 1))
    [ "$wrk_last" -ge "$NCPU" ] && wrk_last=$((NCPU - 1))
    WRK_CPUS="$PROXY_CORES-$wrk_last"
    if [ $((wrk_last + 1)) -lt "$NCPU" ]; then
      BACKEND_CPUS="$((wrk_last + 1))-$((NCPU - 1))"
      BACKEND_CORES=$((NCPU - wrk_last - 1))
    else
      BACKEND_CPUS=$WRK_CPUS
      BACKEND_CORES=1
    fi
  else
    WRK_CPUS=$PROXY_CPUS
    BACKEND_CPUS=$PROXY_CPUS
    BACKEND_CORES=1
  fi
  BACKEND_WORKERS=$(((BACKEND_CORES + 2) / 3))
  if [ "$NCPU" -gt "$PROXY_CORES" ]; then
    OTHER_CPUS="$PROXY_CORES-$((NCPU - 1))"
  else
    OTHER_CPUS=$PROXY_CPUS
  fi
}

# wrk_stats CPUS URL SECONDS: one wrk run pinned to CPUS with WRK_THREADS
# threads and CONNS connections; prints "rps p50_ms p99_ms requests bad
# errors", bad being the count of answers other than 2xx or 3xx and errors
# wrk's socket errors (connect, read, write and time-outs together).  A run
# that printed nothing reads as 0 requests/s.
wrk_stats() {
  taskset -c "$1" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$3s" --latency "$2" | awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000;
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0;
      if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000;
      return v + 0;
    }
    /^Requests\/sec:/ { rps = $2 }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    / requests in / { n = $1 }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    /Socket errors:/ { gsub(/,/, ""); errs = $4 + $6 + $8 + $10 }
    END { printf "%s %s %s %d %d %d\n", (rps == "" ? 0 : rps), p50 + 0, p99 + 0, n, bad, errs }'
}

# wrk_latency CPUS URL SECONDS: wrk_stats without the socket errors:
# "rps p50_ms p99_ms requests bad".
wrk_latency() { wrk_stats "$@" | cut -d' ' -f1-5; }

# The load average now (its three figures).
bench_load() { cut -d' ' -f1-3 /proc/loadavg; }

# bench_rounds KEY PATH TARGET...: the measuring loop of the benchmarks.
# Target t is loaded at URL[t]PATH by wrk_stats on BENCH_WRK_CPUS (default
# WRK_CPUS) for DURATION seconds a run: one warm-up run of BENCH_WARM
# seconds (default 2) per target, then ROUNDS rounds, each running every
# target once (in the order given in odd rounds, reversed in even ones), so that a change of the machine's load
# falls on all targets alike.  Under the key t KEY (t and KEY joined) it
# sets RPS, P50 and P99 (medians over the rounds), BAD, ERRS and REQS (sums
# over the rounds) and ROUND_RPS, ROUND_P50 and ROUND_P99 (the per-round
# figures, blank-separated), and LOAD_START (on the first call) and
# LOAD_END.
# Hooks: the functions named by BENCH_BEFORE and BENCH_AFTER, when set, run
# before and after every run with "TARGET KEY PHASE" (PHASE warm or
# round); BENCH_AFTER reads the run's figures in RUN_RPS, RUN_P50, RUN_P99,
# RUN_REQS, RUN_BAD and RUN_ERRS.
# At the end it prints, for each pair a/b of BENCH_RATIOS (default: the
# last target against each other one), the median of the per-round ratios
# of requests/s and of p99 with their spread (lowest-highest), and the load
# average at the start and end of the loop; the ratio lines are added to
# BENCH_SPREAD as well, for a script's report.
bench_rounds() {
  local key=$1 path=$2 t r
  shift 2
  declare -gA RPS P50 P99 BAD ERRS REQS ROUND_RPS ROUND_P50 ROUND_P99
  local cpus=${BENCH_WRK_CPUS:-$WRK_CPUS} load0
  load0=$(bench_load)
  LOAD_START=${LOAD_START:-$load0}
  bench_run_one() { # target phase seconds
    [ -n "${BENCH_BEFORE:-}" ] && "$BENCH_BEFORE" "$1" "$key" "$2"
    read -r RUN_RPS RUN_P50 RUN_P99 RUN_REQS RUN_BAD RUN_ERRS < <(wrk_stats "$cpus" "${URL[$1]}$path" "$3")
    [ -n "${BENCH_AFTER:-}" ] && "$BENCH_AFTER" "$1" "$key" "$2"
    return 0
  }
  for t in "$@"; do bench_run_one "$t" warm "${BENCH_WARM:-2}"; done
  for t in "$@"; do
    ROUND_RPS[$t$key]="" ROUND_P50[$t$key]="" ROUND_P99[$t$key]=""
    BAD[$t$key]=0 ERRS[$t$key]=0 REQS[$t$key]=0
  done
  # The order turns round by round (as given in odd rounds, reversed in even
  # ones): the later of back-to-back runs is often slower on a shared
  # machine, which a fixed order would always charge to the same target.
  local order=("$@") reversed=() i
  for ((i = $# - 1; i >= 0; i--)); do reversed+=("${order[i]}"); done
  for ((r = 1; r <= ROUNDS; r++)); do
    local this=("${order[@]}")
    ((r % 2 == 0)) && this=("${reversed[@]}")
    for t in "${this[@]}"; do
      bench_run_one "$t" round "$DURATION"
      ROUND_RPS[$t$key]+=" $RUN_RPS" ROUND_P50[$t$key]+=" $RUN_P50" ROUND_P99[$t$key]+=" $RUN_P99"
      BAD[$t$key]=$((BAD[$t$key] + RUN_BAD))
      ERRS[$t$key]=$((ERRS[$t$key] + RUN_ERRS))
      REQS[$t$key]=$((REQS[$t$key] + RUN_REQS))
    done
  done
  for t in "$@"; do
    RPS[$t$key]=$(echo "${ROUND_RPS[$t$key]}" | median)
    P50[$t$key]=$(echo "${ROUND_P50[$t$key]}" | median)
    P99[$t$key]=$(echo "${ROUND_P99[$t$key]}" | median)
  done
  LOAD_END=$(bench_load)
  local pairs=${BENCH_RATIOS:-} last=${*: -1} line
  if [ -z "$pairs" ]; then
    for t in "$@"; do if [ "$t" != "$last" ]; then pairs+=" $last/$t"; fi; done
  fi
  echo "${path:-$key}: requests/s (median of $ROUNDS rounds):$(for t in "$@"; do printf ' %s %.0f' "$t" "${RPS[$t$key]}"; done)"
  for r in $pairs; do
    line="${path:-$key} ${r%/*}/${r#*/}: requests/s $(bench_spread "${ROUND_RPS[${r%/*}$key]}" "${ROUND_RPS[${r#*/}$key]}"),"
    line+=" p99 $(bench_spread "${ROUND_P99[${r%/*}$key]}" "${ROUND_P99[${r#*/}$key]}")"
    echo "$line (per-round ratios: median, lowest-highest)"
    BENCH_SPREAD+="$line"$'\n'
  done
  echo "load average $load0 at the start, $LOAD_END at the end"
}

# CPU time per request as bench_rounds hooks: with BENCH_BEFORE=bench_cpu_before
# and BENCH_AFTER=bench_cpu_after, each measured run of target t also reads
# the CPU time (user and system) that the processes CPU_PIDS[t] spent, per
# request of the run, in microseconds: ROUND_CPU[t KEY] holds the rounds'
# figures and CPU[t KEY] their median.
declare -A CPU_PIDS
bench_cpu_before() {
  declare -gA ROUND_CPU CPU
  # The warm-up comes first: a new loop over this key starts afresh.
  if [ "$3" = warm ]; then ROUND_CPU[$1$2]=""; fi
  # shellcheck disable=SC2086
  CPU_T0=$(cpu_ticks ${CPU_PIDS[$1]})
}
bench_cpu_after() {
  [ "$3" = round ] || return 0
  local t1
  # shellcheck disable=SC2086
  t1=$(cpu_ticks ${CPU_PIDS[$1]})
  ROUND_CPU[$1$2]+=" $(awk -v t=$((t1 - CPU_T0)) -v n="$RUN_REQS" -v hz="$(getconf CLK_TCK)" \
    'BEGIN {printf "%.2f", (n > 0 ? t / hz * 1e6 / n : 0)}')"
  CPU[$1$2]=$(echo "${ROUND_CPU[$1$2]}" | median)
}

# bench_onoff_report NAME COST: the report of a feature measured off and on
# (targets "off" and "on" of bench_rounds under the key "", CPU time per
# request by the bench_cpu hooks): a table of requests/s, p99 and CPU time
# per request in each mode ("NAME off", "NAME on"), then "NAME on/off
# requests/s: R (COST costs P%); CPU time per request on/off: C".
bench_onoff_report() {
  echo "| /hello | requests/s | p99 ms | tundra CPU time per request (us) |"
  echo "|---|---:|---:|---:|"
  printf "| %s off | %.0f | %.3f | %.1f |\n" "$1" "${RPS[off]}" "${P99[off]}" "${CPU[off]}"
  printf "| %s on | %.0f | %.3f | %.1f |\n" "$1" "${RPS[on]}" "${P99[on]}" "${CPU[on]}"
  echo
  awk -v n="$1" -v c="$2" -v on="${RPS[on]}" -v off="${RPS[off]}" -v con="${CPU[on]}" -v coff="${CPU[off]}" 'BEGIN {
    printf "%s on/off requests/s: %.3f (%s costs %.1f%%); CPU time per request on/off: %.3f\n", n,
           (off > 0 ? on / off : 0), c, (off > 0 ? (1 - on / off) * 100 : 0), (coff > 0 ? con / coff : 0) }'
}

# bench_table "KEY..." "TARGET...": the table of bench_rounds' medians, a
# row per key (a path) and target: requests/s, p50, p99 and the answers
# other than 2xx or 3xx over the rounds.
bench_table() {
  local k t
  echo "| path | target | requests/s | p50 ms | p99 ms | non-2xx |"
  echo "|---|---|---:|---:|---:|---:|"
  for k in $1; do
    for t in $2; do
      printf "| %s | %s | %.0f | %.3f | %.3f | %s |\n" "$k" "$t" "${RPS[$t$k]}" "${P50[$t$k]}" "${P99[$t$k]}" "${BAD[$t$k]}"
    done
  done
}

# bench_spread_report: the ratio lines bench_rounds gathered, as a list
# under a heading line, for a script's report (nothing when there are none).
bench_spread_report() {
  [ -n "${BENCH_SPREAD:-}" ] || return 0
  echo
  echo "Per-round ratios (median of the rounds' ratios, lowest-highest):"
  printf '%s' "$BENCH_SPREAD" | sed 's/^/- /'
}

# bench_written: the two lines under a RESULTS file's heading: who
# wrote it when, on what machine, and the load average at the start
# (LOAD_START) and now.
bench_written() {
  echo "Written by bench/$BENCH_NAME on $(date -u '+%Y-%m-%d %H:%M UTC') ($(uname -m), $(nproc) cores;"
  echo "load average ${LOAD_START:-?} at the start, $(bench_load) at the end)."
}

# bench_spread "A..." "B...": the ratios A[i]/B[i] of two lists of per-round
# figures as "median (lowest-highest)".
bench_spread() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    n = split(a, x, " "); split(b, y, " "); k = 0
    for (i = 1; i <= n; i++) r[++k] = (y[i] > 0 ? x[i] / y[i] : 0)
    for (i = 2; i <= k; i++) { v = r[i]; for (j = i - 1; j >= 1 && r[j] > v; j--) r[j + 1] = r[j]; r[j + 1] = v }
    if (k == 0) { print "-"; exit }
    printf "%.2f (%.2f-%.2f)\n", r[int((k + 1) / 2)], r[1], r[k] }'
}

# bench_during SECONDS URL CMD...: wrk (WRK_CPUS, WRK_THREADS, CONNS) loads
# URL for SECONDS + 2 s; one second in, CMD runs (it should take about
# SECONDS; its output is dropped), then the wrk run is waited for.  Sets DURING_RPS, wrk's
# requests/s over its whole run.
bench_during() {
  local secs=$1 url=$2 w
  shift 2
  taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$((secs + 2))s" "$url" >"$TMP/during.out" &
  w=$!
  sleep 1
  "$@" >/dev/null 2>&1 || true
  wait "$w" || true
  DURING_RPS=$(awk '/^Requests\/sec:/ {print $2}' "$TMP/during.out")
  DURING_RPS=${DURING_RPS:-0}
}

# bench_perf_top DATA ROWS: perf report's self time of the recording DATA
# by library, then by library and function, ROWS lines each.
bench_perf_top() {
  local sort
  for sort in dso dso,symbol; do
    echo "self time by $sort:"
    perf report -i "$1" --no-children --sort "$sort" --stdio 2>/dev/null |
      grep -E '^ +[0-9]+\.[0-9]+%' | head -"$2" | sed -E 's/[[:space:]]+-[[:space:]]+-[[:space:]]*$//; s/[[:space:]]+/ /g' || true
  done
}

# bench_section FILE HEADING SECTION: replaces FILE's section "## HEADING"
# (up to the next heading of its level or higher) with the file SECTION,
# keeping the rest of FILE; appends it when FILE has none, creates FILE
# when it does not exist.
bench_section() {
  local file=$1 heading=$2 section=$3 rest
  if [ -f "$file" ]; then
    rest=$(mktemp)
    awk -v h="## $heading" '
      $0 == h { skip = 1; next }
      skip && /^#{1,2} / { skip = 0 }
      !skip { print }' "$file" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' >"$rest"
    { cat "$rest"; echo; cat "$section"; } >"$file"
    rm -f "$rest"
  else
    cp "$section" "$file"
  fi
}

# bench_check "PATH..." TARGET...: every URL[target]PATH answers 200; the
# first that does not ends the script with its status.
bench_check() {
  local paths=$1 t p code
  shift
  for t in "$@"; do
    for p in $paths; do
      code=$(curl -s -o /dev/null -w '%{http_code}' "${URL[$t]}$p")
      [ "$code" = 200 ] || { echo "$BENCH_NAME: $t$p answered $code" >&2; exit 1; }
    done
  done
}

# bench_tundra NAME CFG [ARG...]: starts tundra on PROXY_CPUS with the
# Corvid filter, CFG as its plugin-cfg.xml, PROXY_CORES event loops and the
# further ARGs, its output in TMP/NAME.out and its ports in TMP/NAME.port;
# waits until it listens.  Sets TPID and TPORT (the port of its "http"
# listener, or of its only one) and adds it to PIDS.  Variables named in
# BENCH_TUNDRA_ENV ("NAME=VALUE ...") are set for it.
bench_tundra() {
  local name=$1 cfg=$2
  shift 2
  # shellcheck disable=SC2086
  env CAS_PLUGIN_CONFIG_FILE="$cfg" ${BENCH_TUNDRA_ENV:-} taskset -c "$PROXY_CPUS" "$BUILD_DIR/bin/tundra" \
    --listen 127.0.0.1:0 --port-file "$TMP/$name.port" --filter "$BUILD_DIR/lib/corvid_tundra5.so" \
    --io-threads "$PROXY_CORES" "$@" >"$TMP/$name.out" 2>&1 &
  TPID=$!
  PIDS+=("$TPID")
  wait_file "$TMP/$name.port" "$TMP/$name.out" || exit 1
  TPORT=$(awk -F: '/^http / {print $NF; found = 1} END {if (!found) print $NF}' "$TMP/$name.port")
  wait_port "$TPORT"
}

# bench_target_pair KEY A B RPS_GOAL P99_GOAL LABEL [DIGITS]: the
# requests/s of target A against B under KEY of bench_rounds (ratio of the
# medians, with the per-round ratios beside it) at least RPS_GOAL, and its
# p99 against B's at most P99_GOAL ("-": not checked); LABEL begins the
# targets' names, DIGITS the decimals of the ratios (default 2).
bench_target_pair() {
  local key=$1 a=$2 b=$3
  bench_target "$6 requests/s" "$(ratio "${RPS[$a$key]}" "${RPS[$b$key]}" "${7:-2}")" ">=" "$4" \
    "$(bench_spread "${ROUND_RPS[$a$key]}" "${ROUND_RPS[$b$key]}")"
  [ "$5" = - ] && return 0
  bench_target "$6 p99" "$(ratio "${P99[$a$key]}" "${P99[$b$key]}" "${7:-2}")" "<=" "$5" \
    "$(bench_spread "${ROUND_P99[$a$key]}" "${ROUND_P99[$b$key]}")"
}

# ratio A B [DIGITS]: A/B with DIGITS decimals (default 2); 0 when B is 0.
ratio() { awk -v a="$1" -v b="$2" -v d="${3:-2}" 'BEGIN { printf "%.*f\n", d, (b > 0 ? a / b : 0) }'; }

# bench_target LABEL VALUE OP GOAL [ROUNDS]: one ratio against its target,
# OP being >=, <=, > or <; ROUNDS, when given, is the ratio's per-round
# median and spread (bench_spread).  Prints "target: LABEL VALUE OP GOAL:
# met" (or "not met") and adds "SCRIPT<tab>LABEL<tab>VALUE<tab>OP
# GOAL<tab>met|not met<tab>ROUNDS" to the file BENCH_TARGETS when it is set
# (bench/all.sh gathers them).
bench_target() {
  local verdict
  verdict=$(awk -v v="$2" -v op="$3" -v g="$4" 'BEGIN {
    v += 0; g += 0
    ok = (op == ">=" ? v >= g : op == "<=" ? v <= g : op == ">" ? v > g : v < g); print (ok ? "met" : "not met") }')
  echo "target: $1 $2 $3 $4: $verdict${5:+ (rounds: $5)}"
  if [ -n "${BENCH_TARGETS:-}" ]; then
    printf '%s\t%s\t%s\t%s %s\t%s\t%s\n' "$BENCH_NAME" "$1" "$2" "$3" "$4" "$verdict" "${5:-}" >>"$BENCH_TARGETS"
  fi
}

# The median of the numbers on stdin (separated by blanks or lines).
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# cpu_ticks PID...: CPU time (user + system, in clock ticks) the processes
# have used so far; a process that is gone counts 0.
cpu_ticks() {
  local s=0 p
  for p in "$@"; do s=$((s + $(awk '{print $14 + $15}' /proc/"$p"/stat 2>/dev/null || echo 0))); done
  echo "$s"
}

# bench_tmpdir PREFIX MODE: makes TMP (/tmp/PREFIX.XXXXXX, chmod MODE);
# at exit the processes in PIDS are stopped and TMP is removed.
PIDS=()
bench_tmpdir() {
  TMP=$(mktemp -d "/tmp/$1.XXXXXX")
  chmod "$2" "$TMP"
  trap bench_cleanup EXIT
}
bench_cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}

# A loopback port that is free now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# wait_port PORT [TRIES]: waits until something accepts on the port,
# trying every 50 ms, TRIES times (default 200: 10 s).
wait_port() {
  local _
  for _ in $(seq 1 "${2:-200}"); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "$BENCH_NAME: nothing listens on port $1" >&2
  return 1
}

# wait_file FILE LOG [TRIES]: waits until FILE (a port file a server
# writes once it listens) is not empty, trying every 50 ms, TRIES times
# (default 200: 10 s); otherwise shows LOG (the server's output) on stderr
# and fails.
wait_file() {
  local _
  for _ in $(seq 1 "${3:-200}"); do [ -s "$1" ] && return 0; sleep 0.05; done
  [ -s "$1" ] && return 0
  cat "$2" >&2
  return 1
}

# nginx_conf DIR WORKERS SERVER-BLOCK [CONNECTIONS [MAIN]]: DIR/nginx.conf
# for an nginx with WORKERS worker processes of CONNECTIONS worker
# connections each (default 8192), its pid, logs and temporary files in
# DIR, no access log, keep-alive unlimited in practice, sendfile on, and
# the server (and upstream) blocks given; MAIN holds further lines of the
# main context (such as worker_rlimit_nofile).
nginx_conf() { # dir workers server-block [connections [main]]
  mkdir -p "$1/logs"
  cat >"$1/nginx.conf" <<CONF
worker_processes $2;
${5:-}
pid $1/nginx.pid;
error_log $1/logs/error.log warn;
user root;
events { worker_connections ${4:-8192}; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  keepalive_timeout 65;
  types { text/plain txt; application/octet-stream bin; }
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
$3
}
CONF
}

# bench_backends: three nginx back ends on BACKEND_CPUS, BACKEND_WORKERS
# workers each, /hello answering HELLO (about 100 bytes) and /big a 64 KiB
# file in TMP/www; sets HELLO and BE_PORTS and waits until all listen.
bench_backends() {
  bench_big_file
  BE_PORTS=()
  local i port p
  for i in 1 2 3; do
    port=$(free_port)
    BE_PORTS+=("$port")
    bench_backend "$TMP/be$i" "$port" big
  done
  for p in "${BE_PORTS[@]}"; do wait_port "$p" || return 1; done
}

# bench_backend DIR PORT FILE: starts one nginx back end (configuration in
# DIR) on BACKEND_CPUS with BACKEND_WORKERS workers, listening on PORT;
# /hello answers HELLO (about 100 bytes) and /FILE the file of that name
# in TMP/www, read into memory and sent from there.  Sets HELLO and adds
# the process to PIDS; does not wait.
bench_backend() {
  HELLO="Hello from the back end. This answer is about one hundred bytes long, padded to size: ......."
  nginx_conf "$1" "$BACKEND_WORKERS" "  server {
    listen 127.0.0.1:$2 backlog=4096;
    location = /hello { default_type text/plain; return 200 \"$HELLO\n\"; }
    # Sent from a buffer rather than with sendfile: on loopback, sendfile
    # with tcp_nopush held the last pieces of /big back (direct p99 tens of
    # milliseconds), which made the back ends the bottleneck of /big.
    location = /$3 { root $TMP/www; default_type application/octet-stream; sendfile off; tcp_nopush off; output_buffers 2 64k; }
  }"
  taskset -c "$BACKEND_CPUS" "${NGINX:-/usr/sbin/nginx}" -p "$1" -c "$1/nginx.conf" -g 'daemon off;' &
  PIDS+=($!)
}

# bench_big_file: TMP/www/big, 64 KiB of base64 text of random bytes,
# readable by the back ends' workers.
bench_big_file() {
  mkdir -p "$TMP/www"
  chmod 755 "$TMP/www"
  # Encode to a file first: a head that stops reading early would kill the
  # pipe's writer with SIGPIPE, and pipefail would end the script.
  head -c 49152 /dev/urandom | base64 -w 76 >"$TMP/www/big.b64"
  head -c 65536 "$TMP/www/big.b64" >"$TMP/www/big"
  rm -f "$TMP/www/big.b64"
  chmod 644 "$TMP/www/big"
}

# bench_keepalive_client PORT COUNT [URI]: COUNT keep-alive GETs of URI
# (default /hello) on one connection to PORT; fails on anything but a 200
# with a Content-Length.
bench_keepalive_client() {
  python3 - "$1" "$2" "${3:-/hello}" <<'PY'
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port), timeout=120)
req = b"GET " + sys.argv[3].encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
buf = b""
for _ in range(n):
    s.sendall(req)
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("connection closed")
        buf += chunk
    head, _, buf = buf.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        sys.exit("answer: " + head.split(b"\r\n")[0].decode())
    if b"chunked" in head.lower():
        sys.exit("chunked answers are not read here")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(buf) < length:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("connection closed")
        buf += chunk
    buf = buf[length:]
s.close()
PY
}

# bench_hello_backend: one nginx back end (configuration in TMP/be) with
# two workers on OTHER_CPUS answering /hello (about 100 bytes); sets
# BE_PORT, adds it to PIDS and waits until it listens.
bench_hello_backend() {
  BE_PORT=$(free_port)
  nginx_conf "$TMP/be" 2 "  server {
    listen 127.0.0.1:$BE_PORT backlog=4096;
    location = /hello { default_type text/plain; return 200 \"Hello from the back end. This answer is about one hundred bytes long, padded to size: .......\\n\"; }
  }"
  taskset -c "$OTHER_CPUS" "${NGINX:-/usr/sbin/nginx}" -p "$TMP/be" -c "$TMP/be/nginx.conf" -g 'daemon off;' &
  PIDS+=($!)
  wait_port "$BE_PORT"
}

# bench_instr_backend: one nginx worker on a free loopback port (BE_PORT)
# answering /hello with about 100 bytes, for the instruction counts.
bench_instr_backend() {
  BE_PORT=$(free_port)
  nginx_conf "$TMP/be" 1 "  server {
    listen 127.0.0.1:$BE_PORT;
    location = /hello { default_type text/plain; return 200 \"Hello from the back end. This answer is about one hundred bytes long, padded to size: .......\\n\"; }
  }"
  "${NGINX:-/usr/sbin/nginx}" -p "$TMP/be" -c "$TMP/be/nginx.conf" -g 'daemon off;' &
  PIDS+=($!)
  wait_port "$BE_PORT" 600
}

# bench_callgrind_ipr NAME CFG REQUESTS WARMUP [VAR=VALUE...]: tundra with
# the Corvid filter and the configuration CFG (8 workers, one event loop)
# under valgrind's callgrind, with the environment assignments given;
# WARMUP keep-alive requests to /hello, the counters zeroed, REQUESTS more,
# the counters dumped.  Sets IPR to the instructions per request summed
# over every thread and IPR_DUMPS to the dump files (TMP/callgrind.NAME.*;
# copied to KEEP/callgrind.NAME.N when KEEP is set); tundra is stopped.
# CALLGRIND_OPTS adds options to valgrind's (--dump-instr=yes: the dumps
# carry instruction addresses, for the code lines a request touches).
# Instruction counts do not depend on how busy the machine is.
bench_callgrind_ipr() {
  local name=$1 cfg=$2 requests=$3 warmup=$4 out pid port total=0 n f
  shift 4
  out="$TMP/callgrind.$name"
  # shellcheck disable=SC2086  # CALLGRIND_OPTS: more options, word-split
  env CAS_PLUGIN_CONFIG_FILE="$cfg" "$@" valgrind --tool=callgrind ${CALLGRIND_OPTS:-} --callgrind-out-file="$out.%p" \
    "$BUILD_DIR/bin/tundra" --listen 127.0.0.1:0 --port-file "$TMP/tundra-$name.port" \
    --filter "$BUILD_DIR/lib/corvid_tundra5.so" --threads 8 --io-threads 1 >"$TMP/tundra-$name.out" 2>&1 &
  pid=$!
  PIDS+=($pid)
  wait_file "$TMP/tundra-$name.port" "$TMP/tundra-$name.out" 600 || return 1
  port=$(awk -F: '{print $NF}' "$TMP/tundra-$name.port")
  wait_port "$port" 600
  bench_keepalive_client "$port" "$warmup"
  callgrind_control -z "$pid" >/dev/null 2>&1
  bench_keepalive_client "$port" "$requests"
  callgrind_control -d "$pid" >/dev/null 2>&1
  IPR_DUMPS=()
  for f in "$out.$pid".*; do
    [ -e "$f" ] || continue
    IPR_DUMPS+=("$f")
    n=$(awk '/^summary:/ {print $2}' "$f")
    total=$((total + ${n:-0}))
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ "$total" -gt 0 ] || { echo "$BENCH_NAME: no callgrind dump for $name" >&2; return 1; }
  IPR=$((total / requests))
  if [ -n "${KEEP:-}" ]; then
    mkdir -p "$KEEP"
    rm -f "$KEEP/callgrind.$name".*
    for f in "${IPR_DUMPS[@]}"; do cp "$f" "$KEEP/callgrind.$name.${f##*.}"; done
  fi
}

# bench_random_file NAME BYTES: TMP/www/NAME of BYTES random bytes, readable
# by the back ends' workers.
bench_random_file() {
  mkdir -p "$TMP/www"
  chmod 755 "$TMP/www"
  head -c "$2" /dev/urandom >"$TMP/www/$1"
  chmod 644 "$TMP/www/$1"
}

# bench_nginx_proxy [SCHEME [LINES]]: nginx as the reverse proxy to the
# three back ends on PROXY_CPUS with PROXY_CORES workers (round robin,
# HTTP/1.1 upstream, keep-alive 64, buffering on), speaking SCHEME (default
# http) to them, LINES added to its location; sets NPORT and
# NGINX_PROXY_PID and waits until it listens.
bench_nginx_proxy() {
  NPORT=$(free_port)
  nginx_conf "$TMP/proxy" "$PROXY_CORES" "  upstream backends {
    server 127.0.0.1:${BE_PORTS[0]};
    server 127.0.0.1:${BE_PORTS[1]};
    server 127.0.0.1:${BE_PORTS[2]};
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$NPORT backlog=4096;
    location / {
      proxy_pass ${1:-http}://backends;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffering on;${2:+
$2}
    }
  }"
  taskset -c "$PROXY_CPUS" "${NGINX:-/usr/sbin/nginx}" -p "$TMP/proxy" -c "$TMP/proxy/nginx.conf" -g 'daemon off;' &
  NGINX_PROXY_PID=$!
  PIDS+=($!)
  wait_port "$NPORT"
}

# corvid_cfg FILE LOG ESI EXTRA PORT...: FILE, a plugin-cfg.xml that routes
# every request to one server per PORT on loopback (be1, be2...), with its
# log in LOG at level Error, esiEnable ESI (true or false), no reloads,
# Nagle off, and the EXTRA lines (may be empty) at the end of the Config.
# CORVID_CFG_ATTRS, when set, holds further attributes of the Config
# element (such as UseInsecure="true").
corvid_cfg() {
  local file=$1 log=$2 esi=$3 extra=$4 i=0 port
  shift 4
  {
    echo '<?xml version="1.0"?>'
    echo "<Config RefreshInterval=\"-1\" ASDisableNagle=\"true\"${CORVID_CFG_ATTRS:+ $CORVID_CFG_ATTRS}>"
    echo "  <Log LogLevel=\"Error\" Name=\"$log\"/>"
    echo "  <Property Name=\"esiEnable\" Value=\"$esi\"/>"
    echo '  <VirtualHostGroup Name="hosts"><VirtualHost Name="*:*"/></VirtualHostGroup>'
    echo '  <UriGroup Name="uris"><Uri Name="/*"/></UriGroup>'
    echo '  <ServerGroup Name="backends">'
    for port in "$@"; do
      i=$((i + 1))
      echo "    <Server Name=\"be$i\"><Transport Hostname=\"127.0.0.1\" Port=\"$port\" Protocol=\"http\"/></Server>"
    done
    echo '  </ServerGroup>'
    echo '  <Route VirtualHostGroup="hosts" UriGroup="uris" ServerGroup="backends"/>'
    [ -n "$extra" ] && echo "$extra"
    echo '</Config>'
  } >"$file"
}

# bench_httpd_setup: sets HTTPD and HTTPD_MODULES (Debian's apache2 unless
# given), runs scripts/setup.sh when httpd or apxs is missing, and builds
# mod_corvid when it is not built.
bench_httpd_setup() {
  HTTPD=${HTTPD:-/usr/sbin/apache2}
  HTTPD_MODULES=${HTTPD_MODULES:-/usr/lib/apache2/modules}
  if [ ! -x "$HTTPD" ] || ! command -v apxs >/dev/null 2>&1; then
    "$ROOT/scripts/setup.sh"
  fi
  bench_build "lib/mod_corvid.so" mod_corvid >/dev/null
}

# bench_httpd_conf DIR PORT MPM EXTRA: DIR/httpd.conf for httpd (HTTPD_MODULES)
# with the event MPM on 127.0.0.1:PORT, keep-alive without a request limit,
# logs and run-time files in DIR; MPM holds the process and thread settings,
# EXTRA the modules and directives of the instance.
bench_httpd_conf() {
  mkdir -p "$1"
  cat >"$1/httpd.conf" <<CONF
ServerRoot $1
LoadModule mpm_event_module $HTTPD_MODULES/mod_mpm_event.so
LoadModule authn_core_module $HTTPD_MODULES/mod_authn_core.so
LoadModule authz_core_module $HTTPD_MODULES/mod_authz_core.so
Listen 127.0.0.1:$2
ServerName 127.0.0.1
PidFile $1/httpd.pid
ErrorLog $1/error.log
LogLevel warn
DefaultRuntimeDir $1
DocumentRoot $1
$3
KeepAlive On
MaxKeepAliveRequests 0
KeepAliveTimeout 65
$4
CONF
}

# bench_httpd_balancer: prints the EXTRA lines of an httpd that routes every
# request through mod_proxy_balancer (byrequests) to the three BE_PORTS.
bench_httpd_balancer() {
  printf '%s\n' "LoadModule slotmem_shm_module $HTTPD_MODULES/mod_slotmem_shm.so
LoadModule proxy_module $HTTPD_MODULES/mod_proxy.so
LoadModule proxy_http_module $HTTPD_MODULES/mod_proxy_http.so
LoadModule proxy_balancer_module $HTTPD_MODULES/mod_proxy_balancer.so
LoadModule lbmethod_byrequests_module $HTTPD_MODULES/mod_lbmethod_byrequests.so
<Proxy balancer://backends>
  BalancerMember http://127.0.0.1:${BE_PORTS[0]}
  BalancerMember http://127.0.0.1:${BE_PORTS[1]}
  BalancerMember http://127.0.0.1:${BE_PORTS[2]}
  ProxySet lbmethod=byrequests
</Proxy>
ProxyPass / balancer://backends/
ProxyPassReverse / balancer://backends/"
}
