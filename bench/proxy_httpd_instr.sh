#!/bin/bash
# proxy_httpd_instr.sh: instructions per request of httpd with mod_corvid
# against httpd with mod_proxy_balancer, counted by callgrind, so that the
# figure does not depend on the machine's load.  Each httpd runs as one
# process (-X, event MPM) under valgrind; curl sends N requests for PATH
# one after the other on one keep-alive connection to the three nginx
# back ends' /hello or /big.  Each instance runs twice, with 100 and with
# N + 100 requests, and the difference divided by N is the cost of one
# request without start-up and shut-down.  Prints both figures and the
# ratio mod_corvid/mod_proxy_balancer per path.
#
# Environment: BUILD_DIR (default build/), N (default 1000), PATHS
# (default "/hello /big"), KEEP (a directory to keep the callgrind output
# of the longer runs in, as callgrind.TARGET.PATH, for callgrind_annotate).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
N=${N:-1000}
PATHS=${PATHS:-/hello /big}
KEEP=${KEEP:-}

bench_tools
command -v valgrind >/dev/null || bench_install valgrind
command -v setpriv >/dev/null || { echo "proxy_httpd_instr.sh: setpriv (util-linux) is needed" >&2; exit 1; }
bench_httpd_setup
bench_core_layout
bench_tmpdir corvid-httpd-instr 755
bench_backends

# httpd runs as nobody from the start (valgrind's output file must stay
# writable), so its configuration names no User.
instr_conf() { # dir port extra
  bench_httpd_conf "$1" "$2" "ThreadsPerChild 8
ThreadLimit 8" "$3"
  chown -R nobody "$1"
}
corvid_cfg "$TMP/plugin-cfg.xml" "$TMP/corvid/corvid.log" false "" "${BE_PORTS[@]}"
chmod 644 "$TMP/plugin-cfg.xml"
CPORT=$(free_port)
BPORT=$(free_port)
instr_conf "$TMP/corvid" "$CPORT" "LoadModule corvid_module $BUILD_DIR/lib/mod_corvid.so
CorvidConfig $TMP/plugin-cfg.xml"
instr_conf "$TMP/balancer" "$BPORT" "$(bench_httpd_balancer)"

# instructions TARGET PORT PATH COUNT: the program total of one run.
instructions() {
  local dir=$TMP/$1 out=$TMP/$1/cg.$4 i
  setpriv --reuid=nobody --regid=nogroup --clear-groups valgrind --tool=callgrind --callgrind-out-file="$out" \
    "$HTTPD" -X -f "$dir/httpd.conf" >"$dir/valgrind.out" 2>&1 &
  local vp=$!
  wait_port "$2" 600 >/dev/null
  for i in $(seq 1 "$4"); do printf 'url = http://127.0.0.1:%s%s\noutput = /dev/null\n' "$2" "$3"; done >"$dir/urls"
  curl -s -K "$dir/urls"
  kill "$vp"
  wait "$vp" 2>/dev/null || true
  if [ -n "$KEEP" ] && [ "$4" -gt 100 ]; then
    mkdir -p "$KEEP"
    cp "$out" "$KEEP/callgrind.$1.$(echo "$3" | tr -c 'a-zA-Z0-9\n' _)"
  fi
  callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }'
}

echo "callgrind, one httpd process each, $N sequential keep-alive requests per path;" \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| path | corvid instructions/request | balancer instructions/request | corvid/balancer |"
echo "|---|---:|---:|---:|"
for p in $PATHS; do
  declare -A PER
  for t in corvid balancer; do
    port=$CPORT
    [ "$t" = balancer ] && port=$BPORT
    a=$(instructions "$t" "$port" "$p" 100)
    b=$(instructions "$t" "$port" "$p" $((N + 100)))
    PER[$t]=$(((b - a) / N))
  done
  awk -v p="$p" -v c="${PER[corvid]}" -v b="${PER[balancer]}" \
    'BEGIN { printf "| %s | %d | %d | %.2f |\n", p, c, b, (b > 0 ? c / b : 0) }'
  unset PER
done
