#!/bin/bash
# arm.sh: what ARM costs.  One nginx back end answers /hello (about 100
# bytes); two tundra+Corvid instances route to it with the same request
# metrics, one with ARM off and one with ARM on (our agent writing its JSON
# lines to a file).  Both are pinned to the same cores and loaded in turn
# with the same wrk settings; prints requests/s and p99 of each, the
# ratio on/off and the cost in percent, and tundra's CPU time per request
# in each mode (less sensitive to a busy machine), and writes
# bench/RESULTS-arm.md.
#
# Environment: BUILD_DIR (or BUILD; build directory, default build/), PROXY_CORES
# (default min(4, nproc - 1)), WRK_THREADS (default min(4, cores left)),
# CONNS (default 64), DURATION (seconds per run, default 5), ROUNDS
# (rounds of two runs of each mode, the median ratio counts; default 7), INSTR (0:
# skip the instruction count), RESULTS (output file, default
# bench/RESULTS-arm.md; "-" for none).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
CONNS=${CONNS:-64}
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-7}
RESULTS=${RESULTS:-$ROOT/bench/RESULTS-arm.md}
NGINX=/usr/sbin/nginx

bench_tools
bench_build "bin/tundra lib/corvid_tundra5.so lib/libarm4.so bin/corvid-arm-report" \
  tundra corvid_tundra5 arm4 corvid-arm-report >/dev/null
bench_core_layout
bench_tmpdir corvid-arm-bench 755

bench_hello_backend

TUNDRA_THREADS=${TUNDRA_THREADS:-$((PROXY_CORES * 8))}
declare -A TPORT TPID
for mode in off on; do
  arm=false
  [ "$mode" = on ] && arm=true
  corvid_cfg "$TMP/plugin-cfg-$mode.xml" "$TMP/corvid-$mode.log" false \
    "  <RequestMetrics rmEnabled=\"true\" armEnabled=\"$arm\" loggingEnabled=\"false\" traceLevel=\"NONE\"/>" "$BE_PORT"
  CAS_PLUGIN_CONFIG_FILE=$TMP/plugin-cfg-$mode.xml CORVID_ARM4_FILE=$TMP/arm.jsonl \
    CORVID_ARM_LIBRARY=$BUILD_DIR/lib/libarm4.so taskset -c "$PROXY_CPUS" "$BUILD_DIR/bin/tundra" \
    --listen 127.0.0.1:0 --port-file "$TMP/tundra-$mode.port" --filter "$BUILD_DIR/lib/corvid_tundra5.so" \
    --threads "$TUNDRA_THREADS" --io-threads "$PROXY_CORES" >"$TMP/tundra-$mode.out" 2>&1 &
  PIDS+=($!)
  TPID[$mode]=$!
  wait_file "$TMP/tundra-$mode.port" "$TMP/tundra-$mode.out" || exit 1
  TPORT[$mode]=$(awk -F: '{print $NF}' "$TMP/tundra-$mode.port")
  wait_port "${TPORT[$mode]}"
  code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:${TPORT[$mode]}/hello")
  [ "$code" = 200 ] || { echo "arm.sh: ARM $mode answered $code" >&2; exit 1; }
done

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
echo "ARM on/off: tundra on cpus $PROXY_CPUS ($PROXY_CORES cores, $TUNDRA_THREADS workers), wrk -t$WRK_THREADS" \
     "-c$CONNS -d${DURATION}s and the back end on cpus $OTHER_CPUS, $ROUNDS rounds (load $LOAD_START)"
