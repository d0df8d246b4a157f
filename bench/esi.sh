#!/bin/bash
# esi.sh: the ESI processor of Corvid in tundra against Varnish with ESI on,
# in one run, in front of the same nginx back end.
#   (a) /page: an ESI page of about 2 KiB with three cached fragments; the
#       page itself is fetched from the back end for every request;
#   (b) /whole: the same page, cached whole;
#   (c) /hello (about 100 bytes, no Surrogate-Control): the plain proxy
#       path, Corvid with ESI enabled against Corvid with ESI disabled.
# Both proxies are pinned to the same cores and measured with the same wrk
# load, alternating, the median of ROUNDS runs counting.  Prints
# requests/s and p50/p99 latency of each and the ratios, and writes them
# to bench/RESULTS-esi.md.
#
# Environment: BUILD (build directory, default build/), PROXY_CORES
# (default min(4, nproc - 1)), WRK_THREADS (default min(4, cores left)),
# CONNS (default 64), DURATION (seconds per run, default 10), ROUNDS
# (default 3), RESULTS (output file, default bench/RESULTS-esi.md; "-" for
# none), TUNDRA_THREADS (default 8 per proxy core).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
CONNS=${CONNS:-64}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
RESULTS=${RESULTS:-$ROOT/bench/RESULTS-esi.md}
NGINX=/usr/sbin/nginx
VARNISHD=/usr/sbin/varnishd

# nginx, Varnish and wrk from Debian's archive, when missing (idempotent).
if [ ! -x "$NGINX" ] || [ ! -x "$VARNISHD" ] || ! command -v wrk >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx varnish wrk >/dev/null
fi
command -v taskset >/dev/null || { echo "esi.sh: taskset (util-linux) is needed" >&2; exit 1; }

