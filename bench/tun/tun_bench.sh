#!/bin/bash
# TCP throughput and the engine's CPU time per GiB through the tun inbound (each stack: system, mixed
# and the user-space one), next to the same transfer through the mixed inbound and over the bare veth
# path, all in one run; then 1,000 concurrent TCP flows through the tun (kernel and user-space stacks)
# with the engine's memory per flow.
#   bench/tun/tun_bench.sh CORE [MIB] [ROUNDS] [STREAMS]
#     (root; a Release build of vesmark-core gives the real figures; the load, tun_load, is taken from the
#     same build folder, or from $TUN_LOAD)
# Everything runs in network namespaces made here: "this machine" and "the internet" joined by a veth
# pair. The load sends over STREAMS parallel connections, a thread each, so that the bare veth figure is
# the path's and not the load's. On its way out the bench checks that no process it started is left, in
# either namespace, and says so.
set -eu
CORE=$(realpath "$1")
MIB=${2:-2048}
ROUNDS=${3:-3}
STREAMS=${4:-4}
LOAD=${TUN_LOAD:-$(dirname "$CORE")/../bench/tun/tun_load}
if [ "${ZV_TUN_BENCH_INNER:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
  [ -x "$LOAD" ] || { echo "no load program at $LOAD (build the tun_load target)" >&2; exit 1; }
  exec env ZV_TUN_BENCH_INNER=1 unshare -n bash "$0" "$@"
fi
DIR=$(mktemp -d)
core= sinkpid= peer= holder=

# Every process in this namespace or the peer's other than this shell, as "pid command" lines. Builtins
# only, so that the check sees no process of its own.
leftovers() {
  local p
  for p in /proc/[0-9]*; do
    [ "${p#/proc/}" = $$ ] || [ "${p#/proc/}" = "$BASHPID" ] && continue
    if [ "$p/ns/net" -ef /proc/$$/ns/net ] || { [ -e /proc/$$/fd/9 ] && [ "$p/ns/net" -ef /proc/$$/fd/9 ]; }; then
      echo "${p#/proc/} $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)"
    fi
  done
}

finish() {
  local status=$? left
  for p in $core $holder $sinkpid $peer; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$DIR"
  left=$(leftovers)
  if [ -n "$left" ]; then
    echo "FAILED: the bench leaves processes behind (ended now):"
    echo "$left"
    for p in $(echo "$left" | cut -d' ' -f1); do kill -9 "$p" 2>/dev/null || true; done
    echo "@check tun bench leaves no process | FAILED"
    exit 1
  fi
  echo "left no process behind (checked in both namespaces)"
  echo "@check tun bench leaves no process | pass"
  exit "$status"
}
trap finish EXIT

ip link set lo up
ip link add zv-lan0 type veth peer name zv-lan1
unshare -n sleep 3600 &
peer=$!
for i in $(seq 200); do [ "$(readlink /proc/$peer/ns/net)" != "$(readlink /proc/$$/ns/net)" ] && break; sleep 0.05; done
# Held open so that a process left in the peer's namespace is still found once the peer is gone.
exec 9</proc/$peer/ns/net
ip link set zv-lan1 netns "$peer"
inet() { nsenter -t "$peer" -n "$@"; }
inet ip link set lo up
inet ip addr add 10.99.0.1/24 dev zv-lan1
inet ip link set zv-lan1 up
inet ip addr add 198.51.100.10/32 dev lo
ip addr add 10.99.0.2/24 dev zv-lan0
ip link set zv-lan0 up
ip route add default via 10.99.0.1
# Started directly (nsenter enters and then becomes the sink), so that $! is the sink itself.
nsenter -t "$peer" -n "$LOAD" sink 5201 198.51.100.10 >"$DIR/sink.out" 2>&1 9<&- &
sinkpid=$!
for i in $(seq 200); do grep -q ready "$DIR/sink.out" 2>/dev/null && break; sleep 0.05; done

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# measure NAME SOCKS FIGURE:SIDE...: one transfer of MIB MiB (through the SOCKS proxy when not "-"), with
# the engine's CPU time when it runs; a line for the reader, and for bench/report.py the throughput (and
# the engine's CPU per GiB) as each FIGURE's SIDE ("ours" or "peer NAME").
measure() {
  local name=$1 socks=$2 before after out secs spec
  shift 2
  [ "$socks" = - ] && socks=
  before=0
  [ -n "$core" ] && before=$(cpu_ticks "$core")
  out=$("$LOAD" send 198.51.100.10 5201 "$MIB" "$STREAMS" $socks 9<&-)
  after=0
  [ -n "$core" ] && after=$(cpu_ticks "$core")
  secs=$(echo "$out" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p')
  awk -v n="$name" -v s="$secs" -v m="$MIB" -v c=$((after - before)) -v hz="$hz" -v engine="$core" -v specs="$*" 'BEGIN {
    gib = m / 1024; cpu = c / hz;
    printf "%-26s %9.1f MiB/s   engine CPU %6.2f s/GiB\n", n, m / s, (cpu / gib)
    k = split(specs, list, " ")
    for (i = 1; i <= k; i++) {
      split(list[i], fs, ":"); gsub(/_/, " ", fs[1]); gsub(/_/, " ", fs[2])
      printf "@bench %s MiB/s | %s | %.1f\n", fs[1], fs[2], m / s
      if (engine != "") printf "@bench %s engine CPU s/GiB | %s | %.3f\n", fs[1], fs[2], cpu / gib
    } }'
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
  ZORVANTEL_READY_FILE="$DIR/ready" "$CORE" run -c "$DIR/config.json" >"$DIR/core.log" 2>&1 9<&- &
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

echo "transfer of $MIB MiB per path over $STREAMS parallel connections, $ROUNDS rounds, $(nproc) processors, core: $CORE"
for r in $(seq "$ROUNDS"); do
  measure "bare veth (no engine)" - "mixed_inbound_->_direct_over_veth:peer_bare_veth"
done
for stack in system mixed gvisor; do
  start_core "$stack"
  for r in $(seq "$ROUNDS"); do
    measure "tun ($stack stack)" - "tun_(${stack}_stack):ours"
    measure "mixed inbound -> direct" 127.0.0.1:18090 "tun_(${stack}_stack):peer_mixed_inbound" \
      "mixed_inbound_->_direct_over_veth:ours"
  done
  stop_core
done
for stack in system mixed gvisor; do
  echo "@goal tun ($stack stack) MiB/s | ratio >= 0.8"
  echo "@goal tun ($stack stack) engine CPU s/GiB | reported"
done
echo "@goal mixed inbound -> direct over veth MiB/s | ratio >= 0.7"
echo "@goal mixed inbound -> direct over veth engine CPU s/GiB | reported"

# flows STACK: 1,000 connections held open through the tun, and the engine's memory per connection
flows() {
  start_core "$1"
  local base now held
  base=$(rss_kib "$core")
  rm -f "$DIR/hold.in" "$DIR/hold.out"
  mkfifo "$DIR/hold.in"
  "$LOAD" hold 198.51.100.10 5201 1000 <"$DIR/hold.in" >"$DIR/hold.out" 9<&- &
  holder=$!
  exec 3>"$DIR/hold.in"
  for i in $(seq 600); do grep -q held "$DIR/hold.out" 2>/dev/null && break; sleep 0.1; done
  sleep 1
  held=$(sed -n 's/held=//p' "$DIR/hold.out")
  now=$(rss_kib "$core")
  echo "1000 concurrent TCP flows through the tun ($1 stack): held $held; engine RSS $base KiB -> $now KiB," \
    "$(( (now - base) * 1024 / 1000 )) bytes per flow"
  echo "@bench tun ($1 stack) memory per held flow, bytes | ours | $(( (now - base) * 1024 / 1000 ))"
  echo "@goal tun ($1 stack) memory per held flow, bytes | bounded"
  echo >&3
  exec 3>&-
  wait "$holder" || true
  holder=
  stop_core
}
flows system
flows gvisor
