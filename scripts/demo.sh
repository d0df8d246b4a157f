#!/bin/sh
# demo.sh: the main job.  It needs the host web server and the filter
# module; until both are built this says so and exits non-zero.
cd "$(dirname "$0")/.."
if [ ! -x build/bin/tundra ] || [ ! -f build/lib/corvid_tundra5.so ]; then
  echo "demo: the host web server (build/bin/tundra) and the filter (build/lib/corvid_tundra5.so) are not built yet." >&2
  exit 2
fi
exec ./scripts/demo-run.sh "$@"
