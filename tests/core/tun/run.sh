#!/bin/bash
# Runs inside `unshare -n`: this namespace is "this machine"; a second one, joined by a veth pair, is
# "the internet" with HTTP, HTTPS and UDP echo servers on 198.51.100.10 and .11 and [2001:db8::10], and
# dnsmasq on 10.99.0.1 answering web.zv.test. The engine runs here with a tun inbound.
#   run.sh traffic STACK | restart | bad STACK COUNT | redirect STACK
# Prints key=value lines for the test to check. Needs CORE, DIR and HERE (this folder) in the environment.
set -u
PY=/usr/bin/python3
ip link set lo up
ip link add zv-lan0 type veth peer name zv-lan1
unshare -n sleep 600 &
peer=$!
for i in $(seq 200); do [ "$(readlink /proc/$peer/ns/net)" != "$(readlink /proc/$$/ns/net)" ] && break; sleep 0.05; done
ip link set zv-lan1 netns "$peer"
inet() { nsenter -t "$peer" -n "$@"; }
inet ip link set lo up
inet ip addr add 10.99.0.1/24 dev zv-lan1
inet ip -6 addr add fd99::1/64 dev zv-lan1 nodad
inet ip link set zv-lan1 up
inet ip addr add 198.51.100.10/32 dev lo
inet ip addr add 198.51.100.11/32 dev lo
inet ip -6 addr add 2001:db8::10/128 dev lo
inet ip route add 10.99.0.0/24 dev zv-lan1 2>/dev/null
ip addr add 10.99.0.2/24 dev zv-lan0
ip -6 addr add fd99::2/64 dev zv-lan0 nodad
ip link set zv-lan0 up
ip route add default via 10.99.0.1
ip -6 route add default via fd99::1
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=web.zv.test -days 2 -keyout "$DIR/key.pem" -out "$DIR/cert.pem" 2>/dev/null
# Started by nsenter itself, not through the function: a backgrounded function is a subshell, and
# killing it would leave the server running outside every namespace's end.
nsenter -t "$peer" -n $PY "$HERE/peer.py" "$DIR/cert.pem" "$DIR/key.pem" 198.51.100.10 198.51.100.11 2001:db8::10 >"$DIR/peer.out" 2>&1 &
pypeer=$!
nsenter -t "$peer" -n /usr/sbin/dnsmasq -k --no-resolv --no-hosts --conf-file=/dev/null --pid-file= --user=root --group=root \
  --listen-address=10.99.0.1 --bind-interfaces --local=/zv.test/ --host-record=web.zv.test,198.51.100.10 \
  2>"$DIR/dnsmasq.log" &
dm=$!
for i in $(seq 200); do grep -q ready "$DIR/peer.out" 2>/dev/null && break; sleep 0.05; done

