#!/bin/bash
# proxy_tls_instr.sh: what a pooled TLS request to a back end costs beyond
# a plain one, for tundra + Corvid and for nginx as a reverse proxy.  One
# nginx back end speaks plain HTTP, one TLS (throw-away CA, P-256
# certificate, verified by both proxies); both answer /hello (about 100
# bytes).  Each proxy runs four times: under valgrind's callgrind with the
# plain and with the TLS back end (after a warm-up the counters are
# zeroed, N keep-alive requests go over one client connection, the
# counters are dumped: user-space instructions per request summed over
# every thread), and natively with each back end, the system calls per
# request counted by name with perf stat over the same client loop.
# Neither figure depends on how busy the machine is.
#
# nginx runs one process (master_process off), upstream keep-alive,
# HTTP/1.1, proxy_ssl_session_reuse on, the certificate verified; tundra
# one event loop and the filter's own defaults.
#
# Environment: BUILD_DIR (default build/), REQUESTS (default 2000), WARMUP
# (default 200), KEEP (a directory to keep the callgrind dumps in, for
# callgrind_annotate; default none), URI (/hello, or /big: 64 KiB),
# TRACE (1: also print the system
# calls of three requests through each, with strace), PROXIES (default "corvid nginx"),
# RESULTS (output file, default none: "-").
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/tls_pki.sh"
REQUESTS=${REQUESTS:-2000}
WARMUP=${WARMUP:-200}
KEEP=${KEEP:-}
PROXIES=${PROXIES:-corvid nginx}
URI=${URI:-/hello}
case "$URI" in /hello|/big) ;; *) echo "proxy_tls_instr.sh: URI is /hello or /big" >&2; exit 1 ;; esac
RESULTS=${RESULTS:--}
NGINX=/usr/sbin/nginx
if [ ! -x "$NGINX" ] || ! command -v callgrind_control >/dev/null 2>&1; then
  bench_install nginx valgrind
fi
for tool in openssl python3 perf; do
  command -v "$tool" >/dev/null || { echo "proxy_tls_instr.sh: $tool is needed" >&2; exit 1; }
done
bench_build "bin/tundra lib/corvid_tundra5.so zsl8/zsl8_32/libzsl8ssl.so bin/zsl-stash" \
  tundra corvid_tundra5 zsl8ssl zsl-stash >/dev/null
bench_tmpdir corvid-tls-instr 755
PKI=$TMP/pki
tls_pki "$PKI" || exit 1

# N keep-alive GETs of URI on one connection; fails on anything but 200.
client() { bench_keepalive_client "$1" "$2" "$URI"; }

