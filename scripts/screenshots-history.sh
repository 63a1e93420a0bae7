#!/usr/bin/env bash
# Renders older messages coming into a group and an owner's join applications to PNG files in
# screenshots/ under Xvfb (xcb + Mesa, so every Material component draws as on a desktop).
#   scripts/screenshots-history.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out=$root/screenshots
test -f "$build/build.ninja" || cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build" --target history_screenshots -j "${JOBS:-2}"
tool=$(find "$build" -type f -executable -name history_screenshots | head -n1)
mkdir -p "$out"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" "$tool" "$out"
