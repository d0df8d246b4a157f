#!/bin/bash
# proxy_tls.sh: Corvid in tundra against nginx as a reverse proxy, both
# talking TLS to their back ends, in one run.
#
# A throw-away certificate authority and server certificate are made in a
# temporary directory (removed at exit).  Three nginx back ends on loopback
# speak TLS and answer /hello (about 100 bytes) and /big (64 KiB).  For each
# path wrk measures, with the same threads, connections and duration,
# plain-HTTP clients against:
#   nginx:  reverse proxy to the three over TLS (round robin, upstream
#           keepalive 64, HTTP/1.1, session reuse, server certificate
#           verified against the CA);
#   corvid: tundra with the Corvid filter routing to the same three over
#           https transports (key database holding the CA, stash file).
# Both proxies are pinned to the same cores.  The back ends log, per
# request, whether it was the first on its connection and whether the TLS
# session was resumed; from that the script counts the full handshakes
# each proxy caused per 1,000 requests (over everything it sent, from its
# cold start).  Prints requests/s, p50/p99 latency, the ratios
# Corvid/nginx and the handshake counts, and writes them to
# bench/RESULTS-tls.md under "HTTPS back ends".
#
# Environment: BUILD_DIR (build directory, default build/; BUILD is read
# when BUILD_DIR is unset), PROXY_CORES (default min(4, nproc - 1)),
# WRK_THREADS (default min(4, cores left)), CONNS (default 64), DURATION
# (seconds per run, default 10), ROUNDS (alternating runs per target, the
# median counts; default 3), RESULTS (output file, default
# bench/RESULTS-tls.md; "-" for none), PROFILE (1: after the measurements,
# record tundra with perf during one more /hello run and print the top
# entries; needs perf and debug-friendly symbols for useful names).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/tls_pki.sh"
CONNS=${CONNS:-64}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
RESULTS=${RESULTS:-$ROOT/bench/RESULTS-tls.md}
NGINX=/usr/sbin/nginx

for v in CONNS DURATION ROUNDS; do
  case "${!v}" in ''|*[!0-9]*) echo "proxy_tls.sh: $v must be a positive integer" >&2; exit 1 ;; esac
  [ "${!v}" -ge 1 ] || { echo "proxy_tls.sh: $v must be a positive integer" >&2; exit 1; }
done
[ "$DURATION" -le 60 ] || { echo "proxy_tls.sh: DURATION is at most 60 s" >&2; exit 1; }

bench_tools
for tool in taskset openssl curl python3; do
  command -v "$tool" >/dev/null || { echo "proxy_tls.sh: $tool is needed" >&2; exit 1; }
done

bench_build "bin/tundra lib/corvid_tundra5.so zsl8/zsl8_32/libzsl8ssl.so bin/zsl-stash" \
  tundra corvid_tundra5 zsl8ssl zsl-stash >/dev/null

bench_core_layout

bench_tmpdir corvid-proxy-tls-bench 700
trap 'exit 130' INT TERM

# ---- throw-away PKI: CA, server certificate for 127.0.0.1/localhost ----
PKI=$TMP/pki
tls_pki "$PKI" || exit 1