# ---- the two back ends: plain and TLS; the TLS one logs protocol and cipher ----
HELLO="Hello from the back end. This answer is about one hundred bytes long, padded to size: ......."
bench_random_file big 65536
# /big from memory, as bench_backend serves it.
BIG="location = /big { root $TMP/www; default_type application/octet-stream; sendfile off; tcp_nopush off; output_buffers 2 64k; }"
PLAIN_PORT=$(free_port)
TLS_PORT=$(free_port)
nginx_conf "$TMP/be" 1 "  log_format tls '\$ssl_protocol \$ssl_cipher';
  server {
    listen 127.0.0.1:$PLAIN_PORT;
    location = /hello { default_type text/plain; return 200 \"$HELLO\n\"; }
    $BIG
  }
  server {
    listen 127.0.0.1:$TLS_PORT ssl;
    ssl_certificate $PKI/server.pem;
    ssl_certificate_key $PKI/server.key;
    ssl_session_cache shared:SSL:10m;
    access_log $TMP/be/logs/tls.log tls;
    location = /hello { default_type text/plain; return 200 \"$HELLO\n\"; }
    $BIG
  }"
"$NGINX" -p "$TMP/be" -c "$TMP/be/nginx.conf" -g 'daemon off;' &
PIDS+=($!)
wait_port "$PLAIN_PORT" 600
wait_port "$TLS_PORT" 600

# start_proxy NAME UPSTREAM WRAP...: starts the proxy (under the command
# WRAP when given); sets PPID_ (the process to measure) and PPORT.
start_proxy() {
  local name=$1 up=$2
  shift 2
  local tag="$name-$up-$RUN"
  if [ "$name" = corvid ]; then
    local transport
    if [ "$up" = https ]; then
      transport="<Transport Hostname=\"127.0.0.1\" Port=\"$TLS_PORT\" Protocol=\"https\">
        <Property Name=\"Keyring\" Value=\"$PKI/keydb.p12\"/>
        <Property Name=\"Stashfile\" Value=\"$PKI/keydb.sth\"/>
      </Transport>"
    else
      transport="<Transport Hostname=\"127.0.0.1\" Port=\"$PLAIN_PORT\" Protocol=\"http\"/>"
    fi
    cat >"$TMP/cfg-$tag.xml" <<CONF
<?xml version="1.0"?>
<Config RefreshInterval="-1" ASDisableNagle="true">
  <Log LogLevel="Error" Name="$TMP/corvid-$tag.log"/>
  <Property Name="PluginInstallRoot" Value="$BUILD_DIR"/>
  <Property Name="esiEnable" Value="false"/>
  <VirtualHostGroup Name="hosts"><VirtualHost Name="*:*"/></VirtualHostGroup>
  <UriGroup Name="uris"><Uri Name="/*"/></UriGroup>
  <ServerGroup Name="backends"><Server Name="be1">$transport</Server></ServerGroup>
  <Route VirtualHostGroup="hosts" UriGroup="uris" ServerGroup="backends"/>
</Config>
CONF
    CAS_PLUGIN_CONFIG_FILE=$TMP/cfg-$tag.xml "$@" "$BUILD_DIR/bin/tundra" --listen 127.0.0.1:0 \
      --port-file "$TMP/tundra-$tag.port" --filter "$BUILD_DIR/lib/corvid_tundra5.so" \
      --threads 8 --io-threads 1 >"$TMP/out-$tag" 2>&1 &
    PPID_=$!
    PIDS+=($PPID_)
    wait_file "$TMP/tundra-$tag.port" "$TMP/out-$tag" 600 || exit 1
    PPORT=$(awk -F: '{print $NF}' "$TMP/tundra-$tag.port")
  else
    PPORT=$(free_port)
    local pass="http://127.0.0.1:$PLAIN_PORT" tls=""
    if [ "$up" = https ]; then
      pass="https://backend"
      tls="proxy_ssl_session_reuse on;
      proxy_ssl_verify on;
      proxy_ssl_verify_depth 2;
      proxy_ssl_trusted_certificate $PKI/ca.pem;
      proxy_ssl_name localhost;
      proxy_ssl_server_name on;"
    else
      pass="http://backend"
    fi
    local port=$PLAIN_PORT
    [ "$up" = https ] && port=$TLS_PORT
    nginx_conf "$TMP/proxy-$tag" 1 "  upstream backend {
    server 127.0.0.1:$port;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$PPORT;
    location / {
      proxy_pass $pass;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffering on;
      $tls
    }
  }" 1024 "master_process off;"
    "$@" "$NGINX" -p "$TMP/proxy-$tag" -c "$TMP/proxy-$tag/nginx.conf" -g 'daemon off;' \
      >"$TMP/out-$tag" 2>&1 &
    PPID_=$!
    PIDS+=($PPID_)
  fi
  wait_port "$PPORT" 600
}

stop_proxy() {
  kill "$PPID_" 2>/dev/null || true
  wait "$PPID_" 2>/dev/null || true
}

declare -A IPR SCR SCBY
RUN=0
for name in $PROXIES; do
  for up in http https; do
    # Instructions under callgrind.
    RUN=$((RUN + 1))
    out="$TMP/callgrind.$name-$up"
    start_proxy "$name" "$up" valgrind --tool=callgrind --callgrind-out-file="$out.%p"
    client "$PPORT" "$WARMUP"
    callgrind_control -z "$PPID_" >/dev/null 2>&1
    client "$PPORT" "$REQUESTS"
    callgrind_control -d "$PPID_" >/dev/null 2>&1
    total=0
    for f in "$out.$PPID_"*; do
      [ -e "$f" ] || continue
      n=$(awk '/^summary:/ {print $2}' "$f")
      total=$((total + ${n:-0}))
    done
    [ "$total" -gt 0 ] || { echo "proxy_tls_instr.sh: no callgrind dump for $name $up" >&2; exit 1; }
    IPR[$name$up]=$((total / REQUESTS))
    if [ -n "$KEEP" ]; then
      mkdir -p "$KEEP"
      rm -f "$KEEP/callgrind.$name-$up".*
      for f in "$out.$PPID_"*; do [ -e "$f" ] && cp "$f" "$KEEP/callgrind.$name-$up.${f##*.}"; done
    fi
    stop_proxy
    # System calls, natively.
    RUN=$((RUN + 1))
    start_proxy "$name" "$up"
    client "$PPORT" "$WARMUP"
    perf stat -x, -e 'syscalls:sys_enter_*' -p "$PPID_" -o "$TMP/sc-$name-$up.csv" &
    PERF=$!
    sleep 1
    client "$PPORT" "$REQUESTS"
    kill -INT "$PERF" 2>/dev/null || true
    wait "$PERF" 2>/dev/null || true
    SCR[$name$up]=$(awk -F, -v n="$REQUESTS" '$3 ~ /^syscalls:sys_enter_/ { t += $1 } END { printf "%.2f", t / n }' \
      "$TMP/sc-$name-$up.csv")
    SCBY[$name$up]=$(awk -F, -v n="$REQUESTS" '$3 ~ /^syscalls:sys_enter_/ && $1 / n >= 0.005 {
        sub("syscalls:sys_enter_", "", $3); printf "%s %.2f, ", $3, $1 / n }' "$TMP/sc-$name-$up.csv" |
      sed 's/, $//')
    if [ "${TRACE:-0}" = 1 ] && command -v strace >/dev/null; then
      strace -f -qq -e trace='!futex' -p "$PPID_" -o "$TMP/strace-$name-$up" &
      ST=$!
      sleep 1
      client "$PPORT" 3
      sleep 0.5
      kill -INT "$ST" 2>/dev/null || true
      wait "$ST" 2>/dev/null || true
      echo "system calls of $name with the $up back end over three requests:"
      sed -E "s/^[0-9]+ +//; s/\"[^\"]*\"(\.\.\.)?/\"...\"/g" "$TMP/strace-$name-$up" | cut -c1-150
      echo
    fi
    stop_proxy
  done
