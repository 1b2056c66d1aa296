#!/usr/bin/env bash
# A small network made of namespaces for NAT tests: a "public" bridge with the relay, and two private networks,
# each behind its own NAT router (nftables masquerade), one for the host and one for the visitor.
#
#   netns-lab.sh up <prefix> [cone|random]   build it
#     cone:   each NAT keeps the source port for every destination (endpoint-independent mapping), lets in only
#             answers to what went out, and drops unsolicited packets addressed to itself, as home routers do. A
#             router that kept those would hold a conntrack entry for the peer's first Ping and so move our own
#             mapping towards the peer onto another port: no router two hops from its peer on the Internet.
#     random: both NATs pick a random port per destination
#   netns-lab.sh down <prefix>               tear it down (also removes what a crashed run left)
#   netns-lab.sh cut <prefix> | restore <prefix>   drop / allow UDP between the two NATs' public addresses
#
# Namespaces: <prefix>-pub (relay, 10.99.0.1), <prefix>-nat1 (10.99.0.11 / 10.88.1.1), <prefix>-host (10.88.1.2),
# <prefix>-nat2 (10.99.0.12 / 10.88.2.1), <prefix>-vis (10.88.2.2). Traffic never leaves these namespaces.
set -euo pipefail
cmd=${1:?usage}; p=${2:?prefix}; mode=${3:-cone}

ns() { ip netns exec "$p-$1" "${@:2}"; }

down() {
  for n in pub nat1 host nat2 vis; do ip netns del "$p-$n" 2>/dev/null || true; done
}

nat_rules() {  # <ns> <wan-if> <mode>
  local flags=""
  [ "$3" = random ] && flags="random,fully-random"
  ns "$1" nft -f - <<NFT
table ip lab {
  chain post { type nat hook postrouting priority srcnat; oifname "$2" masquerade $flags; }
  chain filter_forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "lan" accept
  }
  chain filter_input {
    type filter hook input priority filter; policy accept;
    iifname "$2" ct state new counter drop
  }
}
NFT
}

up() {
  down
  for n in pub nat1 host nat2 vis; do ip netns add "$p-$n"; ns "$n" ip link set lo up; done
  ns pub ip link add br0 type bridge
  ns pub ip link set br0 up
  ns pub ip addr add 10.99.0.1/24 dev br0
  local i
  for i in 1 2; do
    ip link add "$p-w$i" type veth peer name wan netns "$p-nat$i"
    ip link set "$p-w$i" netns "$p-pub"
    ns pub ip link set "$p-w$i" master br0 up
    ns "nat$i" ip addr add "10.99.0.1$i/24" dev wan
    ns "nat$i" ip link set wan up
    local inner=host; [ $i = 2 ] && inner=vis
    ip link add "$p-l$i" type veth peer name eth0 netns "$p-$inner"
    ip link set "$p-l$i" netns "$p-nat$i"
    ns "nat$i" ip link set "$p-l$i" name lan
    ns "nat$i" ip addr add "10.88.$i.1/24" dev lan
    ns "nat$i" ip link set lan up
    ns "nat$i" sysctl -qw net.ipv4.ip_forward=1
    ns "$inner" ip addr add "10.88.$i.2/24" dev eth0
    ns "$inner" ip link set eth0 up
    ns "$inner" ip route add default via "10.88.$i.1"
    nat_rules "nat$i" wan "$mode"
  done
  # The public side routes nothing private: each NAT is reachable only at its public address.
}

cut() {
  ns pub nft -f - <<NFT
table bridge cut {
  chain filter_forward { type filter hook forward priority filter; ip saddr 10.99.0.11 ip daddr 10.99.0.12 udp dport != 3340 drop; ip saddr 10.99.0.12 ip daddr 10.99.0.11 udp dport != 3340 drop; }
}
NFT
}
restore() { ns pub nft delete table bridge cut 2>/dev/null || true; }

case "$cmd" in
  up) up ;;
  down) down ;;
  cut) cut ;;
  restore) restore ;;
  *) echo "usage: $0 up|down|cut|restore <prefix> [cone|random]" >&2; exit 2 ;;
esac
