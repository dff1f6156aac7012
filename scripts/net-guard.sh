#!/usr/bin/env bash
# Runs a command and proves that it sent nothing off the machine.
#
#   bash scripts/net-guard.sh COMMAND [ARG...]
#
# Tests talk only to loopback and to addresses inside network namespaces they
# made.  While COMMAND runs, an nftables table of this run's own counts and
# drops every packet that would leave the host's namespace through an uplink
# (an interface with a default route or a network device behind it, found at
# the start), except DNS to the resolvers in /etc/resolv.conf.  Afterwards the
# script prints
#
#   packets leaving the machine during the tests: N
#
# with each destination and its count, and fails when N is not 0.  The exit
# status is COMMAND's when that failed, else 1 when a packet tried to leave,
# else 0.  The table goes on every exit.
#
# Only what COMMAND and its children send from the host's namespace is
# counted (they run in a cgroup of their own, which the rule matches), so the
# rest of a shared machine goes on as before; packets that tests' namespaces
# route through the host to an uplink are counted too.  Where no cgroup v2
# can be made, every packet out of the host's namespace counts.  Needs root
# and nft.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi

TABLE="zephlin_net_guard_$$"
CGROUP=""      # the cgroup COMMAND runs in (a directory), if one was made
HOME_CGROUP="" # where this script was before
child=""

cleanup() {
  nft delete table inet "$TABLE" 2>/dev/null || true
  if [ -n "$CGROUP" ]; then
    # Whatever COMMAND left running goes back where it came from, so that
    # the cgroup can go.
    echo $$ > "$HOME_CGROUP/cgroup.procs" 2>/dev/null || true
    local pid
    while read -r pid; do
      echo "$pid" > "$HOME_CGROUP/cgroup.procs" 2>/dev/null || true
    done < "$CGROUP/cgroup.procs" 2>/dev/null || true
    rmdir "$CGROUP" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap '[ -n "$child" ] && kill -TERM "$child" 2>/dev/null; exit 143' TERM
trap '[ -n "$child" ] && kill -INT "$child" 2>/dev/null; exit 130' INT

# Uplinks: interfaces carrying a default route, and those with a device
# behind them (a NIC rather than a veth, TUN or bridge a test makes).
uplinks="$( { ip -4 -o route show default; ip -6 -o route show default; } 2>/dev/null |
  sed -n 's/.* dev \([^ ]*\).*/\1/p'
  for d in /sys/class/net/*; do if [ -e "$d/device" ]; then basename "$d"; fi; done )"
uplinks="$(printf '%s\n' "$uplinks" | grep -vx 'lo' | grep -v '^$' | sort -u || true)"

resolvers4="$(awk '$1 == "nameserver" && $2 !~ /:/ { print $2 }' /etc/resolv.conf 2>/dev/null | sort -u || true)"
resolvers6="$(awk '$1 == "nameserver" && $2 ~ /:/ { sub(/%.*/, "", $2); print $2 }' /etc/resolv.conf 2>/dev/null | sort -u || true)"

# nft's element lists: "a", "b"  /  a, b
join() { local q="$1" out="" x; shift; for x in "$@"; do out+="${out:+, }$q$x$q"; done; printf '%s' "$out"; }
elements() { [ -n "$1" ] && printf 'elements = { %s }' "$1"; true; }

# The cgroup: a child of this script's own in the cgroup v2 hierarchy, which
# nft names by its path below /sys/fs/cgroup.
scope=""
v2="$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)"
own="$(sed -n 's/^0:://p' /proc/self/cgroup)"
if [ -n "$v2" ] && [ -n "$own" ] && [[ "$v2" == /sys/fs/cgroup* ]]; then
  own="${own%/}"
  if mkdir "$v2$own/zephlin-net-guard-$$" 2>/dev/null; then
    CGROUP="$v2$own/zephlin-net-guard-$$"
    HOME_CGROUP="$v2$own"
    rel="${v2#/sys/fs/cgroup}$own/zephlin-net-guard-$$"
    rel="${rel#/}"
    level="$(tr -cd / <<<"$own/zephlin-net-guard-$$" | wc -c)"
    scope="socket cgroupv2 level $level \"$rel\""
  fi
