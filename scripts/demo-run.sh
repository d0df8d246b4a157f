#!/usr/bin/env bash
# demo-run.sh: starts three demo application servers on loopback and the
# tundra web server with the Corvid filter routing /app/* to them, prints
# the URL and three things to try, and stops everything on Ctrl-C (exit
# status 0).
#   --check   run the three scenarios (balancing, affinity, failover),
#             print what they show and exit 0 when all behaved.
# Environment: BUILD_DIR (default build; CORVID_BUILD_DIR is read when it
# is unset), CORVID_DEMO_PORT (the web server's port, default 8080 when it
# is free, else any free port), TMPDIR (where the temporary directory goes;
# it is removed at the end unless CORVID_DEMO_KEEP=1).
set -u
cd "$(dirname "$0")/.." || exit 1
. bench/lib.sh
BUILD=$BUILD_DIR
TUNDRA=$BUILD/bin/tundra
FILTER=$BUILD/lib/corvid_tundra5.so
APP=$ROOT/examples/demo_app/demo_app.py
TEMPLATE=$ROOT/examples/demo/plugin-cfg.xml
DOCROOT=$ROOT/examples/demo/docroot
CHECK=0
[ "${1:-}" = "--check" ] && CHECK=1

die() { echo "demo: $*" >&2; exit 1; }
[ -x "$TUNDRA" ] || die "$TUNDRA is missing (run make build)"
[ -f "$FILTER" ] || die "$FILTER is missing (run make build)"
PY=$(command -v python3) || die "python3 is needed for the demo application servers"
command -v curl >/dev/null || die "curl is needed"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/corvid-demo-XXXXXX") || die "cannot create a temporary directory"
PIDS=()
APP_PIDS=()
TTY_SAVED=""
cleanup() {
  trap - EXIT INT TERM
  [ -n "$TTY_SAVED" ] && stty "$TTY_SAVED" 2>/dev/null
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null
  done
  wait 2>/dev/null
  if [ "${CORVID_DEMO_KEEP:-0}" = 1 ]; then
    echo "demo: stopped; logs are in $WORK"
  else
    rm -rf "$WORK"
    [ "$CHECK" = 1 ] || echo "demo: stopped"
  fi
}
trap cleanup EXIT
# Stopping the demo is its normal end.
trap 'exit 0' INT TERM

# 1 when the loopback port can be bound now.
port_free() {
  "$PY" - "$1" <<'PYEOF'
import socket, sys
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)
finally:
    s.close()
PYEOF
}

APP_PORTS=()
for i in 1 2 3; do
  p=$(free_port)
  while [[ " ${APP_PORTS[*]} " == *" $p "* ]]; do p=$(free_port); done
  APP_PORTS+=("$p")
done
WEB_PORT=${CORVID_DEMO_PORT:-8080}
if ! port_free "$WEB_PORT"; then
  [ -n "${CORVID_DEMO_PORT:-}" ] && die "port $WEB_PORT is in use"
  WEB_PORT=$(free_port)
fi

for i in 1 2 3; do
  "$PY" "$APP" --name "server$i" --clone "c$i" --port "${APP_PORTS[$((i - 1))]}" >"$WORK/server$i.out" 2>&1 &
  PIDS+=("$!")
  APP_PIDS+=("$!")
done
for i in 1 2 3; do
  if ! wait_port "${APP_PORTS[$((i - 1))]}"; then
    cat "$WORK/server$i.out" >&2
    die "server$i did not start"
  fi
done

# The ESI page and its invalidation server (examples/invalidator): it reads
# its commands from a FIFO, held open here so that it never sees an end.
INVALIDATOR=$BUILD/bin/corvid-invalidator
[ -x "$INVALIDATOR" ] || die "$INVALIDATOR is missing (run make build)"
ESI_PORT=$(free_port)
while [[ " ${APP_PORTS[*]} " == *" $ESI_PORT "* ]]; do ESI_PORT=$(free_port); done
INV_CMD=$WORK/invalidator.cmd
mkfifo "$INV_CMD" || die "cannot create $INV_CMD"
"$INVALIDATOR" --port "$ESI_PORT" --demo-pages <"$INV_CMD" >"$WORK/invalidator.out" 2>&1 &
PIDS+=("$!")
exec 3>"$INV_CMD"
wait_port "$ESI_PORT" || { cat "$WORK/invalidator.out" >&2; die "the invalidation server did not start"; }

sed -e "s#@LOGFILE@#$WORK/corvid.log#" -e "s#@ESIPORT@#$ESI_PORT#" -e "s#@INSTALLROOT@#$BUILD#" -e "s#@PORT1@#${APP_PORTS[0]}#" -e "s#@PORT2@#${APP_PORTS[1]}#" \
    -e "s#@PORT3@#${APP_PORTS[2]}#" "$TEMPLATE" >"$WORK/plugin-cfg.xml"

# ARM: our agent writes one JSON line per request to arm.jsonl.
CAS_PLUGIN_CONFIG_FILE=$WORK/plugin-cfg.xml CORVID_ARM_LIBRARY=$BUILD/lib/libarm4.so CORVID_ARM4_FILE=$WORK/arm.jsonl \
  "$TUNDRA" --listen "127.0.0.1:$WEB_PORT" --filter "$FILTER" \
  --docroot "$DOCROOT" --port-file "$WORK/tundra.port" >"$WORK/tundra.out" 2>&1 &
