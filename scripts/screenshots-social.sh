#!/usr/bin/env bash
# Renders the contacts, discover and moments pages (empty and filled) against the companion server
# to PNG files in docs/screens/ under Xvfb (xcb + Mesa, so every Material component draws as on a
# desktop).
#   scripts/screenshots-social.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out=$root/docs/screens
test -f "$build/build.ninja" || cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build" --target social_screenshots -j "${JOBS:-2}"
tool=$(find "$build" -type f -executable -name social_screenshots | head -n1)
mkdir -p "$out"
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" "$tool" "$out"
