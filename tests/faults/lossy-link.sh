#!/usr/bin/env bash
# Two network namespaces joined by one veth pair that loses a share of the packets in each direction.
#
#   lossy-link.sh up <prefix> <percent>   <prefix>-a holds 10.77.0.1, <prefix>-b holds 10.77.0.2
#   lossy-link.sh stats <prefix>          "<ns> <packets seen> <packets dropped>" for each receiving end
#   lossy-link.sh down <prefix>           remove both (also what a killed run of this script's users left)
#
# The loss is an nftables rule on each end's ingress that drops packets at random (this kernel has no netem).
# Senders are kept from handing the link GSO bursts (gso_max_segs 1), so every packet is dropped or kept on its
# own, as on a real lossy link. Traffic never leaves these namespaces.
set -euo pipefail
cmd=${1:?usage}; p=${2:?prefix}; pct=${3:-5}

down() {
  for n in a b; do ip netns del "$p-$n" 2>/dev/null || true; done
}

# Namespaces of earlier runs whose process (the number in the prefix) is gone.
sweep() {
  local name pid
  for name in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^qf[0-9]+-[ab]$' || true); do
    pid=${name#qf}; pid=${pid%-*}
    [ -d "/proc/$pid" ] || ip netns del "$name" 2>/dev/null || true
  done
}

up() {
  sweep
  down
  ip netns add "$p-a"
  ip netns add "$p-b"
  ip -n "$p-a" link set lo up
  ip -n "$p-b" link set lo up
  ip -n "$p-a" link add veth0 type veth peer name veth0 netns "$p-b"
  ip -n "$p-a" addr add 10.77.0.1/24 dev veth0
  ip -n "$p-b" addr add 10.77.0.2/24 dev veth0
  local n
  for n in a b; do
    ip -n "$p-$n" link set veth0 gso_max_segs 1
    ip -n "$p-$n" link set veth0 up
    ip netns exec "$p-$n" nft -f - <<NFT
table netdev lossy {
  chain ingress {
    type filter hook ingress device "veth0" priority 0; policy accept;
    counter
    numgen random mod 100 < $pct counter drop
  }
}
NFT
  done
}

stats() {
  local n
  for n in a b; do
    ip netns exec "$p-$n" nft list table netdev lossy |
      awk -v ns="$p-$n" 'match($0, /packets [0-9]+/) { c[i++] = substr($0, RSTART + 8, RLENGTH - 8) }
                         END { print ns, c[0], c[1] }'
  done
}

case "$cmd" in
  up) up ;;
  stats) stats ;;
  down) down ;;
  *) echo "usage: $0 up|stats|down <prefix> [percent]" >&2; exit 2 ;;
esac
