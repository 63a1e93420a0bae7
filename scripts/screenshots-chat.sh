#!/usr/bin/env bash
# Renders the messages page (no room, the hall, a direct conversation, a group) to PNG files in
# screenshots/ under Xvfb (xcb + Mesa, so every Material component draws as on a desktop).
#   scripts/screenshots-chat.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/screenshot-walk.sh"
run_screenshot_walk "${1:-$root/build}" "$root/screenshots" chat_screenshots