if [ ! -x "$BUILD/bin/tundra" ] || [ ! -f "$BUILD/lib/corvid_tundra5.so" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCORVID_SANITIZE=none >/dev/null
  cmake --build "$BUILD" --target tundra corvid_tundra5 >/dev/null
fi

# Cores: the proxy under test first, then wrk, then the back end.
NCPU=$(nproc)
DEFAULT_PROXY=$((NCPU - 1))
[ "$DEFAULT_PROXY" -gt 4 ] && DEFAULT_PROXY=4
[ "$DEFAULT_PROXY" -lt 1 ] && DEFAULT_PROXY=1
PROXY_CORES=${PROXY_CORES:-$DEFAULT_PROXY}
LEFT=$((NCPU - PROXY_CORES))
[ "$LEFT" -lt 1 ] && LEFT=1
DEFAULT_WRK=$LEFT
[ "$DEFAULT_WRK" -gt 4 ] && DEFAULT_WRK=4
WRK_THREADS=${WRK_THREADS:-$DEFAULT_WRK}
PROXY_CPUS="0-$((PROXY_CORES - 1))"
if [ "$NCPU" -gt "$PROXY_CORES" ]; then
  WRK_LAST=$((PROXY_CORES + WRK_THREADS - 1))
  [ "$WRK_LAST" -ge "$NCPU" ] && WRK_LAST=$((NCPU - 1))
  WRK_CPUS="$PROXY_CORES-$WRK_LAST"
  if [ $((WRK_LAST + 1)) -lt "$NCPU" ]; then
    BACKEND_CPUS="$((WRK_LAST + 1))-$((NCPU - 1))"
    BACKEND_CORES=$((NCPU - WRK_LAST - 1))
  else
    BACKEND_CPUS=$WRK_CPUS
    BACKEND_CORES=1
  fi
else
  WRK_CPUS=$PROXY_CPUS
  BACKEND_CPUS=$PROXY_CPUS
  BACKEND_CORES=1
fi
[ "$BACKEND_CORES" -gt 4 ] && BACKEND_CORES=4

TMP=$(mktemp -d /tmp/corvid-esi-bench.XXXXXX)
chmod 755 "$TMP"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
wait_port() { # port
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "esi.sh: nothing listens on port $1" >&2
  return 1
}

# The pages: an 800-byte page with three includes of 400-byte fragments.
mkdir -p "$TMP/www/frag"
chmod -R 755 "$TMP/www"
pad() { head -c "$1" /dev/zero | tr '\0' "$2"; }
{
  echo "<html><head><title>ESI page</title></head><body>"
  echo "<div id=\"a\"><esi:include src=\"/frag/1\"/></div>"
  pad 250 p; echo
  echo "<div id=\"b\"><esi:include src=\"/frag/2\"/></div>"
  pad 250 q; echo
  echo "<div id=\"c\"><esi:include src=\"/frag/3\"/></div>"
  pad 100 r; echo
  echo "</body></html>"
} >"$TMP/www/page"
cp "$TMP/www/page" "$TMP/www/whole"
for i in 1 2 3; do { echo "<p>fragment $i</p>"; pad 380 "$i"; echo; } >"$TMP/www/frag/$i"; done
HELLO="Hello from the back end. This answer is about one hundred bytes long, padded to size: ......."
chmod 644 "$TMP"/www/page "$TMP"/www/whole "$TMP"/www/frag/*

BEPORT=$(free_port)
mkdir -p "$TMP/be/logs"
cat >"$TMP/be/nginx.conf" <<CONF
worker_processes $BACKEND_CORES;
pid $TMP/be/nginx.pid;
error_log $TMP/be/logs/error.log warn;
user root;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  keepalive_timeout 65;
  default_type text/html;
  etag off;
  client_body_temp_path $TMP/be/body;
  proxy_temp_path $TMP/be/proxy;
  fastcgi_temp_path $TMP/be/fastcgi;
  uwsgi_temp_path $TMP/be/uwsgi;
  scgi_temp_path $TMP/be/scgi;
  server {
    listen 127.0.0.1:$BEPORT backlog=4096;
    root $TMP/www;
    location = /page { add_header Surrogate-Control 'content="ESI/1.0"'; add_header Cache-Control 'no-store'; }
    location = /whole { add_header Surrogate-Control 'content="ESI/1.0", cacheid="URL", max-age=3600'; }
    location /frag/ { add_header Surrogate-Control 'cacheid="URL", max-age=3600'; }
    location = /hello { default_type text/plain; return 200 "$HELLO\n"; }
  }
}
CONF
taskset -c "$BACKEND_CPUS" "$NGINX" -p "$TMP/be" -c "$TMP/be/nginx.conf" -g 'daemon off;' &
PIDS+=($!)
wait_port "$BEPORT"

# Varnish: ESI on for the two pages, /page and /hello passed to the back
# end every time (as Corvid does with them), /whole and the fragments cached
# for an hour.
VPORT=$(free_port)
cat >"$TMP/esi.vcl" <<VCL
vcl 4.1;
backend be { .host = "127.0.0.1"; .port = "$BEPORT"; }
sub vcl_recv {
  if (req.url == "/page" || req.url == "/hello") { return (pass); }
}
sub vcl_backend_response {
  if (bereq.url == "/page" || bereq.url == "/whole") { set beresp.do_esi = true; }
  if (bereq.url == "/whole" || bereq.url ~ "^/frag/") { set beresp.ttl = 1h; }
}
VCL
taskset -c "$PROXY_CPUS" "$VARNISHD" -F -a "127.0.0.1:$VPORT" -f "$TMP/esi.vcl" -n "$TMP/varnish" \
  -s malloc,256m -p thread_pools="$PROXY_CORES" >"$TMP/varnish.out" 2>&1 &
PIDS+=($!)
wait_port "$VPORT"

# Two tundras with Corvid (ESI enabled, ESI disabled), started one after the
# other on the same cores; only one runs a load at a time.
TUNDRA_THREADS=${TUNDRA_THREADS:-$((PROXY_CORES * 8))}
start_tundra() { # name esiEnable
  cat >"$TMP/$1.xml" <<CONF
<?xml version="1.0"?>
<Config RefreshInterval="-1" ASDisableNagle="true">
  <Log LogLevel="Error" Name="$TMP/$1.log"/>
  <Property Name="esiEnable" Value="$2"/>
  <VirtualHostGroup Name="hosts"><VirtualHost Name="*:*"/></VirtualHostGroup>
  <UriGroup Name="uris"><Uri Name="/*"/></UriGroup>
  <ServerGroup Name="backends">
    <Server Name="be1"><Transport Hostname="127.0.0.1" Port="$BEPORT" Protocol="http"/></Server>
  </ServerGroup>
  <Route VirtualHostGroup="hosts" UriGroup="uris" ServerGroup="backends"/>
</Config>
CONF
  CAS_PLUGIN_CONFIG_FILE=$TMP/$1.xml taskset -c "$PROXY_CPUS" "$BUILD/bin/tundra" \
    --listen 127.0.0.1:0 --port-file "$TMP/$1.port" --filter "$BUILD/lib/corvid_tundra5.so" \
    --threads "$TUNDRA_THREADS" --io-threads "$PROXY_CORES" >"$TMP/$1.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 200); do [ -s "$TMP/$1.port" ] && break; sleep 0.05; done
  [ -s "$TMP/$1.port" ] || { cat "$TMP/$1.out" >&2; exit 1; }
  awk -F: '{print $NF}' "$TMP/$1.port"
}
CPORT=$(start_tundra corvid true)
wait_port "$CPORT"
NPORT=$(start_tundra noesi false)
wait_port "$NPORT"

# The two proxies must assemble the same page.
for p in /page /whole; do
  expect=$(curl -s "http://127.0.0.1:$VPORT$p")
  got=$(curl -s "http://127.0.0.1:$CPORT$p")
  [ "$expect" = "$got" ] || { echo "esi.sh: Corvid and Varnish assemble $p differently" >&2; exit 1; }
  case "$got" in *"<esi:"*) echo "esi.sh: $p was not assembled" >&2; exit 1 ;; esac
done
PAGE_BYTES=$(curl -s "http://127.0.0.1:$CPORT/page" | wc -c)

wrk_run() { # url seconds
  taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$2s" --latency "$1" | awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000;
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0;
      if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000;
      return v + 0;
    }
    /^Requests\/sec:/ { rps = $2 }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    /Non-2xx or 3xx responses:/ { bad = $NF }
    END { printf "%s %s %s %s\n", rps, p50, p99, (bad == "" ? 0 : bad) }'
}
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

declare -A URL
URL[varnish]="http://127.0.0.1:$VPORT"
URL[corvid]="http://127.0.0.1:$CPORT"
URL[noesi]="http://127.0.0.1:$NPORT"
# case -> "path targets"
CASES="a b c"
declare -A CPATH CTARGETS
CPATH[a]=/page; CTARGETS[a]="varnish corvid"
CPATH[b]=/whole; CTARGETS[b]="varnish corvid"
CPATH[c]=/hello; CTARGETS[c]="noesi corvid varnish"

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
echo "proxy cores $PROXY_CPUS ($PROXY_CORES), wrk -t$WRK_THREADS -c$CONNS -d${DURATION}s on cpus $WRK_CPUS," \
     "back end on cpus $BACKEND_CPUS, $ROUNDS rounds, machine has $NCPU cores, page $PAGE_BYTES bytes"
declare -A RPS P50 P99 BAD
for c in $CASES; do
  p=${CPATH[$c]}
  for t in ${CTARGETS[$c]}; do wrk_run "${URL[$t]}$p" 2 >/dev/null; done
  declare -A all50 all99 allrps
  for t in ${CTARGETS[$c]}; do allrps[$t]=""; all50[$t]=""; all99[$t]=""; BAD[$t$c]=0; done
  for _ in $(seq 1 "$ROUNDS"); do
    for t in ${CTARGETS[$c]}; do
      read -r rps p50 p99 bad < <(wrk_run "${URL[$t]}$p" "$DURATION")
      allrps[$t]="${allrps[$t]} $rps"
      all50[$t]="${all50[$t]} $p50"
      all99[$t]="${all99[$t]} $p99"
      BAD[$t$c]=$((BAD[$t$c] + bad))
    done
  done
  for t in ${CTARGETS[$c]}; do
    RPS[$t$c]=$(echo "${allrps[$t]}" | median)
    P50[$t$c]=$(echo "${all50[$t]}" | median)
    P99[$t$c]=$(echo "${all99[$t]}" | median)
  done
  unset all50 all99 allrps
done

report() {
  echo "| case | path | target | requests/s | p50 ms | p99 ms | non-2xx |"
  echo "|---|---|---|---:|---:|---:|---:|"
  for c in $CASES; do
    for t in ${CTARGETS[$c]}; do
      printf "| %s | %s | %s | %.0f | %.3f | %.3f | %s |\n" "$c" "${CPATH[$c]}" "$t" "${RPS[$t$c]}" "${P50[$t$c]}" \
        "${P99[$t$c]}" "${BAD[$t$c]}"
    done
  done
  echo
  echo "| case | ratio | requests/s | p99 |"
  echo "|---|---|---:|---:|"
  for c in a b; do
    awk -v c="$c" -v x="${RPS[corvid$c]}" -v y="${RPS[varnish$c]}" -v xl="${P99[corvid$c]}" -v yl="${P99[varnish$c]}" \
      'BEGIN { printf "| %s | Corvid/Varnish | %.2f | %.2f |\n", c, (y > 0 ? x / y : 0), (yl > 0 ? xl / yl : 0) }'
  done
  awk -v x="${RPS[corvidc]}" -v y="${RPS[noesic]}" -v xl="${P99[corvidc]}" -v yl="${P99[noesic]}" \
    'BEGIN { printf "| c | ESI enabled/ESI disabled | %.3f | %.2f |\n", (y > 0 ? x / y : 0), (yl > 0 ? xl / yl : 0) }'
}
echo
report
if [ "$RESULTS" != "-" ]; then
  {
    echo "# ESI benchmark"
    echo
    echo "Written by bench/esi.sh on $(date -u '+%Y-%m-%d %H:%M UTC') ($(uname -m), $NCPU cores;"
    echo "load average $LOAD_START at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end)."
    echo
    echo "- proxies under test pinned to $PROXY_CORES cores (cpus $PROXY_CPUS), run one at a time: Varnish"
    echo "  ($("$VARNISHD" -V 2>&1 | head -1 | sed 's/^varnishd //'), ESI on, $PROXY_CORES thread pools, malloc storage);"
    echo "  tundra with $PROXY_CORES event loops and $TUNDRA_THREADS worker threads running the Corvid filter"
    echo "- wrk: $WRK_THREADS threads, $CONNS connections, ${DURATION} s per run on cpus $WRK_CPUS; median of $ROUNDS rounds"
    echo "- back end: nginx on cpus $BACKEND_CPUS; the page assembles to $PAGE_BYTES bytes from an 800-byte page"
    echo "  and three 400-byte fragments"
    echo "- (a) /page: fetched from the back end every time (Varnish: pass), fragments from the cache;"
    echo "  (b) /whole: page and fragments from the cache; (c) /hello: about 100 bytes without Surrogate-Control,"
    echo "  Corvid with ESI enabled (corvid) and disabled (noesi), and Varnish passing it to the back end"
    echo
    report
  } >"$RESULTS"
  echo
  echo "written to $RESULTS"
fi
