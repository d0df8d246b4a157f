#!/bin/bash
# idle.sh: what an idle keep-alive client connection costs in memory,
# tundra + Corvid against nginx as a reverse proxy, in one run.
#
# The first of lib.sh's nginx back ends on loopback answers /hello; each
# proxy (pinned to the same cores) routes to it alone, so that both keep one
# pool of back-end connections.  N clients (bench/idle_clients.py) each
# send one request through the proxy, read the answer and keep the
# connection open and idle; the proxy's resident memory is read before
# them (after a warm-up with as many requests at once as the clients send),
# with every client idle, and again after they all closed.  Plain HTTP, then TLS to the proxy
# (the back ends stay plain HTTP): "https" with the clients' default
# (TLS 1.3), "https12" with TLS 1.2 clients that take no session tickets
# (what a server-side session cache would keep).  Prints KiB per idle
# connection of each proxy and the ratio Corvid/nginx, and per scheme the
# RSS before the clients and after their close with the ratio after/before;
# adds its section to bench/RESULTS.md.
#
# Environment: BUILD_DIR (or BUILD; build directory, default build/), IDLE_CLIENTS (N,
# default 10000), IDLE_CONCURRENCY (requests at once while the clients
# start, default 64), PROXY_CORES (default min(4, nproc - 1)), RESULTS
# (file whose idle section is replaced, default bench/RESULTS.md; "-" for
# none), IDLE_SCHEMES (default "http https https12").
set -euo pipefail
. "$(dirname "$0")/lib.sh"
N=${IDLE_CLIENTS:-10000}
CONC=${IDLE_CONCURRENCY:-64}
SCHEMES=${IDLE_SCHEMES:-http https https12}
RESULTS=${RESULTS:-$ROOT/bench/RESULTS.md}
NGINX=/usr/sbin/nginx

for scheme in $SCHEMES; do
  case "$scheme" in http | https | https12) ;; *) echo "idle.sh: unknown scheme $scheme" >&2; exit 1 ;; esac
done

[ -x "$NGINX" ] || bench_install nginx
for tool in taskset openssl python3; do
  command -v "$tool" >/dev/null || { echo "idle.sh: $tool is needed" >&2; exit 1; }
done
bench_build "bin/tundra lib/corvid_tundra5.so" tundra corvid_tundra5 >/dev/null

# Descriptors: every client connection is one in the proxy and one in the
# client program.
NEED=$((N + 4096))
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$NEED" ]; then
  echo "idle.sh: $N clients need $NEED descriptors, the hard limit is $(ulimit -Hn) (set IDLE_CLIENTS lower)" >&2
  exit 1
fi
ulimit -n "$NEED"

bench_core_layout
bench_tmpdir corvid-idle-bench 755
trap 'exit 130' INT TERM

# Throw-away server certificate for the TLS listeners of both proxies.
PKI=$TMP/pki
mkdir -p "$PKI"
(
  umask 077
  cd "$PKI"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/O=Corvid Bench/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout server.key -out server.pem 2>/dev/null
)
[ -s "$PKI/server.pem" ] || { echo "idle.sh: making the certificate failed" >&2; exit 1; }

bench_backends
NOFILE="worker_rlimit_nofile $((N + 4096));"

# nginx as the reverse proxy, as an operator sets it up for many clients:
# enough worker connections for all of them, a shared TLS session cache.
NPORT=$(free_port)
NPORT_TLS=$(free_port)
nginx_conf "$TMP/proxy" "$PROXY_CORES" "  upstream backends {
    server 127.0.0.1:${BE_PORTS[0]};
    keepalive 64;
  }
  ssl_certificate $PKI/server.pem;
  ssl_certificate_key $PKI/server.key;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_cache shared:SSL:10m;
  ssl_session_timeout 1h;
  server {
    listen 127.0.0.1:$NPORT backlog=4096;
    listen 127.0.0.1:$NPORT_TLS ssl backlog=4096;
    keepalive_timeout 300;
    location / {
      proxy_pass http://backends;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
    }
  }" "$((N + 2048))" "$NOFILE"
