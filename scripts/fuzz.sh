#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ (the fuzz preset: clang with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs each in turn.
# A target starts from its seed corpus fuzz/corpus/<Name>/ and from what its
# earlier runs found (build/fuzz/corpus/<Name>/, kept between runs, never in
# the tree). A crash, a sanitizer report, a broken invariant, a leak or an
# input slower than 10 s stops the target, keeps the input in
# build/fuzz/artifacts/ and makes the script fail. Each target's log is
# build/fuzz/<Name>.log; the script prints its executions. --seed fixes
# libFuzzer's random seed, so that a short run (the one scripts/test.sh
# makes) takes the same path through the inputs each time.
# Usage: scripts/fuzz.sh [--seconds N] [--seed N] [Name ...]   (default: 300 s each, a new seed, every target)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=300
seed=0  # libFuzzer's: 0 draws one
while [ $# -ge 2 ]; do
  case "$1" in
    --seconds) seconds=$2 ;;
    --seed) seed=$2 ;;
    *) break ;;
  esac
  shift 2
done
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*Fuzz.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name%Fuzz}")
  done
fi
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

found=()
for name in "${targets[@]}"; do
  corpus=build/fuzz/corpus/$name
  log=build/fuzz/$name.log
  mkdir -p "$corpus" build/fuzz/artifacts
  if "build/fuzz/bin/${name}Fuzz" -max_total_time="$seconds" -seed="$seed" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts/$name-" \
       "$corpus" "fuzz/corpus/$name" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "=== fuzz $name: ${runs:-?} executions in $seconds s, nothing found"
  else
    echo "=== fuzz $name: FOUND a failing input (build/fuzz/artifacts/$name-*); the end of $log:"
    tail -n 60 "$log"
    found+=("$name")
  fi
done
if [ ${#found[@]} -ne 0 ]; then
  echo "=== fuzz: failing inputs in: ${found[*]}"
  exit 1
fi
