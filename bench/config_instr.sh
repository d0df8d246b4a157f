#!/bin/bash
# config_instr.sh: how the load of a routing file grows with its size, in
# instructions.  bench_config writes and loads one file under valgrind's
# callgrind (its --load-once mode); the instructions of the whole load
# (parse, resolution and route index: configParserParse) and of the route
# index alone (routeIndexCreate) are counted for 1,000 and 10,000 routes
# (ten URIs each), and the load for one route over a URI group of 5,000
# and of 50,000 URIs.  Linear growth is x10.  Instruction counts do not
# depend on how busy the machine is.
#
# Environment: BUILD_DIR (or BUILD; build directory, default build/).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
command -v valgrind >/dev/null 2>&1 || bench_install valgrind
bench_build "bin/bench_config" bench_config >/dev/null
BENCH=$BUILD_DIR/bin/bench_config

# instructions KIND COUNT FUNCTION: instructions spent inside FUNCTION.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect="$3*" \
    "$BENCH" --load-once "$1" "$2" 2>&1 | awk '/Collected :/ {print $4}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "x%.2f", b / a }'; }

load1=$(instructions routes 1000 configParserParse)
load10=$(instructions routes 10000 configParserParse)
index1=$(instructions routes 1000 routeIndexCreate)
index10=$(instructions routes 10000 routeIndexCreate)
group5=$(instructions group 5000 configParserParse)
group50=$(instructions group 50000 configParserParse)
printf "load, 1000 routes:         %14s instructions\n" "$load1"
printf "load, 10000 routes:        %14s instructions  %s\n" "$load10" "$(ratio "$load1" "$load10")"
printf "route index, 1000 routes:  %14s instructions\n" "$index1"
printf "route index, 10000 routes: %14s instructions  %s\n" "$index10" "$(ratio "$index1" "$index10")"
printf "one URI group, 5000 URIs:  %14s instructions\n" "$group5"
printf "one URI group, 50000 URIs: %14s instructions  %s\n" "$group50" "$(ratio "$group5" "$group50")"
