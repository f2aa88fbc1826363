#!/usr/bin/env bash
# Private network topologies for tests and benchmarks, built with iproute2
# and nftables: a NAS namespace and a headset namespace joined by a veth
# pair, random loss on that link, and optionally a NAT router in front of
# the headset. Every interface is created directly inside the namespaces
# this script makes; nothing is ever added to, or changed in, the namespace
# it is run from, and no namespace gets a route to the machine's interfaces.
#
#   netlab.sh up     PREFIX             namespaces PREFIX-nas and PREFIX-hs
#   netlab.sh loss   PREFIX PERMILLE    random loss of incoming packets, both sides
#   netlab.sh nat    PREFIX             adds PREFIX-nat, a NAT router for the headset
#   netlab.sh exec   PREFIX nas|hs|nat COMMAND [ARG...]
#   netlab.sh status PREFIX
#   netlab.sh down   PREFIX [--kill]
#
# Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN). See README.md beside it.
set -euo pipefail

readonly SELF="netlab"

# Addresses of the direct link (the "LAN" between the NAS and the headset).
readonly NAS_IF=nas0 HS_IF=hs0
readonly NAS_V4=10.88.0.1 HS_V4=10.88.0.2 LAN_V4_BITS=24
readonly NAS_V6=fd88::1 HS_V6=fd88::2 LAN_V6_BITS=64
# The NAT topology: the headset's private side and the router's "WAN" side,
# which reaches the NAS on a second veth pair. 198.51.100.0/24 is a
# documentation range (TEST-NET-2): it can never be a real address here.
readonly HS_PRIV_IF=hs1 NAT_LAN_IF=lan0 NAT_WAN_IF=wan0 NAS_WAN_IF=nas1
readonly HS_PRIV_V4=10.89.0.2 NAT_LAN_V4=10.89.0.1 PRIV_V4_BITS=24
readonly NAT_WAN_V4=198.51.100.2 NAS_WAN_V4=198.51.100.1 WAN_V4_BITS=24

# nftables tables owned by this script, inside the lab namespaces only.
readonly LOSS_TABLE=netlab_loss NAT_TABLE=netlab_nat

log() { printf '%s: %s\n' "$SELF" "$*" >&2; }
die() { log "error: $*"; exit 1; }

usage() {
  cat >&2 <<'EOF'
usage: netlab.sh up     PREFIX
       netlab.sh loss   PREFIX PERMILLE        (0-1000; 0 removes the loss)
       netlab.sh nat    PREFIX
       netlab.sh exec   PREFIX nas|hs|nat COMMAND [ARG...]
       netlab.sh status PREFIX
       netlab.sh down   PREFIX [--kill]
PREFIX: 1-10 characters from a-z, 0-9 and '-', starting with a letter or digit.
EOF
  exit 2
}

# The prefix names the namespaces (PREFIX-nas, PREFIX-hs, PREFIX-nat); kept
# short and plain so that nothing else can be named by accident.
check_prefix() {
  [[ "$1" =~ ^[a-z0-9][a-z0-9-]{0,9}$ ]] || { log "bad prefix '$1'"; usage; }
}

require_tools() {
  ((EUID == 0)) || die "needs root (network namespaces, veth pairs, nftables)"
  local cmd
  for cmd in ip nft; do
    command -v "$cmd" >/dev/null 2>&1 || [[ -x "/usr/sbin/$cmd" || -x "/sbin/$cmd" ]] ||
      die "'$cmd' is missing (Debian packages iproute2 and nftables; scripts/setup installs both)"
  done
  PATH="$PATH:/usr/sbin:/sbin"
}

ns_exists() { [[ -e "/run/netns/$1" ]] && ip netns list | awk '{ print $1 }' | grep -qx -- "$1"; }

# Every namespace this script creates carries a mark on its loopback
# interface, set right after its creation. A namespace of the same name
# without that mark belongs to someone else and is never touched.
mark_of() { echo "netlab $1"; }
ns_is_ours() {
  ip -n "$1" link show dev lo 2>/dev/null | grep -qxF "    alias $(mark_of "$1")"
}
require_ours() {
  ns_exists "$1" || die "namespace $1 does not exist (run: netlab.sh up ${1%-*})"
  ns_is_ours "$1" || die "namespace $1 was not made by netlab.sh; leaving it alone"
}

create_ns() {
  local ns="$1"
  if ns_exists "$ns"; then die "namespace $ns already exists"; fi
  ip netns add "$ns"
  ip -n "$ns" link set dev lo alias "$(mark_of "$ns")"
  ip -n "$ns" link set dev lo up
  # No forwarding anywhere but in the NAT router, whatever the defaults of
  # new namespaces are on this kernel.
  ip netns exec "$ns" sysctl -q -w net.ipv4.ip_forward=0 net.ipv6.conf.all.forwarding=0
}

