#!/usr/bin/env bash
# Runs the app against the companion server under Xvfb (xcb + Mesa) and writes what the
# reliability work changed to PNG files in docs/screens/: colour emoji, the announcement
# tooltip after clicks, messages typed while offline (marked), and the same messages delivered.
#   scripts/screenshots-reliability.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out=$root/docs/screens
test -f "$build/build.ninja" || cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build" --target reliability_screenshots -j "${JOBS:-2}"
tool=$(find "$build" -type f -executable -name reliability_screenshots | head -n1)
mkdir -p "$out"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" "$tool" "$out"
