#!/bin/bash
# TCP throughput and the engine's CPU time per GiB through the tun inbound (each stack: system, mixed
# and the user-space one), next to the same
# transfer through the mixed inbound and over the bare veth path, all in one run; then 1,000 concurrent
# TCP flows through the tun (kernel and user-space stacks) with the engine's memory per flow.
#   bench/tun/tun_bench.sh CORE [MIB]     (root; a Release build of vesmark-core gives the real figures)
# Everything runs in network namespaces made here: "this machine" and "the internet" joined by a veth pair.
set -eu
CORE=$(realpath "$1")
MIB=${2:-2048}
HERE=$(cd "$(dirname "$0")" && pwd)
if [ "${ZV_TUN_BENCH_INNER:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
  exec env ZV_TUN_BENCH_INNER=1 unshare -n bash "$0" "$@"
fi
PY=/usr/bin/python3
DIR=$(mktemp -d)
ip link set lo up
ip link add zv-lan0 type veth peer name zv-lan1
unshare -n sleep 3600 &
peer=$!
for i in $(seq 200); do [ "$(readlink /proc/$peer/ns/net)" != "$(readlink /proc/$$/ns/net)" ] && break; sleep 0.05; done
ip link set zv-lan1 netns "$peer"
inet() { nsenter -t "$peer" -n "$@"; }
inet ip link set lo up
inet ip addr add 10.99.0.1/24 dev zv-lan1
inet ip link set zv-lan1 up
inet ip addr add 198.51.100.10/32 dev lo
ip addr add 10.99.0.2/24 dev zv-lan0
ip link set zv-lan0 up
ip route add default via 10.99.0.1
inet $PY "$HERE/load.py" sink 5201 198.51.100.10 >"$DIR/sink.out" 2>&1 &
sinkpid=$!
core=
trap '[ -n "$core" ] && kill -9 $core 2>/dev/null; kill $sinkpid $peer 2>/dev/null; wait 2>/dev/null; rm -rf "$DIR"' EXIT
for i in $(seq 200); do grep -q ready "$DIR/sink.out" 2>/dev/null && break; sleep 0.05; done

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# measure NAME [SOCKS]: one transfer of MIB MiB, with the engine's CPU time when it runs
measure() {
  local name=$1 socks=${2:-} before after out secs
  before=0
  [ -n "$core" ] && before=$(cpu_ticks "$core")
  out=$($PY "$HERE/load.py" send 198.51.100.10 5201 "$MIB" $socks)
  after=0
  [ -n "$core" ] && after=$(cpu_ticks "$core")
  secs=$(echo "$out" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p')
  awk -v n="$name" -v s="$secs" -v m="$MIB" -v c=$((after - before)) -v hz="$hz" 'BEGIN {
    gib = m / 1024; cpu = c / hz;
    printf "%-26s %9.1f MiB/s   engine CPU %6.2f s/GiB\n", n, m / s, (cpu / gib) }'
}

start_core() {
  cat >"$DIR/config.json" <<JSON
{"log": {"level": "warn"},
 "inbounds": [{"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"], "mtu": 9000, "auto_route": true,
               "strict_route": true, "stack": "$1"},
              {"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 18090}],
 "outbounds": [{"type": "direct", "tag": "direct"}],
 "route": {"auto_detect_interface": true, "final": "direct"}}
JSON
  rm -f "$DIR/ready"
  ZORVANTEL_READY_FILE="$DIR/ready" "$CORE" run -c "$DIR/config.json" >"$DIR/core.log" 2>&1 &
  core=$!
  for i in $(seq 400); do [ -e "$DIR/ready" ] && break; sleep 0.05; done
  [ -e "$DIR/ready" ] || { cat "$DIR/core.log" >&2; exit 1; }
}

stop_core() {
  kill -TERM "$core"
  wait "$core" || true
  core=
}

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

echo "transfer of $MIB MiB per path, $(nproc) processors, core: $CORE"
measure "bare veth (no engine)"
for stack in system mixed gvisor; do
  start_core "$stack"
  measure "tun ($stack stack)"
  measure "mixed inbound -> direct" "127.0.0.1:18090"
  stop_core
done

# flows STACK: 1,000 connections held open through the tun, and the engine's memory per connection
flows() {
  start_core "$1"
  local base now held holder
  base=$(rss_kib "$core")
  rm -f "$DIR/hold.in" "$DIR/hold.out"
  mkfifo "$DIR/hold.in"
  $PY "$HERE/load.py" hold 198.51.100.10 5201 1000 <"$DIR/hold.in" >"$DIR/hold.out" &
  holder=$!
  exec 3>"$DIR/hold.in"
  for i in $(seq 600); do grep -q held "$DIR/hold.out" 2>/dev/null && break; sleep 0.1; done
  sleep 1
  held=$(sed -n 's/held=//p' "$DIR/hold.out")
  now=$(rss_kib "$core")
  echo "1000 concurrent TCP flows through the tun ($1 stack): held $held; engine RSS $base KiB -> $now KiB," \
    "$(( (now - base) * 1024 / 1000 )) bytes per flow"
  echo >&3
  exec 3>&-
  wait "$holder" || true
  stop_core
}
flows system
flows gvisor
