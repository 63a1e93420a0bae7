#!/usr/bin/env bash
# Walks the app as people use it: three windows (two users, one of them on a second device)
# against the companion server (a scratch data directory, a free port), to PNG files
# docs/screens/walk-*.png (and login.png) under Xvfb (xcb + Mesa).
#   scripts/screenshots-walk.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out=$root/docs/screens
test -f "$build/build.ninja" || cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build" --target walk_screenshots halcyra-server -j "${JOBS:-2}"
tool=$(find "$build" -type f -executable -name walk_screenshots | head -n1)
mkdir -p "$out"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1600x1000x24" "$tool" "$out"
