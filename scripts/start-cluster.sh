#!/usr/bin/env bash
# Starts a local two-node cluster of the chat server: its own PostgreSQL and Redis (data under a
# scratch folder, loopback only, free ports, passwords in 0600 files), and two halcyra-server
# nodes sharing them, one certificate and one secret key. Prints how to point the client at each.
#
#   scripts/start-cluster.sh [path/to/halcyra-server]   start (or show the running cluster)
#   scripts/start-cluster.sh stop                       stop everything, keep the data
#   scripts/start-cluster.sh wipe                       stop everything and delete the data
#
# The scratch folder is $HALCYRA_CLUSTER_DIR, by default /tmp/halcyra-cluster-$USER.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
dir=${HALCYRA_CLUSTER_DIR:-/tmp/halcyra-cluster-$(id -un)}
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1 || true)

die() { echo "start-cluster: $*" >&2; exit 1; }
alive() { [[ -f $1 ]] && kill -0 "$(cat "$1")" 2>/dev/null; }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Runs a PostgreSQL tool as the postgres user when we are root (PostgreSQL refuses root).
as_pg() { if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi; }

# Below the kernel's range for outgoing connections, so a node's own connections never hold it.
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 12000))
    listening "$p" || { echo "$p"; return; }
  done
  die "no free port found"
}

stop_all() {
  for n in node-b node-a; do
    if alive "$dir/$n/pid"; then
      kill "$(cat "$dir/$n/pid")"
      for _ in $(seq 1 50); do alive "$dir/$n/pid" || break; sleep 0.1; done
    fi
    rm -f "$dir/$n/pid"
  done
  if alive "$dir/redis/pid"; then
    kill "$(cat "$dir/redis/pid")"
    for _ in $(seq 1 50); do alive "$dir/redis/pid" || break; sleep 0.1; done
  fi
  if [[ -f $dir/pg/data/postmaster.pid ]]; then
    as_pg "$pgbin/pg_ctl" -D "$dir/pg/data" -m fast -w stop >/dev/null || true
  fi
}

case ${1:-} in
  stop) stop_all; echo "cluster stopped (data kept in $dir)"; exit 0 ;;
  wipe) stop_all; rm -rf "$dir"; echo "cluster stopped and $dir deleted"; exit 0 ;;
esac

bin=${1:-}
if [[ -z "$bin" ]]; then
  for c in "$here/build/server/halcyra-server" "$here"/build*/server/halcyra-server; do
    [[ -x "$c" ]] && { bin=$c; break; }
  done
fi
[[ -n "$bin" && -x "$bin" ]] || die "halcyra-server binary not found (build it first)"
[[ -n "$pgbin" ]] || die "PostgreSQL is not installed (scripts/install-deps.sh brings it)"
command -v redis-server >/dev/null || die "redis-server is not installed (scripts/install-deps.sh brings it)"