done
TLSVER=$(sort "$TMP/be/logs/tls.log" 2>/dev/null | uniq -c | awk '{printf "%s%s %s (%d)", (NR > 1 ? ", " : ""), $2, $3, $1}')

report() {
  echo "| proxy | back end | user instructions per request | system calls per request | by name |"
  echo "|---|---|---:|---:|---|"
  for name in $PROXIES; do
    for up in http https; do
      echo "| $name | $up | ${IPR[$name$up]} | ${SCR[$name$up]} | ${SCBY[$name$up]} |"
    done
  done
  echo
  echo "| proxy | TLS - plain: instructions per request | system calls per request |"
  echo "|---|---:|---:|"
  for name in $PROXIES; do
    awk -v n="$name" -v a="${IPR[${name}https]}" -v b="${IPR[${name}http]}" -v c="${SCR[${name}https]}" \
        -v d="${SCR[${name}http]}" 'BEGIN { printf "| %s | %d | %.2f |\n", n, a - b, c - d }'
  done
  echo
  echo "TLS as the back end saw it (requests): $TLSVER"
}
echo "$REQUESTS keep-alive requests to $URI over one client connection (callgrind, every thread; perf stat):"
report
if [ "$RESULTS" != "-" ]; then
  {
    echo "# Pooled TLS back-end requests in instructions and system calls"
    echo
    echo "Written by bench/proxy_tls_instr.sh on $(date -u '+%Y-%m-%d %H:%M UTC') ($(uname -m)); the figures"
    echo "do not depend on the load (load average $(cut -d' ' -f1-3 /proc/loadavg) at the end)."
    echo
    report
  } >"$RESULTS"
  echo "written to $RESULTS"
fi
