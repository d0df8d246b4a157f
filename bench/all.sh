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
# bench/RESULTS-slow-readers.md).  At the end one table: every ratio with
# its target, met or not met, and the load average at the start and end.
# A script that fails ends the run (after that table of what ran).
#
# The build directory is BUILD_DIR (or BUILD), default build/; the other
# settings (PROXY_CORES, WRK_THREADS, CONNS, DURATION, ROUNDS; IDLE_CLIENTS
# for idle.sh) pass through.  BENCH_SCRIPTS, when set, names the scripts to
# run (default all of the above, in that order).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
export BUILD_DIR
# RESULTS names one file, so each script keeps its own default; only "-"
# (write no file) passes through to both.
[ "${RESULTS:-}" = "-" ] || unset RESULTS
SCRIPTS=${BENCH_SCRIPTS:-proxy.sh proxy_tls.sh arm.sh esi.sh counters.sh proxy_httpd.sh idle.sh profile.sh slow_readers.sh}

LOGS=$(mktemp -d /tmp/corvid-bench-all.XXXXXX)
trap 'rm -rf "$LOGS"' EXIT
# Scripts that check their ratios through bench_target add them here.
export BENCH_TARGETS=$LOGS/targets.tsv
: >"$BENCH_TARGETS"
ALL_LOAD_START=$(bench_load)

# The ratios of a script that does not report them itself, read from its
# output: "SCRIPT<tab>LABEL<tab>VALUE<tab>OP GOAL<tab>met|not met<tab>".
targets_from_output() { # script log
  local row
  case "$1" in
  arm.sh)
    # "ARM on/off requests/s, median of 5 per-round ratios: 0.952 (ARM costs
    # 4.8%; rounds 0.848 to 1.056, ...); ..."
    awk '/^ARM on\/off requests\/s/ { v = $0; sub(/^[^:]*: /, "", v); sub(/ .*/, "", v)
      print "/hello ARM on/off requests/s\t" v "\t>= 0.95" }' "$2"
    ;;
  proxy_httpd.sh)
    # The table under "| path | corvid/balancer requests/s | corvid/balancer p99 | ...".
    awk -F'|' '/corvid\/balancer requests\/s/ { t = 1; next }
      t && /^\|---/ { next }
      t && /^\| \// { gsub(/ /, "", $2); gsub(/ /, "", $3); gsub(/ /, "", $4)
        print $2 " mod_corvid/balancer requests/s\t" $3 "\t>= 1.0"
        print $2 " mod_corvid/balancer p99\t" $4 "\t<= 1.0"; next }
      t { t = 0 }' "$2"
    ;;
  slow_readers.sh)
    # The row of fibers under "| mode | ... | p99 with / without | ...".
    awk -F'|' '/p99 with \/ without/ { t = 1; next }
      t && /^\| fibers / { gsub(/ /, "", $7); print "/hello p99 with/without the slow readers (fibers)\t" $7 "\t<= 1.1" }
      t && !/^\|/ { t = 0 }' "$2"
    ;;
  esac | while IFS=$'\t' read -r label value goal; do
    row=$(BENCH_TARGETS="" bench_target "$label" "$value" "${goal%% *}" "${goal#* }")
    printf '%s\t%s\t%s\t%s\t%s\t\n' "$1" "$label" "$value" "$goal" "${row##*: }"
  done
}

summary() {
  echo
  echo "## Targets"
  echo
  echo "Load average $ALL_LOAD_START at the start, $(bench_load) at the end."
  echo
  echo "| benchmark | ratio | value | target | per-round median (lowest-highest) | result |"
  echo "|---|---|---:|---|---|---|"
  awk -F'\t' '{ printf "| %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, ($6 == "" ? "-" : $6), $5
    n++; if ($5 == "met") m++ }
    END { printf "\n%d of %d targets met\n", m, n }' "$BENCH_TARGETS"
}

first=1
for s in $SCRIPTS; do
  [ "$first" = 1 ] || echo
  first=0
  before=$(wc -l <"$BENCH_TARGETS")
  if ! "$ROOT/bench/$s" | tee "$LOGS/$s.log"; then
    echo "all.sh: $s failed" >&2
    summary
    exit 1
  fi
  if [ "$(wc -l <"$BENCH_TARGETS")" = "$before" ]; then
    targets_from_output "$s" "$LOGS/$s.log" >>"$BENCH_TARGETS"
  fi
done
summary
