#!/usr/bin/env bash
# Walks the app as people use it: three windows (two users, one of them on a second device)
# against the companion server (a scratch data directory, a free port), to PNG files
# docs/screens/walk-*.png (and login.png) under Xvfb (xcb + Mesa).
#   scripts/screenshots-walk.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/screenshot-walk.sh"
SCREEN=1600x1000 run_screenshot_walk "${1:-$root/build}" "$root/docs/screens" walk_screenshots halcyra-server