# ---- the three TLS back ends ----
# Each logs "<request number on the connection> <r if the session was
# resumed, . if not> <TLS version> <cipher>"; a line starting with 1 is a
# new connection.
bench_big_file
HELLO="Hello from the back end. This answer is about one hundred bytes long, padded to size: ......."
BE_PORTS=()
BE_LOGS=()
for i in 1 2 3; do
  port=$(free_port)
  BE_PORTS+=("$port")
  BE_LOGS+=("$TMP/be$i/logs/hs.log")
  nginx_conf "$TMP/be$i" "$BACKEND_WORKERS" "  log_format hs '\$connection_requests \$ssl_session_reused \$ssl_protocol \$ssl_cipher';
  server {
    listen 127.0.0.1:$port ssl backlog=4096;
    ssl_certificate $PKI/server.pem;
    ssl_certificate_key $PKI/server.key;
    ssl_session_cache shared:SSL$i:10m;
    ssl_session_timeout 1h;
    ssl_session_tickets on;
    access_log $TMP/be$i/logs/hs.log hs buffer=64k flush=1s;
    location = /hello { default_type text/plain; return 200 \"$HELLO\n\"; }
    # From memory, as the plain benchmarks' back ends send it.
    location = /big { root $TMP/www; default_type application/octet-stream; sendfile off; tcp_nopush off; output_buffers 2 64k; }
  }"
  : >"$TMP/be$i/logs/hs.log"
  taskset -c "$BACKEND_CPUS" "$NGINX" -p "$TMP/be$i" -c "$TMP/be$i/nginx.conf" -g 'daemon off;' &
  PIDS+=($!)
done
for p in "${BE_PORTS[@]}"; do wait_port "$p"; done

# ---- nginx as the reverse proxy, TLS upstream ----
bench_nginx_proxy https "      proxy_ssl_session_reuse on;
      proxy_ssl_verify on;
      proxy_ssl_verify_depth 2;
      proxy_ssl_trusted_certificate $PKI/ca.pem;
      proxy_ssl_name localhost;
      proxy_ssl_server_name on;"

# ---- tundra with Corvid over https transports ----
transport() { # port
  cat <<XML
<Transport Hostname="127.0.0.1" Port="$1" Protocol="https">
        <Property Name="Keyring" Value="$PKI/keydb.p12"/>
        <Property Name="Stashfile" Value="$PKI/keydb.sth"/>
      </Transport>
XML
}
cat >"$TMP/plugin-cfg.xml" <<CONF
<?xml version="1.0"?>
<Config RefreshInterval="-1" ASDisableNagle="true" SSLConsolidate="true">
  <Log LogLevel="Error" Name="$TMP/corvid.log"/>
  <Property Name="PluginInstallRoot" Value="$BUILD_DIR"/>
  <Property Name="esiEnable" Value="false"/>
  <VirtualHostGroup Name="hosts"><VirtualHost Name="*:*"/></VirtualHostGroup>
  <UriGroup Name="uris"><Uri Name="/*"/></UriGroup>
  <ServerGroup Name="backends">
    <Server Name="be1">$(transport "${BE_PORTS[0]}")</Server>
    <Server Name="be2">$(transport "${BE_PORTS[1]}")</Server>
    <Server Name="be3">$(transport "${BE_PORTS[2]}")</Server>
  </ServerGroup>
  <Route VirtualHostGroup="hosts" UriGroup="uris" ServerGroup="backends"/>
</Config>
CONF
# The filter talks to the back ends from the worker threads with blocking
# I/O, so there is one worker per client connection.
TUNDRA_THREADS=${TUNDRA_THREADS:-$((CONNS + 8))}
bench_tundra tundra "$TMP/plugin-cfg.xml" --threads "$TUNDRA_THREADS"
TUNDRA_PID=$TPID

declare -A URL
URL[nginx]="http://127.0.0.1:$NPORT"
URL[corvid]="http://127.0.0.1:$TPORT"
TARGETS="nginx corvid"
PATHS="/hello /big"

# ---- handshake accounting on the back ends ----
# Before anything is sent through a proxy the log sizes are marked; after
# it, once the back ends flushed their log buffers, the lines written
# since then are charged to that proxy.
declare -A BEREQ BEFULL BERES BETLS
for t in $TARGETS; do BEREQ[$t]=0; BEFULL[$t]=0; BERES[$t]=0; BETLS[$t]=""; done
MARKS=()
be_mark() {
  MARKS=()
  for f in "${BE_LOGS[@]}"; do MARKS+=("$(stat -c %s "$f")"); done
}
be_charge() { # target
  sleep 1.3
  local i n f r
  for i in 0 1 2; do
    read -r n f r < <(tail -c +"$((MARKS[i] + 1))" "${BE_LOGS[i]}" |
      awk '{n++; if ($1 == 1) { if ($2 == "r") r++; else f++ }} END {printf "%d %d %d\n", n, f, r}')
    BEREQ[$1]=$((BEREQ[$1] + n)); BEFULL[$1]=$((BEFULL[$1] + f)); BERES[$1]=$((BERES[$1] + r))
    # The TLS versions and ciphers the proxy used (both proxies should show the same).
    BETLS[$1]=$( (echo "${BETLS[$1]}" | tr ',' '\n'; tail -c +"$((MARKS[i] + 1))" "${BE_LOGS[i]}" | awk '{print $3 " " $4}') |
      sed 's/^ *//' | { grep . || true; } | sort -u | paste -sd, -)
  done
}

for t in $TARGETS; do
  be_mark
  for p in $PATHS; do
    code=$(curl -s -o "$TMP/check.out" -w '%{http_code}' "${URL[$t]}$p")
    [ "$code" = 200 ] || { echo "proxy_tls.sh: $t$p answered $code" >&2; cat "$TMP/corvid.log" >&2 2>/dev/null; exit 1; }
  done
  be_charge "$t"
  [ "${BEREQ[$t]}" -ge 2 ] || { echo "proxy_tls.sh: $t did not reach the TLS back ends" >&2; exit 1; }
done

echo "proxy cores $PROXY_CPUS ($PROXY_CORES), wrk -t$WRK_THREADS -c$CONNS -d${DURATION}s on cpus $WRK_CPUS," \
     "TLS back ends on cpus $BACKEND_CPUS ($BACKEND_WORKERS workers each), $ROUNDS rounds, machine has $NCPU cores"
# Every run, warm-ups too, is charged to its proxy at the back ends.
BENCH_BEFORE=be_mark
BENCH_AFTER=be_charge
# shellcheck disable=SC2086
for p in $PATHS; do bench_rounds "$p" "$p" $TARGETS; done
BENCH_BEFORE="" BENCH_AFTER=""
kill -0 "$TUNDRA_PID" 2>/dev/null || { echo "proxy_tls.sh: tundra died during the run" >&2; cat "$TMP/tundra.out" >&2; exit 1; }
# PROFILE=1: per request on /hello, the system calls, context switches and
# CPU time of each proxy (perf stat), then where tundra's time goes (perf
# record, self time by library and by function).
per_request_costs() { # name url pids (comma-separated)
  bench_during "$DURATION" "$2" perf stat -x, -e raw_syscalls:sys_enter,context-switches,task-clock -p "$3" \
    -o "$TMP/stat_$1.csv" -- sleep "$DURATION"
  awk -F, -v name="$1" -v secs="$DURATION" -v rps="$DURING_RPS" '
    $3 == "raw_syscalls:sys_enter" { sc = $1 }
    $3 == "context-switches" { cs = $1 }
    $3 == "task-clock" { ms = $1 }
    END { n = rps * secs; if (n > 0) printf "| %s | %.0f | %.2f | %.2f | %.1f |\n", name, rps, sc / n, cs / n, ms * 1000 / n }' \
    "$TMP/stat_$1.csv"
}
if [ "${PROFILE:-0}" = 1 ]; then
  if command -v perf >/dev/null 2>&1; then
    echo "| proxy on /hello | requests/s | system calls per request | context switches per request | CPU us per request |"
    echo "|---|---:|---:|---:|---:|"
    per_request_costs nginx "${URL[nginx]}/hello" "$(pgrep -P "$NGINX_PROXY_PID" | paste -sd,)"
    per_request_costs corvid "${URL[corvid]}/hello" "$TUNDRA_PID"
    echo
    bench_during "$DURATION" "${URL[corvid]}/hello" \
      perf record -q -F 999 -g -p "$TUNDRA_PID" -o "$TMP/perf.data" -- sleep "$DURATION"
    echo "perf: tundra on /hello ($DURING_RPS requests/s while recorded)"
    bench_perf_top "$TMP/perf.data" 30
    echo
  else
    echo "proxy_tls.sh: PROFILE=1 needs perf" >&2
  fi
fi
CORVID_ERRORS=$(grep -c "ERROR" "$TMP/corvid.log" 2>/dev/null || true)

report() {
  echo "| path | proxy | requests/s | p50 ms | p99 ms | non-2xx | socket errors |"
  echo "|---|---|---:|---:|---:|---:|---:|"
  for p in $PATHS; do
    for t in $TARGETS; do
      printf "| %s | %s | %.0f | %.3f | %.3f | %s | %s |\n" "$p" "$t" "${RPS[$t$p]}" "${P50[$t$p]}" "${P99[$t$p]}" \
        "${BAD[$t$p]}" "${ERRS[$t$p]}"
    done
  done
  echo
  echo "| path | Corvid/nginx requests/s | Corvid/nginx p50 | Corvid/nginx p99 |"
  echo "|---|---:|---:|---:|"
  for p in $PATHS; do
    awk -v p="$p" -v c="${RPS[corvid$p]}" -v n="${RPS[nginx$p]}" -v c5="${P50[corvid$p]}" -v n5="${P50[nginx$p]}" \
        -v c9="${P99[corvid$p]}" -v n9="${P99[nginx$p]}" 'BEGIN {
      printf "| %s | %.2f | %.2f | %.2f |\n", p, (n > 0 ? c / n : 0), (n5 > 0 ? c5 / n5 : 0), (n9 > 0 ? c9 / n9 : 0) }'
  done
  echo
  echo "| proxy | requests at the back ends | new TLS connections | full handshakes | resumed | full handshakes per 1,000 requests |"
  echo "|---|---:|---:|---:|---:|---:|"
  for t in $TARGETS; do
    awk -v t="$t" -v n="${BEREQ[$t]}" -v f="${BEFULL[$t]}" -v r="${BERES[$t]}" 'BEGIN {
      printf "| %s | %d | %d | %d | %d | %.3f |\n", t, n, f + r, f, r, (n > 0 ? f * 1000 / n : 0) }'
  done
  echo
  for t in $TARGETS; do echo "TLS version and cipher of $t's requests: ${BETLS[$t]}"; done
  bench_spread_report
}
echo
report
echo
# Over TLS back ends the plain-HTTP targets hold within 10%.
for p in $PATHS; do bench_target_pair "$p" corvid nginx 0.90 1.375 "$p Corvid/nginx"; done
[ "$CORVID_ERRORS" = 0 ] || echo "note: the Corvid log has $CORVID_ERRORS ERROR lines"
if [ "$RESULTS" != "-" ]; then
  {
    echo "## HTTPS back ends"
    echo
    bench_written
    echo
    echo "- clients speak plain HTTP to the proxy; the proxy speaks TLS (throw-away CA, P-256 server"
    echo "  certificate, verified by both proxies) to three nginx back ends"
    echo "- proxies under test pinned to $PROXY_CORES cores (cpus $PROXY_CPUS): nginx with $PROXY_CORES workers"
    echo "  (upstream keepalive 64, HTTP/1.1, proxy_ssl_session_reuse on, proxy_ssl_verify on);"
    echo "  tundra with $PROXY_CORES event loops running the Corvid filter on $(sed -n 's/^tundra: requests run on //p' "$TMP/tundra.out" | head -1)"
    echo "  ($TUNDRA_THREADS worker threads when on worker threads; TUNDRA_EXEC=threads chooses them)"
    echo "  (https transports, key database with the CA, stash file, SSLConsolidate)"
    echo "- wrk: $WRK_THREADS threads, $CONNS connections, ${DURATION} s per run on cpus $WRK_CPUS; median of $ROUNDS rounds"
    echo "- back ends: three nginx on cpus $BACKEND_CPUS, $BACKEND_WORKERS workers each; /hello about 100 bytes, /big 64 KiB"
    echo "- handshakes: counted on the back ends over every request each proxy sent (checks, warm-ups and"
    echo "  measured runs, from the proxy's cold start); a full handshake is a new connection whose TLS"
    echo "  session was not resumed"
    echo
    report
  } >"$RESULTS"
  echo
  echo "written to $RESULTS"
fi
