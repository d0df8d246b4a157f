#!/bin/bash
# all.sh: the whole proxy benchmark: plain HTTP back ends (bench/proxy.sh,
# writes bench/RESULTS.md) then TLS back ends (bench/proxy_tls.sh, writes
# bench/RESULTS-tls.md), then ARM on against ARM off (bench/arm.sh, writes
# bench/RESULTS-arm.md), then the ESI processor against Varnish (bench/esi.sh,
# writes bench/RESULTS-esi.md), then counting on against off
# (bench/counters.sh, writes bench/RESULTS-counters.md), then Corvid inside
# Apache httpd against httpd's balancer and nginx (bench/proxy_httpd.sh,
# writes bench/RESULTS-httpd.md), then the memory of idle keep-alive clients
# (bench/idle.sh, adds its section to bench/RESULTS.md), then clients that
# never read their answer (bench/slow_readers.sh, writes
# bench/RESULTS-slow-readers.md).  The build
# directory is BUILD_DIR (or BUILD),
# default build/; the other settings (PROXY_CORES, WRK_THREADS, CONNS,
# DURATION, ROUNDS; IDLE_CLIENTS for idle.sh) pass through.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
export BUILD_DIR
# RESULTS names one file, so each script keeps its own default; only "-"
# (write no file) passes through to both.
[ "${RESULTS:-}" = "-" ] || unset RESULTS
"$ROOT/bench/proxy.sh"
echo
"$ROOT/bench/proxy_tls.sh"
echo
"$ROOT/bench/arm.sh"
echo
"$ROOT/bench/esi.sh"
echo
"$ROOT/bench/counters.sh"
echo
"$ROOT/bench/proxy_httpd.sh"
echo
"$ROOT/bench/idle.sh"
echo
"$ROOT/bench/slow_readers.sh"
