#!/usr/bin/env bash
# Starts the development chat server on 127.0.0.1:8443 when nothing listens there, and makes the
# system trust its development CA (as local-development tools do). Safe to run repeatedly.
# Usage: scripts/start-server.sh [path/to/halcyra-server]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-}
if [[ -z "$bin" ]]; then
  for c in "$here/build/server/halcyra-server" "$here"/build*/server/halcyra-server; do
    [[ -x "$c" ]] && { bin=$c; break; }
  done
fi
[[ -n "$bin" && -x "$bin" ]] || { echo "start-server: halcyra-server binary not found (build it first)" >&2; exit 1; }

data=${XDG_DATA_HOME:-$HOME/.local/share}/halcyra-server
listening() { (exec 3<>/dev/tcp/127.0.0.1/8443) 2>/dev/null; }

if ! listening; then
  mkdir -p "$data"
  chmod 700 "$data"
  # A session of its own, so that stopping the app with Ctrl-C leaves the server for the next call.
  setsid nohup "$bin" --listen 127.0.0.1:8443 --data-dir "$data" >>"$data/server.log" 2>&1 </dev/null &
  for _ in $(seq 1 100); do
    listening && break
    if ! kill -0 $! 2>/dev/null; then
      echo "start-server: the server exited; see $data/server.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  listening || { echo "start-server: the server did not start listening; see $data/server.log" >&2; exit 1; }
fi

ca=$data/tls/ca.crt
if [[ -f "$ca" ]]; then
  dest=/usr/local/share/ca-certificates/halcyra-dev-ca.crt
  if ! cmp -s "$ca" "$dest" 2>/dev/null; then
    sudo=""
    [[ $(id -u) -ne 0 ]] && sudo=sudo
    $sudo install -D -m 0644 "$ca" "$dest"
    $sudo update-ca-certificates >/dev/null
  fi
fi
