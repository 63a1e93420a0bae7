#!/usr/bin/env bash
# Renders the messages page at 800x600 as a person types in it (a message of several lines,
# waiting, refused and confirmed messages, recall notices, drafts in the session list, the input at
# six lines) to PNG files in docs/screens/ under Xvfb (xcb + Mesa, so every Material component
# draws as on a desktop).
#   scripts/screenshots-typing.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/screenshot-walk.sh"
run_screenshot_walk "${1:-$root/build}" "$root/docs/screens" typing_screenshots
