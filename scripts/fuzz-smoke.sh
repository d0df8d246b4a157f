#!/bin/sh
# fuzz-smoke.sh FUZZER CORPUS_DIR SECONDS
# Runs one libFuzzer target for a bounded time over a scratch copy of its
# seed corpus.  Exit status is the fuzzer's: non-zero on a crash, a leak or
# a sanitizer report.
set -eu
fuzzer=$1 corpus=$2 seconds=$3
artifacts=$(pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/corvid-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/corpus"
[ -d "$corpus" ] && cp -R "$corpus"/. "$work/corpus/" 2>/dev/null || true
cd "$work"
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/" corpus
