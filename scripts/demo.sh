#!/bin/sh
# demo.sh: the main job.  Builds what the demo needs when it is missing,
# then runs it (scripts/demo-run.sh): three application servers, the
# tundra web server with the Corvid filter in front of them, and the
# commands to try.  "scripts/demo.sh --check" runs the three scenarios
# itself and exits.
cd "$(dirname "$0")/.." || exit 1
BUILD=${CORVID_BUILD_DIR:-build}
if [ ! -x "$BUILD/bin/tundra" ] || [ ! -f "$BUILD/lib/corvid_tundra5.so" ] || [ ! -f "$BUILD/lib/libarm4.so" ] ||
   [ ! -x "$BUILD/bin/corvid-arm-report" ]; then
  echo "demo: building the web server and the filter in $BUILD ..."
  cmake -S . -B "$BUILD" -G Ninja -DCORVID_SANITIZE=none >/dev/null || exit 1
  cmake --build "$BUILD" --target tundra corvid_tundra5 arm4 corvid-arm-report -j "$(nproc)" || exit 1
fi
CORVID_BUILD_DIR=$BUILD exec ./scripts/demo-run.sh "$@"