# nginx keeps what its workers once allocated: each scheme gets a fresh
# nginx, so that its growth per connection is not hidden by the memory an
# earlier scheme left.  tundra runs through all schemes, and what one
# scheme leaves shows in the next one's "before".
NGINX_PID=""
nginx_proxy_start() {
  if [ -n "$NGINX_PID" ]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  taskset -c "$PROXY_CPUS" "$NGINX" -p "$TMP/proxy" -c "$TMP/proxy/nginx.conf" -g 'daemon off;' &
  PIDS+=($!)
  NGINX_PID=$!
  wait_port "$NPORT"
  wait_port "$NPORT_TLS"
}

# HTTPS clients, plain HTTP back ends.
CORVID_CFG_ATTRS='UseInsecure="true"' corvid_cfg "$TMP/plugin-cfg.xml" "$TMP/corvid.log" false "" "${BE_PORTS[0]}"
bench_tundra tundra "$TMP/plugin-cfg.xml" --listen-tls 127.0.0.1:0 --cert "$PKI/server.pem" \
  --key "$PKI/server.key" --keepalive-timeout 300 --max-connections "$((N + 2048))"
TUNDRA_PID=$TPID
TPORT_TLS=$(awk -F: '/^https /{print $NF}' "$TMP/tundra.port")

# Resident KiB of a process and its children (nginx: master and workers).
rss_kib() { # pid
  local s=0 p v
  for p in "$1" $(pgrep -P "$1" || true); do
    v=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    s=$((s + ${v:-0}))
  done
  echo "$s"
}

# Starts the clients, reads RSS before, idle and after; prints
# "before idle after ok failed".
measure() { # pid port scheme
  local pid=$1 port=$2 flag=""
  case "$3" in
  https) flag=--tls ;;
  https12) flag="--tls12 --no-tickets" ;;
  esac
  # Warm-up: the same number of requests at once as the clients send, so
  # that per-loop or per-worker state that any load creates is counted in
  # "before".
  # Twice: pools and fiber stacks settle at what that concurrency needs.
  for _ in 1 2; do
    python3 "$ROOT/bench/idle_clients.py" 127.0.0.1 "$port" "$((CONC * 4))" $flag --concurrency "$CONC" \
      </dev/null >/dev/null
    sleep 1
  done
  local before idle after
  before=$(rss_kib "$pid")
  local fifo=$TMP/ctl.$port
  mkfifo "$fifo"
  taskset -c "$OTHER_CPUS" python3 "$ROOT/bench/idle_clients.py" 127.0.0.1 "$port" "$N" $flag \
    --concurrency "$CONC" <"$fifo" >"$TMP/clients.$port" &
  local cpid=$!
  exec 7>"$fifo"
  local line=""
  for _ in $(seq 1 1200); do
    line=$(head -1 "$TMP/clients.$port" 2>/dev/null || true)
    [ -n "$line" ] && break
    sleep 0.25
  done
  [ -n "$line" ] || { echo "idle.sh: the clients did not get ready" >&2; exit 1; }
  sleep 2 # time-outs and sweeps of the proxy run once with everyone idle
  idle=$(rss_kib "$pid")
  echo >&7
  exec 7>&-
  wait "$cpid" || true
  # The proxy sees the closes, its sweeps free what they left.
  sleep 3
  after=$(rss_kib "$pid")
  rm -f "$fifo"
  # shellcheck disable=SC2086
  set -- $line
  echo "$before $idle $after $2 $3"
}

LOAD_START=$(bench_load)
echo "proxies pinned to cpus $PROXY_CPUS ($PROXY_CORES cores), $N idle clients, $CONC requests at once while they start"
declare -A R
for scheme in $SCHEMES; do
  np=$NPORT tp=$TPORT
  [ "$scheme" != http ] && np=$NPORT_TLS tp=$TPORT_TLS
  nginx_proxy_start
  R[nginx$scheme]=$(measure "$NGINX_PID" "$np" "$scheme")
  R[corvid$scheme]=$(measure "$TUNDRA_PID" "$tp" "$scheme")