for mode in off on; do wrk_latency "$OTHER_CPUS" "http://127.0.0.1:${TPORT[$mode]}/hello" 2 >/dev/null; done
# Each round runs the two modes twice, mirrored (off, on, on, off in odd
# rounds; on, off, off, on in even ones), so that both meet nearly the same
# load on a shared machine: a load that rises or falls steadily through a
# round, and the slower second of two back-to-back runs that this machine
# often shows, fall on both sides alike.  What counts is the ratio within
# a round (the sums of its two runs of each mode), and the median of those
# ratios over the rounds; their lowest and highest and their quartiles
# show the spread.
declare -A ALLRPS ALLP99 ALLCPU
for mode in off on; do ALLRPS[$mode]=""; ALLP99[$mode]=""; ALLCPU[$mode]=""; done
RATIOS=""
CPURATIOS=""
HZ=$(getconf CLK_TCK)
for round in $(seq 1 "$ROUNDS"); do
  declare -A R T N
  for mode in off on; do R[$mode]=0; T[$mode]=0; N[$mode]=0; done
  order="off on on off"
  [ $((round % 2)) -eq 0 ] && order="on off off on"
  for mode in $order; do
    t0=$(cpu_ticks "${TPID[$mode]}")
    read -r rps _ p99 n _ < <(wrk_latency "$OTHER_CPUS" "http://127.0.0.1:${TPORT[$mode]}/hello" "$DURATION")
    t1=$(cpu_ticks "${TPID[$mode]}")
    R[$mode]=$(awk -v a="${R[$mode]}" -v b="$rps" 'BEGIN {printf "%.2f", a + b}')
    T[$mode]=$((T[$mode] + t1 - t0))
    N[$mode]=$((N[$mode] + n))
    ALLRPS[$mode]="${ALLRPS[$mode]} $rps"
    ALLP99[$mode]="${ALLP99[$mode]} $p99"
    ALLCPU[$mode]="${ALLCPU[$mode]} $(awk -v t=$((t1 - t0)) -v n="$n" -v hz="$HZ" 'BEGIN {printf "%.2f", (n > 0 ? t / hz * 1e6 / n : 0)}')"
    # The agent opens its file again once it is gone: the bench keeps no
    # more than one run of lines on the disk.
    [ "$mode" = on ] && { cp /dev/null "$TMP/arm-last.jsonl"; tail -n 1000 "$TMP/arm.jsonl" >"$TMP/arm-last.jsonl"; rm -f "$TMP/arm.jsonl"; }
  done
  ratio=$(awk -v on="${R[on]}" -v off="${R[off]}" 'BEGIN {printf "%.4f", (off > 0 ? on / off : 0)}')
  cratio=$(awk -v ton="${T[on]}" -v non="${N[on]}" -v toff="${T[off]}" -v noff="${N[off]}" 'BEGIN {
    on = (non > 0 ? ton / non : 0); off = (noff > 0 ? toff / noff : 0); printf "%.4f", (off > 0 ? on / off : 0) }')
  RATIOS="$RATIOS $ratio"
  CPURATIOS="$CPURATIOS $cratio"
  printf "  round %d (%s): ARM off %.0f, ARM on %.0f requests/s (sums of two runs; on/off %.3f); CPU per request on/off %.3f; load %s\n" \
    "$round" "$(echo "$order" | tr ' ' ,)" "${R[off]}" "${R[on]}" "$ratio" "$cratio" "$(cut -d' ' -f1 /proc/loadavg)"
done
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)
LINES=$(wc -l <"$TMP/arm-last.jsonl")
RPS_OFF=$(echo "${ALLRPS[off]}" | median)
RPS_ON=$(echo "${ALLRPS[on]}" | median)
P99_OFF=$(echo "${ALLP99[off]}" | median)
P99_ON=$(echo "${ALLP99[on]}" | median)
CPU_OFF=$(echo "${ALLCPU[off]}" | median)
CPU_ON=$(echo "${ALLCPU[on]}" | median)
RATIO=$(echo "$RATIOS" | median)
CPURATIO=$(echo "$CPURATIOS" | median)
RATIO_MIN=$(echo "$RATIOS" | tr ' ' '\n' | grep . | sort -g | head -n 1)
RATIO_MAX=$(echo "$RATIOS" | tr ' ' '\n' | grep . | sort -g | tail -n 1)
# The lower and upper quartiles of the per-round ratios (nearest rank).
quartile() { tr ' ' '\n' | grep . | sort -g | awk -v q="$1" '{v[NR]=$1} END {i=int(q*NR+0.999); if (i<1) i=1; print v[i]}'; }
RATIO_Q1=$(echo "$RATIOS" | quartile 0.25)
RATIO_Q3=$(echo "$RATIOS" | quartile 0.75)

