#!/bin/sh
# setup.sh: installs from Debian's archive what building and testing Corvid
# needs and this machine lacks.  Idempotent: a package already installed is
# left alone, and nothing runs apt when everything is present.
# Usage: scripts/setup.sh [extra-package ...]
set -eu

PACKAGES="g++ cmake ninja-build make pkg-config libgtest-dev libgmock-dev \
libbenchmark-dev libssl-dev libboost-context-dev openssl curl clang libclang-rt-14-dev \
python3-prometheus-client chromium apache2-bin apache2-dev"

# apache2-bin is Apache httpd and its modules (the server the httpd
# module's end-to-end tests run; without the apache2 package no system
# service is set up or started); apache2-dev has apxs and its headers.

# The admin listener's end-to-end test parses /metrics with Debian's
# Prometheus client (for /usr/bin/python3) and loads /status in headless
# chromium.
# The demo's application servers are small Python 3 programs; any python3
# on the PATH will do.
command -v python3 >/dev/null 2>&1 || PACKAGES="$PACKAGES python3"

missing=""
for p in $PACKAGES "$@"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -z "$missing" ]; then
  exit 0
fi

echo "setup: installing:$missing"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
    echo "setup: need root (or sudo) to install:$missing" >&2; exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq || $SUDO apt-get update
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
