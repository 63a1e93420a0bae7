#!/usr/bin/env bash
# Renders the login screen and the home screen to PNG files in screenshots/ under Xvfb
# (xcb + Mesa, so every Material component draws as on a desktop).
#   scripts/screenshots.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/screenshot-walk.sh"
run_screenshot_walk "${1:-$root/build}" "$root/screenshots" ui_screenshots
