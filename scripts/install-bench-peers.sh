#!/usr/bin/env bash
# Installs the two XMPP servers bench_peers measures the chat server against (Debian prosody and
# ejabberd), only when missing; `make bench` calls it, nothing else does. The benchmark starts
# throw-away instances of its own, so the packages' system services are kept from starting and
# left disabled: nothing of theirs listens after the install.
set -uo pipefail

PACKAGES=(prosody ejabberd)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q '^install ok installed$'; }

missing=()
for p in "${PACKAGES[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
# Erlang's port mapper comes with ejabberd; it is switched off below only if it came now.
had_epmd=0
installed erlang-base && had_epmd=1

# invoke-rc.d and deb-systemd-invoke ask policy-rc.d; 101 means "do not start anything".
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null && $SUDO chmod 755 "$policy" && own_policy=1
fi
echo "Installing for bench_peers: ${missing[*]}"
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" \
  || { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; }
status=$?
[ "$own_policy" -eq 1 ] && $SUDO rm -f "$policy"

services=(prosody ejabberd)
[ "$had_epmd" -eq 0 ] && services+=(epmd.socket epmd)
for s in "${services[@]}"; do
  if [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now "$s" >/dev/null 2>&1 || true
  else
    [ -x "/etc/init.d/$s" ] && { $SUDO /etc/init.d/"$s" stop >/dev/null 2>&1; $SUDO update-rc.d "$s" disable >/dev/null 2>&1; }
  fi
done
exit $status
