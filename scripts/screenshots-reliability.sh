#!/usr/bin/env bash
# Runs the app against the companion server under Xvfb (xcb + Mesa) and writes what the
# reliability work changed to PNG files in docs/screens/: colour emoji, the announcement
# tooltip after clicks, messages typed while offline (marked), and the same messages delivered.
#   scripts/screenshots-reliability.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/screenshot-walk.sh"
run_screenshot_walk "${1:-$root/build}" "$root/docs/screens" reliability_screenshots