core=
cleanup() {
  [ -n "$core" ] && kill -9 "$core" 2>/dev/null
  kill "$pypeer" "$dm" "$peer" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT

# config STACK STRICT EXTRA_RULES [EXTRA_TUN_MEMBERS]
config() {
  local stack=$1 strict=$2 rules=$3 extra=${4:-}
  cat >"$DIR/config.json" <<JSON
{"log": {"level": "debug"},
 "dns": {"servers": [{"type": "udp", "tag": "remote", "server": "10.99.0.1"},
                     {"type": "fakeip", "tag": "fake", "inet4_range": "198.18.0.0/15", "inet6_range": "fc00::/18"}],
         "rules": [{"query_type": ["A", "AAAA"], "server": "fake"}], "final": "remote"},
 "inbounds": [{"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"], "mtu": 1500,
               "auto_route": true, "strict_route": $strict, "dns_mode": "hijack", "stack": "$stack", $extra
               "route_exclude_address": ["198.51.100.11/32"]},
              {"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 18090}],
 "outbounds": [{"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}],
 "route": {"auto_detect_interface": true, "default_domain_resolver": "remote", "final": "direct",
           "rules": [{"inbound": ["tun-in"], "action": "sniff"},
                     {"inbound": ["tun-in"], "protocol": "dns", "action": "hijack-dns"},
                     {"inbound": ["tun-in"], "port": 53, "action": "hijack-dns"},
                     $rules
                     {"inbound": ["tun-in"], "protocol": "stun", "action": "route", "outbound": "direct"}]}}
JSON
}

start() {
  rm -f "$DIR/ready"
  ZORVANTEL_READY_FILE="$DIR/ready" "$CORE" run -c "$DIR/config.json" >>"$DIR/core.log" 2>&1 &
  core=$!
  for i in $(seq 400); do [ -e "$DIR/ready" ] && break; kill -0 "$core" 2>/dev/null || break; sleep 0.05; done
  [ -e "$DIR/ready" ] && echo "started=yes" || echo "started=no"
}

stop() {
  kill -TERM "$core" 2>/dev/null
  wait "$core"
  echo "exit=$?"
  core=
}

ours() {
  local r4 r6 t4 t6
  r4=$(ip -4 rule list | grep -c -E '^2310[0-9]:')
  r6=$(ip -6 rule list | grep -c -E '^2310[0-9]:')
  t4=$(ip -4 route show table 23126 | wc -l)
  t6=$(ip -6 route show table 23126 | wc -l)
  echo "$1=$r4,$r6,$t4,$t6"
}

http() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@"; }

case "$1" in
traffic)
  config "$2" true '{"inbound": ["tun-in"], "ip_version": 6, "action": "reject"},'
  start
  echo "http=$(http http://198.51.100.10/)"
  echo "https=$(http -k https://198.51.100.10/)"
  # Large enough for the kernel to hand over segmentation-offloaded packets in both directions.
  echo "big=$(curl -s --max-time 60 http://198.51.100.10/big/20000000 | wc -c)"
  head -c 20000000 /dev/zero >"$DIR/upload"
  echo "big_up=$(curl -s --max-time 60 -H 'Expect:' --data-binary @"$DIR/upload" http://198.51.100.10/)"
  echo "$($PY "$HERE/client.py" udp-echo 198.51.100.10)"
  echo "$($PY "$HERE/client.py" dns 203.0.113.53 web.zv.test | sed 's/^dns=/hijacked=/')"
  fake=$($PY "$HERE/client.py" dns 192.0.2.1 web.zv.test | sed 's/^dns=//')
  echo "fake=$fake"
  echo "fake_http=$(http "http://$fake/")"
  echo "v6=$(http -g 'http://[2001:db8::10]/')"
  echo "excluded=$(http http://198.51.100.11/)"
  echo "tun_has_address=$(ip -o addr show dev zorvantel0 | grep -c -E '172.19.0.1/30|fdfe:dcba:9876::1/126')"
  stop
  # A block rule stops each of them; the excluded address and IPv6 (no reject rule now) still pass.
  config "$2" false '{"inbound": ["tun-in"], "ip_cidr": ["198.51.100.0/24"], "action": "reject"},'
  start
  echo "blocked_http=$(http http://198.51.100.10/)"
  echo "blocked_https=$(http -k https://198.51.100.10/)"
  echo "blocked_$($PY "$HERE/client.py" udp-echo 198.51.100.10)"
  echo "blocked_excluded=$(http http://198.51.100.11/)"
  echo "blocked_v6=$(http -g 'http://[2001:db8::10]/')"
  stop
  ;;
restart)
  config system true ''
  start
  ours running
  kill -9 "$core"
  wait "$core" 2>/dev/null
  core=
  ours killed
  start
  ours restarted
  echo "http=$(http http://198.51.100.10/)"
  stop
  ours stopped
  ;;
redirect)
  tables() { nft list tables 2>/dev/null | grep -c 'inet zorvantel_redirect'; }
  config "$2" true '' '"auto_redirect": true,'
  start
  echo "table_running=$(tables)"
  echo "http=$(http http://198.51.100.10/)"
  echo "https=$(http -k https://198.51.100.10/)"
  echo "big=$(curl -s --max-time 60 http://198.51.100.10/big/20000000 | wc -c)"
  fake=$($PY "$HERE/client.py" dns 192.0.2.1 web.zv.test | sed 's/^dns=//')
  echo "fake_http=$(http "http://$fake/")"
  echo "v6=$(http -g 'http://[2001:db8::10]/')"
  echo "excluded=$(http http://198.51.100.11/)"
  echo "$($PY "$HERE/client.py" udp-echo 198.51.100.10)"
  kill -9 "$core"
  wait "$core" 2>/dev/null
  core=
  echo "table_killed=$(tables)"
  start
  echo "table_restarted=$(tables)"
  echo "http_again=$(http http://198.51.100.10/)"
  stop
  echo "table_stopped=$(tables)"
  ;;
bad)
  config "$2" true ''
  start
  # A long queue on the device, so the flood reaches the engine instead of being cut short by the kernel.
  ip link set zorvantel0 txqueuelen 50000
  echo "$($PY "$HERE/client.py" bad zorvantel0)"
  echo "$($PY "$HERE/client.py" syn-flood zorvantel0 "$3")"
  echo "http=$(http http://198.51.100.10/)"
  echo "$($PY "$HERE/client.py" udp-echo 198.51.100.10)"
  stop
  grep -o 'closed after .*' "$DIR/core.log" | sed 's/^/summary=/'
  ;;
esac