umask 077
mkdir -p "$dir"
chmod 711 "$dir"  # the postgres user must pass through to its own folder
secret() { head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

# ---- PostgreSQL: a cluster of its own, password login over loopback TCP only.
pgdir=$dir/pg
if [[ ! -d $pgdir/data ]]; then
  mkdir -p "$pgdir"
  [[ -f $dir/pg-password ]] || secret >"$dir/pg-password"
  cp "$dir/pg-password" "$pgdir/pwfile"
  [[ $(id -u) -eq 0 ]] && chown -R postgres "$pgdir"
  as_pg "$pgbin/initdb" -D "$pgdir/data" -U halcyra -A scram-sha-256 --pwfile="$pgdir/pwfile" \
    -E UTF8 --locale=C >"$dir/initdb.log" 2>&1 || die "initdb failed; see $dir/initdb.log"
  rm -f "$pgdir/pwfile"
  free_port >"$dir/pg-port"
fi
pgport=$(cat "$dir/pg-port")
if ! listening "$pgport"; then
  as_pg "$pgbin/pg_ctl" -D "$pgdir/data" -l "$pgdir/data/server.log" -w \
    -o "-p $pgport -k $pgdir/data -c listen_addresses=127.0.0.1" start >/dev/null \
    || die "PostgreSQL did not start; see $pgdir/data/server.log (port $pgport may be taken: delete $dir/pg-port)"
fi
# libpq reads the password from this file; it never appears on a command line.
echo "127.0.0.1:$pgport:*:halcyra:$(cat "$dir/pg-password")" >"$dir/pgpass"
chmod 600 "$dir/pgpass"
export PGPASSFILE=$dir/pgpass
if ! psql -h 127.0.0.1 -p "$pgport" -U halcyra -d postgres -tAc "SELECT 1 FROM pg_database WHERE datname='halcyra'" | grep -q 1; then
  psql -h 127.0.0.1 -p "$pgport" -U halcyra -d postgres -qc "CREATE DATABASE halcyra" >/dev/null
fi
database="postgresql://halcyra@127.0.0.1:$pgport/halcyra"

# ---- Redis: password from a 0600 config file, no persistence (presence is rebuilt by the nodes).
mkdir -p "$dir/redis"
[[ -f $dir/redis-password ]] || secret >"$dir/redis-password"
[[ -f $dir/redis-port ]] || free_port >"$dir/redis-port"
redisport=$(cat "$dir/redis-port")
if ! alive "$dir/redis/pid"; then
  cat >"$dir/redis/redis.conf" <<EOF
port $redisport
bind 127.0.0.1
protected-mode yes
save ""
appendonly no
dir $dir/redis
daemonize yes
pidfile $dir/redis/pid
logfile $dir/redis/redis.log
requirepass $(cat "$dir/redis-password")
EOF
  redis-server "$dir/redis/redis.conf" || die "Redis did not start; see $dir/redis/redis.log"
  for _ in $(seq 1 50); do listening "$redisport" && break; sleep 0.1; done
fi
bus="redis://127.0.0.1:$redisport"
export HALCYRA_BUS_PASSWORD
HALCYRA_BUS_PASSWORD=$(cat "$dir/redis-password")

# ---- Two nodes: node B serves node A's certificate and shares its secret key.
start_node() {  # name port [extra args...]
  local name=$1 port=$2
  shift 2
  local data=$dir/$name
  mkdir -p "$data"
  alive "$data/pid" && return 0
  setsid nohup "$bin" --listen "127.0.0.1:$port" --data-dir "$data" --database "$database" --bus "$bus" "$@" \
    >>"$data/server.log" 2>&1 </dev/null &
  echo $! >"$data/pid"
  for _ in $(seq 1 100); do
    listening "$port" && return 0
    alive "$data/pid" || die "$name exited; see $data/server.log"
    sleep 0.1
  done
  die "$name did not start listening; see $data/server.log"
}
[[ -f $dir/node-a-port ]] || free_port >"$dir/node-a-port"
[[ -f $dir/node-b-port ]] || free_port >"$dir/node-b-port"
porta=$(cat "$dir/node-a-port")
portb=$(cat "$dir/node-b-port")
start_node node-a "$porta"
mkdir -p "$dir/node-b"
cp "$dir/node-a/secret.key" "$dir/node-b/secret.key"
# Pictures are files: both nodes serve the one folder (on several machines, a shared mount).
[[ -L $dir/node-b/uploads ]] || { rm -rf "$dir/node-b/uploads"; ln -s ../node-a/uploads "$dir/node-b/uploads"; }
start_node node-b "$portb" --tls-cert "$dir/node-a/tls/server.crt" --tls-key "$dir/node-a/tls/server.key"

# ---- The client trusts the shared development CA (name-constrained to localhost and 127.0.0.1).
ca=$dir/node-a/tls/ca.crt
dest=/usr/local/share/ca-certificates/halcyra-cluster-ca.crt
if ! cmp -s "$ca" "$dest" 2>/dev/null; then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo=sudo
  if $sudo install -D -m 0644 "$ca" "$dest" && $sudo update-ca-certificates >/dev/null; then
    echo "trusted the cluster's development CA system-wide ($dest)"
  else
    echo "could not install $ca system-wide; trust it by hand" >&2
  fi
fi

cat <<EOF
Halcyra cluster running (scratch folder $dir):
  PostgreSQL  127.0.0.1:$pgport  database halcyra (password in $dir/pg-password)
  Redis       127.0.0.1:$redisport  (password in $dir/redis-password)
  node A      https://localhost:$porta  (log $dir/node-a/server.log)
  node B      https://localhost:$portb  (log $dir/node-b/server.log)
  CA          $ca (both nodes serve one certificate)

Point the app at a node with the "服务器" link under the login form. One window per node, each
with settings of its own (the address is remembered per user):
  XDG_CONFIG_HOME=$dir/app-a $here/build/src/app/halcyra   # then https://localhost:$porta
  XDG_CONFIG_HOME=$dir/app-b $here/build/src/app/halcyra   # then https://localhost:$portb
Admin commands go to either node, e.g.:
  $bin admin --data-dir $dir/node-a ban NAME
Stop with: scripts/start-cluster.sh stop   (or wipe, to delete the data too)
EOF
