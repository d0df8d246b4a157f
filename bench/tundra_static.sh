#!/bin/bash
# tundra_static.sh: requests per second of tundra and of nginx serving the
# same small static file from the same document root, on the same cores,
# measured by wrk with the same threads, connections and duration.
# tundra runs with the echo test filter, which declines every request, so
# the host serves the file itself.  Prints both figures and their ratio.
#
# Environment: BUILD_DIR (build directory, default build/; BUILD is read
# when it is unset), CORES (server
# cores, default 2), WRK_THREADS (default 2), CONNS (default 64),
# DURATION (seconds per run, default 10), ROUNDS (alternating runs of each
# server, the median counts; default 3), FILE_BYTES (default 612).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
CORES=${CORES:-2}
WRK_THREADS=${WRK_THREADS:-2}
CONNS=${CONNS:-64}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
FILE_BYTES=${FILE_BYTES:-612}
NGINX=/usr/sbin/nginx

bench_tools

bench_build "bin/tundra lib/tundra_test_filter.so" tundra tundra_test_filter >/dev/null

NCPU=$(nproc)
if [ $((CORES + WRK_THREADS)) -gt "$NCPU" ]; then
  echo "need $((CORES + WRK_THREADS)) cores, have $NCPU" >&2
  exit 1
fi
SERVER_CPUS="0-$((CORES - 1))"
WRK_CPUS="$CORES-$((CORES + WRK_THREADS - 1))"

bench_tmpdir tundra-bench 755

mkdir -p "$TMP/root"
chmod 755 "$TMP" "$TMP/root"
head -c "$FILE_BYTES" /dev/zero | tr '\0' 'x' >"$TMP/root/index.html"
chmod 644 "$TMP/root/index.html"

# nginx: as many workers as cores, no access log, keep-alive unlimited in
# practice (as tundra), sendfile on.
NPORT=$(free_port)
nginx_conf "$TMP/nginx" "$CORES" "  server {
    listen 127.0.0.1:$NPORT;
    root $TMP/root;
  }"
taskset -c "$SERVER_CPUS" "$NGINX" -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" -g 'daemon off;' &
PIDS+=($!)
wait_port "$NPORT"

taskset -c "$SERVER_CPUS" "$BUILD_DIR/bin/tundra" --listen 127.0.0.1:0 --port-file "$TMP/tundra.port" \
  --filter "$BUILD_DIR/lib/tundra_test_filter.so" --docroot "$TMP/root" >"$TMP/tundra.out" 2>&1 &
PIDS+=($!)
wait_file "$TMP/tundra.port" "$TMP/tundra.out" || exit 1
TPORT=$(awk -F: '{print $NF}' "$TMP/tundra.port")
wait_port "$TPORT"

echo "static file of $FILE_BYTES bytes; servers on cpus $SERVER_CPUS, wrk -t$WRK_THREADS -c$CONNS -d${DURATION}s on cpus $WRK_CPUS"
declare -A URL
URL[nginx]="http://127.0.0.1:$NPORT"
URL[tundra]="http://127.0.0.1:$TPORT"
bench_rounds "" /index.html nginx tundra
echo "nginx:  ${RPS[nginx]} requests/s (median of${ROUND_RPS[nginx]})"
echo "tundra: ${RPS[tundra]} requests/s (median of${ROUND_RPS[tundra]})"
awk -v t="${RPS[tundra]}" -v n="${RPS[nginx]}" 'BEGIN { if (n > 0) printf "ratio tundra/nginx: %.2f\n", t / n }'