delete_ns() {
  local ns="$1" kill_left="$2" pids
  ns_exists "$ns" || return 0
  ns_is_ours "$ns" || die "namespace $ns was not made by netlab.sh; leaving it alone"
  pids="$(ip netns pids "$ns" 2>/dev/null | tr '\n' ' ')"
  if [[ -n "${pids// /}" ]]; then
    if ((kill_left)); then
      log "stopping the processes left in $ns: $pids"
      # shellcheck disable=SC2086 # one pid per word
      kill -TERM $pids 2>/dev/null || true
      local i
      for ((i = 0; i < 50; i++)); do
        [[ -z "$(ip netns pids "$ns" 2>/dev/null)" ]] && break
        sleep 0.1
      done
      pids="$(ip netns pids "$ns" 2>/dev/null | tr '\n' ' ')"
      # shellcheck disable=SC2086
      if [[ -n "${pids// /}" ]]; then kill -KILL $pids 2>/dev/null || true; fi
    else
      log "warning: processes still run in $ns ($pids); the namespace lives on, unnamed, until they exit"
    fi
  fi
  # Deleting the namespace deletes the veth ends in it, and with them their
  # peers in the other lab namespaces.
  ip netns delete "$ns"
}

# An address with its broadcast address (brd +), so subnet broadcasts work.
add_v4() { ip -n "$1" addr add "$2/$3" brd + dev "$4"; }
add_v6() { ip -n "$1" -6 addr add "$2/$3" dev "$4" nodad; }

cmd_up() {
  local p="$1" nas="$1-nas" hs="$1-hs"
  # A lab of the same name from an earlier run (a test that crashed, say)
  # is replaced: repeated runs always start from the same state.
  if ns_exists "$nas" || ns_exists "$hs" || ns_exists "$p-nat"; then
    log "replacing the existing lab $p"
    cmd_down "$p" 0
  fi
  # Clean up a half-made lab if any step fails.
  trap 'log "up failed; removing the partial lab"; cmd_down "$p" 0 || true' ERR
  create_ns "$nas"
  create_ns "$hs"
  # Both ends are created inside their namespaces: the pair never exists in
  # the namespace this script runs in.
  ip link add name "$NAS_IF" netns "$nas" type veth peer name "$HS_IF" netns "$hs"
  add_v4 "$nas" "$NAS_V4" "$LAN_V4_BITS" "$NAS_IF"
  add_v4 "$hs" "$HS_V4" "$LAN_V4_BITS" "$HS_IF"
  add_v6 "$nas" "$NAS_V6" "$LAN_V6_BITS" "$NAS_IF"
  add_v6 "$hs" "$HS_V6" "$LAN_V6_BITS" "$HS_IF"
  ip -n "$nas" link set dev "$NAS_IF" up
  ip -n "$hs" link set dev "$HS_IF" up
  # The limited broadcast (255.255.255.255) needs a route to leave by; this
  # one leads only to the other lab namespace.
  ip -n "$nas" route add 255.255.255.255/32 dev "$NAS_IF"
  ip -n "$hs" route add 255.255.255.255/32 dev "$HS_IF"
  trap - ERR
  log "lab $p up: $nas ($NAS_IF $NAS_V4/$LAN_V4_BITS $NAS_V6/$LAN_V6_BITS)" \
    "<-> $hs ($HS_IF $HS_V4/$LAN_V4_BITS $HS_V6/$LAN_V6_BITS)"
}

# Random loss on every packet a lab namespace receives from a veth (the
# loopback is spared), in the input hook: a drop in the output hook would
# make the sender's send fail instead of losing the datagram on the way.
# The table is replaced as a whole, in one transaction.
set_loss() {
  local ns="$1" permille="$2"
  if ((permille == 0)); then
    nft_in "$ns" "table inet $LOSS_TABLE
delete table inet $LOSS_TABLE"
  else
    nft_in "$ns" "table inet $LOSS_TABLE
delete table inet $LOSS_TABLE
table inet $LOSS_TABLE {
  chain input {
    type filter hook input priority -300; policy accept;
    iifname != \"lo\" numgen random mod 1000 < $permille drop
  }
}"
  fi
}

nft_in() { ip netns exec "$1" nft -f - <<<"$2"; }

