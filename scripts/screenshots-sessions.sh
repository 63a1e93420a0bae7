#!/usr/bin/env bash
# Renders the session list at 800x600 under Xvfb (xcb + Mesa) to PNG files in docs/screens/: the
# rooms by their newest message with its time and a pinned room, a row's menu, and the quick
# switcher (Ctrl+K).
#   scripts/screenshots-sessions.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/screenshot-walk.sh"
run_screenshot_walk "${1:-$root/build}" "$root/docs/screens" session_screenshots