TUNDRA_PID=$!
PIDS+=("$TUNDRA_PID")
for _ in $(seq 100); do
  [ -s "$WORK/tundra.port" ] && break
  kill -0 "$TUNDRA_PID" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$WORK/tundra.port" ]; then
  cat "$WORK/tundra.out" >&2
  die "the web server did not start"
fi

URL=http://127.0.0.1:$WEB_PORT
BALANCE="for i in 1 2 3 4 5 6; do curl -s $URL/app/hello | head -n 1; done"
AFFINITY="for i in 1 2 3; do curl -s -b 'JSESSIONID=0000democ2:c2' $URL/app/hello | head -n 1; done"
FAILOVER="kill ${APP_PIDS[1]}; $BALANCE"
RESTART="$PY $APP --name server2 --clone c2 --port ${APP_PORTS[1]}"
ARM_PARENT=00240100112233445566778899AABBCCDDEEFF0011223344556677880000000000000000
ARM="curl -s -H 'arm_correlator: $ARM_PARENT' $URL/app/hello >/dev/null; sleep 0.3; $BUILD/bin/corvid-arm-report $WORK/arm.jsonl"
ESI_SHOW="curl -s $URL/esi/page; echo"
INVALIDATE="echo 'invalidate demo-fragment' >$INV_CMD; sleep 0.3; $ESI_SHOW"

if [ "$CHECK" = 1 ]; then
  ok=1
  echo "== balancing"
  out=$(bash -c "$BALANCE"); echo "$out"
  [ "$(echo "$out" | sort -u | wc -l)" = 3 ] || { echo "demo: expected all three servers"; ok=0; }
  echo "== affinity (cookie of server2)"
  out=$(bash -c "$AFFINITY"); echo "$out"
  [ "$(echo "$out" | grep -c 'server2')" = 3 ] || { echo "demo: expected server2 only"; ok=0; }
  echo "== failover (server2 stopped)"
  out=$(bash -c "$FAILOVER"); echo "$out"
  [ "$(echo "$out" | grep -c '^Hello from server[13]')" = 6 ] || { echo "demo: expected server1 and server3 only"; ok=0; }
  echo "== ARM (a request continuing a caller's transaction, then the report)"
  out=$(bash -c "$ARM"); echo "$out"
  echo "$out" | grep -q '(parent outside this file)' || { echo "demo: expected the ARM chain"; ok=0; }
  echo "== ESI page, its fragment cached, then invalidated"
  bash -c "$ESI_SHOW" >/dev/null
  first=$(bash -c "$ESI_SHOW"); echo "$first"
  echo "$first" | grep -q 'fresh fragment #1' || { echo "demo: expected the cached fragment #1"; ok=0; }
  for _ in $(seq 50); do grep -q 'plug-in connected' "$WORK/invalidator.out" && break; sleep 0.1; done
  out=$(bash -c "$INVALIDATE"); echo "$out"
  echo "$out" | grep -q 'fresh fragment #2' || { echo "demo: expected a fresh fragment #2"; ok=0; }
  echo "== unrouted page (served by the web server)"
  curl -s -o /dev/null -w '%{http_code}\n' "$URL/index.html"
  [ "$ok" = 1 ] && echo "demo: all scenarios behaved" || exit 1
  exit 0
fi

cat <<TXT

Corvid demo running
  web server with the Corvid filter:  $URL/app/hello
  application servers: server1 (clone c1) :${APP_PORTS[0]}, server2 (c2) :${APP_PORTS[1]}, server3 (c3) :${APP_PORTS[2]}
  pages outside /app/ come from the web server:  $URL/

Try:
  1) balancing, six requests spread over the three servers:
     $BALANCE
  2) session affinity, the cookie names clone c2 so every request goes to server2:
     $AFFINITY
  3) failover, stop server2 and send the six requests again (server1 and server3 answer):
     $FAILOVER
  4) start server2 again (in another terminal; Ctrl-C there stops it); it takes
     requests again once its retry interval of 10 s has passed:
     $RESTART
  5) ARM: every request is a transaction; one continuing a caller's transaction, then the report:
     $ARM
  6) an ESI page whose fragment is cached; the invalidation server drops it
     and the next request shows a fresh fragment:
     $ESI_SHOW
     $INVALIDATE
     (more commands: echo 'statistics' >$INV_CMD; cat $WORK/invalidator.out)

Log: $WORK/corvid.log   web server output: $WORK/tundra.out
(the directory is removed when the demo stops; CORVID_DEMO_KEEP=1 keeps it)
Press Ctrl-C to stop.
TXT

# On a terminal, Ctrl-C is read as a key rather than sent as a signal, so
# that it ends the demo (and make) with status 0 instead of interrupting
# make.  The terminal hands over each key at once, or nothing after a
# second.  Elsewhere the INT and TERM traps end it the same way.
if [ -t 0 ] && TTY_SAVED=$(stty -g 2>/dev/null); then
  stty -isig -icanon -echo min 0 time 10 2>/dev/null || TTY_SAVED=""
fi
while kill -0 "$TUNDRA_PID" 2>/dev/null; do
  if [ -n "$TTY_SAVED" ]; then
    key=$(dd bs=1 count=1 2>/dev/null | od -An -tx1 | tr -d ' \n')
    [ "$key" = 03 ] && exit 0
  else
    sleep 1
  fi
done
echo "demo: the web server exited:" >&2
tail -n 20 "$WORK/tundra.out" >&2
exit 1