cmd_loss() {
  local p="$1" permille="$2"
  [[ "$permille" =~ ^[0-9]+$ ]] && ((10#$permille <= 1000)) || die "loss must be 0-1000 (per mille), not '$permille'"
  permille=$((10#$permille))
  require_ours "$p-nas"
  require_ours "$p-hs"
  set_loss "$p-nas" "$permille"
  set_loss "$p-hs" "$permille"
  log "lab $p: loss ${permille}/1000 of incoming packets in $p-nas and in $p-hs"
}

cmd_nat() {
  local p="$1" nas="$1-nas" hs="$1-hs" nat="$1-nat"
  require_ours "$nas"
  require_ours "$hs"
  if ns_exists "$nat"; then
    require_ours "$nat"
    delete_ns "$nat" 0
  fi
  trap 'log "nat failed; removing $nat"; delete_ns "$nat" 0 || true' ERR
  create_ns "$nat"
  ip link add name "$NAT_LAN_IF" netns "$nat" type veth peer name "$HS_PRIV_IF" netns "$hs"
  ip link add name "$NAT_WAN_IF" netns "$nat" type veth peer name "$NAS_WAN_IF" netns "$nas"
  add_v4 "$nat" "$NAT_LAN_V4" "$PRIV_V4_BITS" "$NAT_LAN_IF"
  add_v4 "$hs" "$HS_PRIV_V4" "$PRIV_V4_BITS" "$HS_PRIV_IF"
  add_v4 "$nat" "$NAT_WAN_V4" "$WAN_V4_BITS" "$NAT_WAN_IF"
  add_v4 "$nas" "$NAS_WAN_V4" "$WAN_V4_BITS" "$NAS_WAN_IF"
  ip -n "$nat" link set dev "$NAT_LAN_IF" up
  ip -n "$nat" link set dev "$NAT_WAN_IF" up
  ip -n "$hs" link set dev "$HS_PRIV_IF" up
  ip -n "$nas" link set dev "$NAS_WAN_IF" up
  # The headset reaches the "WAN" through the router, like a headset at
  # home reaching a NAS elsewhere. The NAS has no route back to the private
  # side: it only ever sees the router's address.
  ip -n "$hs" route add "${NAS_WAN_V4%.*}.0/$WAN_V4_BITS" via "$NAT_LAN_V4" dev "$HS_PRIV_IF" 2>/dev/null || true
  # Forwarding inside the router namespace only, between its two veths.
  ip netns exec "$nat" sysctl -q -w net.ipv4.ip_forward=1
  nft_in "$nat" "table ip $NAT_TABLE
delete table ip $NAT_TABLE
table ip $NAT_TABLE {
  chain forward {
    type filter hook forward priority 0; policy drop;
    iifname \"$NAT_LAN_IF\" oifname \"$NAT_WAN_IF\" accept
    iifname \"$NAT_WAN_IF\" oifname \"$NAT_LAN_IF\" ct state established,related accept
  }
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname \"$NAT_WAN_IF\" masquerade
  }
}"
  trap - ERR
  log "lab $p: $hs ($HS_PRIV_IF $HS_PRIV_V4) behind $nat ($NAT_LAN_IF $NAT_LAN_V4, masquerade as" \
    "$NAT_WAN_IF $NAT_WAN_V4) reaching $nas on $NAS_WAN_IF $NAS_WAN_V4"
}

cmd_exec() {
  local p="$1" role="$2"
  shift 2
  case "$role" in nas | hs | nat) ;; *) die "role must be nas, hs or nat, not '$role'" ;; esac
  (($# > 0)) || usage
  require_ours "$p-$role"
  # exec: the caller's pid (posix_spawn, $!) is the command's own, so its
  # signals and exit status reach the command directly.
  exec ip netns exec "$p-$role" "$@"
}

cmd_status() {
  local p="$1" role ns
  for role in nas hs nat; do
    ns="$p-$role"
    ns_exists "$ns" || { [[ "$role" == nat ]] || echo "$ns: missing"; continue; }
    ns_is_ours "$ns" || { echo "$ns: not made by netlab.sh"; continue; }
    echo "== $ns"
    ip -n "$ns" -br addr show | grep -v '^lo ' || true
    ip netns exec "$ns" nft list table inet "$LOSS_TABLE" 2>/dev/null | grep -o 'numgen.*drop' | sed 's/^/loss: /' || true
  done
}

cmd_down() {
  local p="$1" kill_left="${2:-0}" role
  for role in nat hs nas; do delete_ns "$p-$role" "$kill_left"; done
}

main() {
  (($# >= 2)) || usage
  local command="$1" p="$2"
  shift 2
  check_prefix "$p"
  require_tools
  case "$command" in
    up) (($# == 0)) || usage; cmd_up "$p" ;;
    loss) (($# == 1)) || usage; cmd_loss "$p" "$1" ;;
    nat) (($# == 0)) || usage; cmd_nat "$p" ;;
    exec) (($# >= 2)) || usage; cmd_exec "$p" "$@" ;;
    status) (($# == 0)) || usage; cmd_status "$p" ;;
    down)
      case "${1:-}" in
        "") cmd_down "$p" 0 ;;
        --kill) (($# == 1)) || usage; cmd_down "$p" 1 ;;
        *) usage ;;
      esac
      ;;
    *) usage ;;
  esac
}

main "$@"