done
LOAD_END=$(bench_load)

report() {
  echo "| scheme | proxy | RSS before KiB | RSS idle KiB | RSS after close KiB | KiB per idle connection | after close vs before | answers 200 / failed |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|"
  for scheme in $SCHEMES; do
    for t in nginx corvid; do
      # shellcheck disable=SC2086
      set -- ${R[$t$scheme]}
      awk -v s="$scheme" -v t="$t" -v b="$1" -v i="$2" -v a="$3" -v ok="$4" -v bad="$5" -v n="$N" 'BEGIN {
        printf "| %s | %s | %d | %d | %d | %.2f | %+.1f%% | %d / %d |\n", s, t, b, i, a, (i - b) / n,
               (b > 0 ? (a - b) * 100 / b : 0), ok, bad }'
    done
  done
  echo
  echo "| scheme | Corvid/nginx KiB per idle connection | Corvid RSS before KiB | Corvid RSS after close KiB | Corvid after/before |"
  echo "|---|---:|---:|---:|---:|"
  for scheme in $SCHEMES; do
    # shellcheck disable=SC2086
    set -- ${R[nginx$scheme]}
    local nb=$1 ni=$2
    # shellcheck disable=SC2086
    set -- ${R[corvid$scheme]}
    awk -v s="$scheme" -v nb="$nb" -v ni="$ni" -v cb="$1" -v ci="$2" -v ca="$3" 'BEGIN {
      printf "| %s | %.2f | %d | %d | %.3f |\n", s, (ni - nb > 0 ? (ci - cb) / (ni - nb) : 0), cb, ca,
             (cb > 0 ? ca / cb : 0) }'
  done
}
echo
report
echo
# Per scheme: Corvid's KiB per idle connection against nginx's (at most
# nginx's over HTTP, 1.5 times over TLS), and its RSS after the close
# against before (within 10%).
for scheme in $SCHEMES; do
  # shellcheck disable=SC2086
  set -- ${R[nginx$scheme]} ${R[corvid$scheme]}
  goal=1.5
  [ "$scheme" = http ] && goal=1.0
  bench_target "$scheme Corvid/nginx KiB per idle connection" "$(ratio "$(($7 - $6))" "$(($2 - $1))")" "<=" "$goal"
  bench_target "$scheme Corvid RSS after close/before" "$(ratio "$8" "$6" 3)" "<=" 1.10
done

if [ "$RESULTS" != "-" ]; then
  SECTION=$TMP/section.md
  {
    echo "## Idle keep-alive connections"
    echo
    echo "Written by bench/idle.sh on $(date -u '+%Y-%m-%d %H:%M UTC') ($(uname -m), $NCPU cores;"
    echo "load average $LOAD_START at the start, $LOAD_END at the end)."
    echo
    echo "- $N clients that each send GET /hello through the proxy, read the answer and stay connected and idle;"
    echo "  $CONC requests at once while they start; HTTP, then TLS between client and proxy (https: the"
    echo "  clients' default, TLS 1.3; https12: TLS 1.2 clients that take no session tickets)"
    echo "- proxies pinned to $PROXY_CORES cores (cpus $PROXY_CPUS): nginx with $PROXY_CORES workers"
    echo "  ($((N + 2048)) worker connections, shared TLS session cache; started afresh for each scheme);"
    echo "  tundra (one process through all schemes) with $PROXY_CORES event loops,"
    echo "  the Corvid filter on $(sed -n 's/^tundra: requests run on //p' "$TMP/tundra.out" | head -1)"
    echo "- RSS: VmRSS (nginx: master and workers), before the clients (after a warm-up), with every"
    echo "  client idle, and 3 s after they closed; KiB per idle connection = (idle - before) / $N"
    echo
    report
  } >"$SECTION"
  bench_section "$RESULTS" "Idle keep-alive connections" "$SECTION"
  echo
  echo "written to $RESULTS"
fi
