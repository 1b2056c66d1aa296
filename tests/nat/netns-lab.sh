#!/usr/bin/env bash
# A small network made of namespaces for NAT tests: a "public" bridge with the relay and two ISP routers, and
# behind each ISP a NAT router (nftables masquerade) with a private network: one for the host, one for the visitor.
# Between the two NATs lie two routers, as on the Internet, so a Ping sent with a small TTL opens its own NAT and
# dies before it reaches the other one.
#
#   netns-lab.sh up <prefix> [cone|cone-open|random]   build it
#     cone:      each NAT keeps the source port for every destination (endpoint-independent mapping), lets in only
#                answers to what went out, and drops unsolicited packets addressed to itself, as home routers do.
#     cone-open: the same, but the NAT router takes unsolicited packets addressed to itself (no input firewall):
#                each keeps a conntrack entry, so a peer's Ping that arrives before our own first packet to the peer
#                left makes our NAT move that mapping onto another port.
#     random:    both NATs pick a random port per destination
#   netns-lab.sh down <prefix>               tear it down (also removes what a crashed run left)
#   netns-lab.sh cut <prefix> | restore <prefix>   drop / allow UDP between the two NATs' public addresses
#
# Namespaces: <prefix>-pub (relay, 10.99.0.1), <prefix>-isp1 (10.99.0.21 / 10.99.11.1), <prefix>-isp2 (10.99.0.22 /
# 10.99.12.1), <prefix>-nat1 (10.99.11.2 / 10.88.1.1), <prefix>-host (10.88.1.2), <prefix>-nat2 (10.99.12.2 /
# 10.88.2.1), <prefix>-vis (10.88.2.2). Traffic never leaves these namespaces.
set -euo pipefail
cmd=${1:?usage}; p=${2:?prefix}; mode=${3:-cone}
NAMESPACES="pub isp1 isp2 nat1 host nat2 vis"

ns() { ip netns exec "$p-$1" "${@:2}"; }

down() {
  for n in $NAMESPACES; do ip netns del "$p-$n" 2>/dev/null || true; done
}

nat_rules() {  # <ns> <wan-if> <mode>
  local flags="" input=""
  [ "$3" = random ] && flags="random,fully-random"
  [ "$3" = cone-open ] || input="iifname \"$2\" ct state new drop"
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
    $input
  }
}
NFT
}

# A veth pair with one end in each namespace: wire <ns-a> <name-a> <ns-b> <name-b>
wires=0
wire() {
  wires=$((wires + 1))
  local tmp_a="${p}a$wires" tmp_b="${p}b$wires"
  ip link add "$tmp_a" type veth peer name "$tmp_b"
  ip link set "$tmp_a" netns "$p-$1"
  ip link set "$tmp_b" netns "$p-$3"
  ns "$1" ip link set "$tmp_a" name "$2"
  ns "$3" ip link set "$tmp_b" name "$4"
  ns "$1" ip link set "$2" up
  ns "$3" ip link set "$4" up
}

up() {
  case "$mode" in cone|cone-open|random) ;; *) echo "unknown mode $mode" >&2; exit 2 ;; esac
  down
  for n in $NAMESPACES; do ip netns add "$p-$n"; ns "$n" ip link set lo up; done
  ns pub ip link add br0 type bridge
  ns pub ip link set br0 up
  ns pub ip addr add 10.99.0.1/24 dev br0
  local i other
  for i in 1 2; do
    other=$((3 - i))
    wire pub "w$i" "isp$i" wan
    ns pub ip link set "w$i" master br0
    ns "isp$i" ip addr add "10.99.0.2$i/24" dev wan
    wire "isp$i" cust "nat$i" wan
    ns "isp$i" ip addr add "10.99.1$i.1/24" dev cust
    ns "isp$i" ip route add "10.99.1$other.0/24" via "10.99.0.2$other"
    ns "isp$i" sysctl -qw net.ipv4.ip_forward=1
    ns pub ip route add "10.99.1$i.0/24" via "10.99.0.2$i"

    local inner=host; [ $i = 2 ] && inner=vis
    ns "nat$i" ip addr add "10.99.1$i.2/24" dev wan
    ns "nat$i" ip route add default via "10.99.1$i.1"
    wire "nat$i" lan "$inner" eth0
    ns "nat$i" ip addr add "10.88.$i.1/24" dev lan
    ns "nat$i" sysctl -qw net.ipv4.ip_forward=1
    ns "$inner" ip addr add "10.88.$i.2/24" dev eth0
    ns "$inner" ip route add default via "10.88.$i.1"
    nat_rules "nat$i" wan "$mode"
  done
  # The public side routes nothing private: each NAT is reachable only at its public address.
}

cut() {
  ns pub nft -f - <<NFT
table bridge cut {
  chain filter_forward { type filter hook forward priority filter; ip saddr 10.99.11.2 ip daddr 10.99.12.2 udp dport != 3340 drop; ip saddr 10.99.12.2 ip daddr 10.99.11.2 udp dport != 3340 drop; }
}
NFT
}
restore() { ns pub nft delete table bridge cut 2>/dev/null || true; }

case "$cmd" in
  up) up ;;
  down) down ;;
  cut) cut ;;
  restore) restore ;;
  *) echo "usage: $0 up|down|cut|restore <prefix> [cone|cone-open|random]" >&2; exit 2 ;;
esac