# ARM's cost in instructions (load-independent), from bench/arm_instr.sh;
# INSTR=0 leaves it out.
INSTR_LINE=""
if [ "${INSTR:-1}" != 0 ]; then
  INSTR_LINE=$(BUILD_DIR=$BUILD_DIR RESULTS=- "$ROOT/bench/arm_instr.sh" 2>/dev/null | grep '^ARM on - off:' || true)
  [ -n "$INSTR_LINE" ] || INSTR_LINE="(bench/arm_instr.sh gave no figure)"
fi

report() {
  echo "| /hello | requests/s | p99 ms | tundra CPU time per request (us) |"
  echo "|---|---:|---:|---:|"
  printf "| ARM off | %.0f | %.3f | %.1f |\n" "$RPS_OFF" "$P99_OFF" "$CPU_OFF"
  printf "| ARM on | %.0f | %.3f | %.1f |\n" "$RPS_ON" "$P99_ON" "$CPU_ON"
  echo
  awk -v r="$RATIO" -v lo="$RATIO_MIN" -v hi="$RATIO_MAX" -v c="$CPURATIO" -v n="$ROUNDS" 'BEGIN {
    printf "ARM on/off requests/s, median of %d per-round ratios: %.3f (ARM costs %.1f%%; rounds %.3f to %.3f, cost %.1f%% to %.1f%%); CPU time per request on/off: %.3f\n",
           n, r, (1 - r) * 100, lo, hi, (1 - hi) * 100, (1 - lo) * 100, c }'
  awk -v q1="$RATIO_Q1" -v q3="$RATIO_Q3" 'BEGIN {
    printf "quartiles of the per-round ratios: %.3f to %.3f (cost %.1f%% to %.1f%%)\n", q1, q3, (1 - q3) * 100, (1 - q1) * 100 }'
  echo "per-round ratios:$RATIOS; load average $LOAD_START at the start, $LOAD_END at the end"
  [ -z "$INSTR_LINE" ] || echo "instructions (callgrind, bench/arm_instr.sh): $INSTR_LINE"
}
echo
report
echo
echo "the last lines of the agent's file, summarised:"
"$BUILD_DIR/bin/corvid-arm-report" "$TMP/arm-last.jsonl" --chains 0 | sed 's/^/  /'
[ "$LINES" -gt 0 ] || { echo "arm.sh: the agent wrote nothing" >&2; exit 1; }
if [ "$RESULTS" != "-" ]; then
  {
    echo "# ARM overhead"
    echo
    echo "Written by bench/arm.sh on $(date -u '+%Y-%m-%d %H:%M UTC') ($(uname -m), $NCPU cores;"
    echo "load average $LOAD_START at the start, $LOAD_END at the end)."
    echo
    echo "- two tundra+Corvid instances pinned to the same $PROXY_CORES cores (cpus $PROXY_CPUS), $TUNDRA_THREADS workers each,"
    echo "  loaded in turn; same request metrics (rmEnabled, no trace line), ARM off and ARM on with our agent"
    echo "  writing one JSON line per request to a file"
    echo "- wrk: $WRK_THREADS threads, $CONNS connections, ${DURATION} s per run; one nginx back end; $ROUNDS rounds of"
    echo "  off, on, on, off (mirrored in even rounds), the ratio taken within each round; the tables give each"
    echo "  mode's median run"
    echo
    report
  } >"$RESULTS"
  echo
  echo "written to $RESULTS"
fi
