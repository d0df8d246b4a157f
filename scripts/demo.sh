#!/bin/bash
# demo.sh: the main job.  Builds what the demo needs when it is missing,
# then runs it (scripts/demo-run.sh): three application servers, the
# tundra web server with the Corvid filter in front of them, and the
# commands to try.  "scripts/demo.sh --check" runs the three scenarios
# itself and exits.
cd "$(dirname "$0")/.." || exit 1
. bench/lib.sh
bench_build "bin/tundra lib/corvid_tundra5.so lib/libarm4.so bin/corvid-arm-report bin/corvid-invalidator" \
  tundra corvid_tundra5 arm4 corvid-arm-report corvid-invalidator || exit 1
BUILD_DIR=$BUILD_DIR exec ./scripts/demo-run.sh "$@"
