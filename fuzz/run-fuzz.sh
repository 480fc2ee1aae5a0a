#!/usr/bin/env bash
# run-fuzz.sh <fuzzer> <seed corpus dir>: a bounded libFuzzer run.
set -euo pipefail
fuzzer=$1
seeds=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$seeds"
exec "$fuzzer" -max_total_time="${CORVANE_FUZZ_SECONDS:-30}" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$scratch/" "$scratch" "$seeds"
