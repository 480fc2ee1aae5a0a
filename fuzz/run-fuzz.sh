#!/usr/bin/env bash
# run-fuzz.sh <fuzzer> <seed corpus dir> <artifact dir>: a bounded libFuzzer
# run of CORVANE_FUZZ_SECONDS (default 30) from the seed corpus. New inputs go
# to a scratch folder that is removed afterwards, never into the corpus. A
# crash, time-out, leak or out-of-memory input is kept in the artifact dir
# (under the build directory, kept after the run); on failure each one found
# by this run is printed with its path, size and bytes in hex, and how to
# replay it, with the run's seed (CORVANE_FUZZ_SEED=<seed> repeats the run's
# choices; without it each run draws a new one).
set -euo pipefail
fuzzer=$1
seeds=$2
artifacts=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$seeds" "$artifacts"
touch "$scratch/.start"
seed=${CORVANE_FUZZ_SEED:-$(( (RANDOM << 15 | RANDOM) + 1 ))}

status=0
"$fuzzer" -max_total_time="${CORVANE_FUZZ_SECONDS:-30}" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -seed="$seed" -artifact_prefix="$artifacts/" "$scratch" "$seeds" || status=$?

if [ "$status" -ne 0 ]; then
  echo "fuzz run failed (seed $seed; CORVANE_FUZZ_SEED=$seed repeats it)"
  found=0
  while IFS= read -r -d '' input; do
    found=1
    size=$(stat -c %s "$input")
    echo "fuzz input kept: $input ($size bytes)"
    echo "  replay: $fuzzer $input"
    if [ "$size" -le 65536 ]; then
      echo "  hex: $(od -An -v -tx1 "$input" | tr -d ' \n')"
    else
      echo "  hex (first 64 KiB): $(head -c 65536 "$input" | od -An -v -tx1 | tr -d ' \n')"
    fi
  done < <(find "$artifacts" -maxdepth 1 -type f -newer "$scratch/.start" -print0)
  if [ "$found" -eq 0 ]; then
    echo "fuzzer exited with status $status and kept no input in $artifacts"
  fi
fi
exit "$status"
