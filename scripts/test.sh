#!/usr/bin/env bash
# Builds and runs every test: the optimised build, then AddressSanitizer with
# UndefinedBehaviorSanitizer, then ThreadSanitizer, then the Windows build
# (mingw-w64) under Wine, then a short run of each fuzz target (scripts/fuzz.sh).
# Fails on the first failure; prints each preset's time at the end.
# Usage: scripts/test.sh [preset ...]   (default: default asan tsan windows fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(default asan tsan windows fuzz)
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4

# The Windows tests run under Wine in the build's own prefix. One wineserver
# stays up for the whole run (otherwise every test program starts and stops
# one, seconds each); it is stopped however this script ends.
wine_prefix=
stop_wineserver() {
  if [ -n "$wine_prefix" ]; then
    WINEPREFIX="$wine_prefix" wineserver -k 2>/dev/null || true
    wine_prefix=
  fi
}
trap stop_wineserver EXIT

times=()
for preset in "${presets[@]}"; do
  started=$SECONDS
  if [ "$preset" = fuzz ]; then
    echo "=== fuzz: build and run each target for 25 s"
    bash scripts/fuzz.sh --seconds 25 --seed 1
    times+=("$preset $((SECONDS - started)) s")
    continue
  fi
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  if [ "$preset" = windows ]; then
    wine_prefix="$PWD/build/windows/wine-prefix"
    mkdir -p "$wine_prefix"
    WINEPREFIX="$wine_prefix" wineserver -p 2>/dev/null || true  # (or one runs already)
    # Make the prefix once, before builds and tests use it side by side.
    build/windows/bin/wine-run wineboot --init >/dev/null 2>&1 || true
  fi
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$jobs" --timeout 300
  [ "$preset" = windows ] && stop_wineserver
  times+=("$preset $((SECONDS - started)) s")
done
echo "=== all tests passed in: ${presets[*]}"
printf '=== time: %s\n' "${times[@]}"
