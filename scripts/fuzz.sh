#!/usr/bin/env bash
# Builds every libFuzzer target (CMake targets named fuzz_*) with clang in a build dir of its
# own and runs each for FUZZ_SECONDS (default 60). A target's seeds come from
# fuzz/<area>/corpus/<target>/, its dictionary from fuzz/<area>/<target>.dict or the one .dict
# in that folder. New inputs it finds stay in BUILD/fuzz-corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-2}

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DHALCYRA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p' | grep -v '_autogen' | sort -u)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build" >&2
  exit 1
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

status=0
for t in "${targets[@]}"; do
  bin=$(find "$build" -type f -executable -name "$t" | head -n1)
  seeds=$(find fuzz -type d -path "*/corpus/$t" | head -n1)
  area=${seeds:+$(dirname "$(dirname "$seeds")")}
  dict=""
  if [ -n "$area" ] && [ -f "$area/$t.dict" ]; then
    dict="$area/$t.dict"
  elif [ -n "$area" ]; then
    dict=$(find "$area" -maxdepth 1 -name '*.dict' | head -n1)
  fi
  work="$build/fuzz-corpus/$t"
  mkdir -p "$work"
  echo "=== $t (${seconds}s)"
  args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=25)
  [ -n "$dict" ] && args+=(-dict="$dict")
  if ! "$bin" "${args[@]}" "$work" ${seeds:+"$seeds"}; then
    echo "$t: FAILED (the crashing input is named above)" >&2
    status=1
  fi
done
exit $status