fi
if [ -z "$scope" ]; then
  echo "net guard: no cgroup of its own; every packet leaving this namespace counts" >&2
fi

# A connection that got out before the table came belongs to someone else:
# the first packet of every later one is dropped here, so none of the tests'
# own can be established through an uplink.  Neighbour discovery and
# multicast listener reports are the kernel's own.
if ! nft -f - <<EOF
table inet $TABLE {
  counter leaving { }
  set uplinks { type ifname; $(elements "$(join '"' $uplinks)") }
  set resolvers4 { type ipv4_addr; $(elements "$(join '' $resolvers4)") }
  set resolvers6 { type ipv6_addr; $(elements "$(join '' $resolvers6)") }
  set to4 { type ipv4_addr . inet_proto . inet_service; flags dynamic; counter; }
  set to6 { type ipv6_addr . inet_proto . inet_service; flags dynamic; counter; }
  set other4 { type ipv4_addr . inet_proto; flags dynamic; counter; }
  set other6 { type ipv6_addr . inet_proto; flags dynamic; counter; }
  chain leave {
    ct state established,related return
    meta l4proto { tcp, udp } th dport 53 ip daddr @resolvers4 return
    meta l4proto { tcp, udp } th dport 53 ip6 daddr @resolvers6 return
    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert, mld-listener-report, mld2-listener-report } return
    meta nfproto ipv4 meta l4proto { tcp, udp, sctp, dccp, udplite } update @to4 { ip daddr . meta l4proto . th dport } counter name leaving drop
    meta nfproto ipv6 meta l4proto { tcp, udp, sctp, dccp, udplite } update @to6 { ip6 daddr . meta l4proto . th dport } counter name leaving drop
    meta nfproto ipv4 update @other4 { ip daddr . meta l4proto } counter name leaving drop
    meta nfproto ipv6 update @other6 { ip6 daddr . meta l4proto } counter name leaving drop
  }
  chain output {
    type filter hook output priority filter; policy accept;
    oifname @uplinks $scope jump leave
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
    oifname @uplinks jump leave
  }
}
EOF
then
  echo "net guard: could not load its nftables table (root and nft are needed)" >&2
  exit 1
fi
[ -n "$CGROUP" ] && echo $$ > "$CGROUP/cgroup.procs"
echo "net guard: on (uplinks: $(echo $uplinks); DNS allowed to: $(echo $resolvers4 $resolvers6))"

status=0
"$@" &
child=$!
wait "$child" || status=$?
child=""

# "a . tcp . 443 counter packets 2 bytes 120" -> "  a tcp port 443: 2"
destinations() {
  local set
  for set in to4 to6 other4 other6; do
    { nft list set inet "$TABLE" "$set" | tr -d '\n\t'; echo; } | sed -n 's/.*elements = {\(.*\)}.*}.*/\1/p' | tr ',' '\n' |
      sed -E -n 's/^ *([^ ]+) \. ([^ ]+) \. ([^ ]+) counter packets ([0-9]+).*/  \1 \2 port \3: \4/p;
                 s/^ *([^ ]+) \. ([^ ]+) counter packets ([0-9]+).*/  \1 \2: \3/p'
  done
}
count="$(nft list counter inet "$TABLE" leaving | sed -n 's/.*packets \([0-9]*\).*/\1/p')"
echo "packets leaving the machine during the tests: ${count:-unknown}"
if [ "${count:-x}" != "0" ]; then
  echo "  destination: packets"
  destinations
  echo "!! tests sent packets off the machine (above); a test talks only to loopback or to its own namespaces" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
