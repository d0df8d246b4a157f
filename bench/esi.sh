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
# Environment: BUILD_DIR (or BUILD; build directory, default build/), PROXY_CORES
# (default min(4, nproc - 1)), WRK_THREADS (default min(4, cores left)),
# CONNS (default 64), DURATION (seconds per run, default 10), ROUNDS
# (default 3), RESULTS (output file, default bench/RESULTS-esi.md; "-" for
# none), TUNDRA_THREADS (default 8 per proxy core).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
CONNS=${CONNS:-64}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
RESULTS=${RESULTS:-$ROOT/bench/RESULTS-esi.md}
NGINX=/usr/sbin/nginx
VARNISHD=/usr/sbin/varnishd

# nginx, Varnish and wrk from Debian's archive, when missing (idempotent).
if [ ! -x "$NGINX" ] || [ ! -x "$VARNISHD" ] || ! command -v wrk >/dev/null 2>&1; then
  bench_install nginx varnish wrk
fi
command -v taskset >/dev/null || { echo "esi.sh: taskset (util-linux) is needed" >&2; exit 1; }

bench_build "bin/tundra lib/corvid_tundra5.so" tundra corvid_tundra5 >/dev/null

# Cores: the proxy under test first, then wrk, then the back end.
bench_core_layout
[ "$BACKEND_CORES" -gt 4 ] && BACKEND_CORES=4

bench_tmpdir corvid-esi-bench 755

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
# The back end sends without TCP_CORK, as it always has here.
nginx_conf "$TMP/be" "$BACKEND_CORES" "  default_type text/html;
  etag off;
  server {
    listen 127.0.0.1:$BEPORT backlog=4096;
    tcp_nopush off;
    root $TMP/www;
    location = /page { add_header Surrogate-Control 'content=\"ESI/1.0\"'; add_header Cache-Control 'no-store'; }
    location = /whole { add_header Surrogate-Control 'content=\"ESI/1.0\", cacheid=\"URL\", max-age=3600'; }
    location /frag/ { add_header Surrogate-Control 'cacheid=\"URL\", max-age=3600'; }
    location = /hello { default_type text/plain; return 200 \"$HELLO\\n\"; }
  }"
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
corvid_cfg "$TMP/corvid.xml" "$TMP/corvid.log" true "" "$BEPORT"
bench_tundra corvid "$TMP/corvid.xml" --threads "$TUNDRA_THREADS"
CPORT=$TPORT
corvid_cfg "$TMP/noesi.xml" "$TMP/noesi.log" false "" "$BEPORT"
bench_tundra noesi "$TMP/noesi.xml" --threads "$TUNDRA_THREADS"
NPORT=$TPORT

# The two proxies must assemble the same page.
for p in /page /whole; do
  expect=$(curl -s "http://127.0.0.1:$VPORT$p")
  got=$(curl -s "http://127.0.0.1:$CPORT$p")
  [ "$expect" = "$got" ] || { echo "esi.sh: Corvid and Varnish assemble $p differently" >&2; exit 1; }
  case "$got" in *"<esi:"*) echo "esi.sh: $p was not assembled" >&2; exit 1 ;; esac
done
PAGE_BYTES=$(curl -s "http://127.0.0.1:$CPORT/page" | wc -c)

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

echo "proxy cores $PROXY_CPUS ($PROXY_CORES), wrk -t$WRK_THREADS -c$CONNS -d${DURATION}s on cpus $WRK_CPUS," \
     "back end on cpus $BACKEND_CPUS, $ROUNDS rounds, machine has $NCPU cores, page $PAGE_BYTES bytes"
declare -A CRATIO
CRATIO[a]=corvid/varnish; CRATIO[b]=corvid/varnish; CRATIO[c]=corvid/noesi
for c in $CASES; do
  # shellcheck disable=SC2086
  BENCH_RATIOS=${CRATIO[$c]} bench_rounds "$c" "${CPATH[$c]}" ${CTARGETS[$c]}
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
  bench_spread_report
}
echo
report
echo
for c in a b; do bench_target_pair "$c" corvid varnish 1.0 1.0 "($c) ${CPATH[$c]} Corvid/Varnish"; done
bench_target_pair c corvid noesi 0.97 - "(c) /hello ESI enabled/disabled" 3
if [ "$RESULTS" != "-" ]; then
  {
    echo "# ESI benchmark"
    echo
    bench_written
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
