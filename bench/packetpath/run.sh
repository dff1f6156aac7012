#!/usr/bin/env bash
# Packet-path benchmark: our tunnel against the kernel's own proxy path and
# the bare link, in network namespaces this script makes and removes.
#
#   sudo bash bench/packetpath/run.sh
#
#   zpp-app   iperf3 -c ... --> TUN zpptun0 (MTU 1500, default route)
#                                 |  read/written by zpacketpath_bench
#   zpp-core  zpacketpath_bench: tunnel -> Shadowsocks client ---veth 10.88.1.0/24--+
#                                                                                  v
#   zpp-srv   ss-server :8388 -> iperf3 -s :5201 (10.88.1.1), idle-flow listener :7000
#                                                                                  ^
#   zpp-kapp  iperf3 -c ... -> iptables REDIRECT -> ss-redir :1080 -veth 10.88.2.0/24+
#
# For each cipher it measures one stream up, one stream down (-R) and four
# streams up (-P 4) over the bare link (zpp-core -> zpp-srv), the kernel
# path and ours, against the same ss-server; then the tunnel process's
# resident memory with FLOWS idle TCP flows open through it.
#
# Settings (environment): DURATION (s per iperf3 run, 5), REPEAT (runs per
# figure, interleaved, the median shown; 3), CIPHERS, FLOWS (1000), WRITER
# (flow: the TUN in offload mode under the platform's packet flow, batched
# reads and a queued writer merging segments, as the extension runs it;
# direct: the plain TUN, one packet per system call each way, the stack's
# output written on the thread that emits it), PROFILE=1 (perf profile of our path, one run up and one down),
# BUILD_DIR (build-bench), SOAK (0: off; N: instead of the figures above,
# the tunnel process's idle resident memory at start and after each of N
# traffic cycles: one stream down, one up, FLOWS flows opened and closed,
# then SOAK_IDLE seconds (default 8) of quiet), ONLY (tests by name, comma
# separated: "up 1", "down 1", "up 4"), SUPER_PAYLOAD (the most payload bytes one
# super-packet written to the TUN carries; empty: the tunnel's default),
# TCP_CHECKSUMS ("device": the TUN finishes TCP checksums the stack leaves
# out, as the tunnel does; "stack": the stack computes them; empty: the
# tunnel's default), PACKET_QUEUE ("thread": every next read request runs
# on the packet queue's own thread; empty: the extension's way, on the
# reader's thread while the queue is idle).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-bench}"
DUR="${DURATION:-5}"
CIPHERS="${CIPHERS:-aes-256-gcm chacha20-ietf-poly1305}"
FLOWS="${FLOWS:-1000}"
PROFILE="${PROFILE:-0}"
REPEAT="${REPEAT:-3}"
WRITER="${WRITER:-flow}"
SUPER_PAYLOAD="${SUPER_PAYLOAD:-}"
TCP_CHECKSUMS="${TCP_CHECKSUMS:-}"
PACKET_QUEUE="${PACKET_QUEUE:-}"
SOAK="${SOAK:-0}"
SOAK_IDLE="${SOAK_IDLE:-8}"
PASS="zpp-bench-secret"
NS_APP=zpp-app NS_CORE=zpp-core NS_KAPP=zpp-kapp NS_SRV=zpp-srv
SRV_IP=10.88.1.1
TUN=zpptun0

die() { echo "packetpath: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root (network namespaces, TUN, iptables)"
for b in ip iptables ss-server ss-redir iperf3 python3 timeout flock; do
  command -v "$b" >/dev/null || die "$b is not installed (scripts/install-deps.sh)"
done
[ -c /dev/net/tun ] || die "no /dev/net/tun"

exec 9>/tmp/zephlin-packetpath.lock
flock -n 9 || die "another run is in progress"

echo "building zpacketpath_bench (Release, -O2) in $BUILD ..." >&2
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DZEPHLIN_TESTS=OFF -DZEPHLIN_BENCH=ON >/dev/null
ninja -C "$BUILD" zpacketpath_bench >/dev/null
BIN="$BUILD/bench/packetpath/zpacketpath_bench"

WORK="$(mktemp -d /tmp/zephlin-packetpath-XXXXXX)"
PIDS=()
ALL_NS=("$NS_APP" "$NS_CORE" "$NS_KAPP" "$NS_SRV")
# The "xray" mode (XRAY=1, the default): xray_* below.
source "$ROOT/bench/packetpath/xray_mode.sh"
# shellcheck source=../lib/flows.sh
source "$ROOT/bench/lib/flows.sh"

stop_pid() {  # stop_pid PID: TERM, then KILL after 3 s
  local p="$1" i
  kill -TERM "$p" 2>/dev/null || return 0
  for i in $(seq 30); do kill -0 "$p" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null || true
}

# Processes left in our own namespaces by an earlier, interrupted run.
drop_namespaces() {
  local ns p
  for ns in "${ALL_NS[@]}"; do
    if ip netns list | grep -qw "^$ns"; then
      for p in $(ip netns pids "$ns" 2>/dev/null); do stop_pid "$p"; done
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
}

cleanup() {
  local p
  for p in "${PIDS[@]}"; do stop_pid "$p"; done
  drop_namespaces
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start NS LOGNAME CMD...: starts a process in a namespace; sets LAST_PID.
start() {
  local ns="$1" log="$2"
  shift 2
  ip netns exec "$ns" "$@" >"$WORK/$log.out" 2>"$WORK/$log.err" &
  LAST_PID=$!
  PIDS+=("$LAST_PID")
}

wait_port() {  # wait_port NS PORT: up to 10 s for a listener
  local i
  for i in $(seq 100); do
    ip netns exec "$1" ss -Hltn "sport = :$2" 2>/dev/null | grep -q . && return 0
    sleep 0.1
  done
  die "nothing listens on port $2 in $1"
}

# ---- The network ----
drop_namespaces
ulimit -n "$(ulimit -Hn)"
# Each idle flow holds descriptors in every process on its way: two in
# ss-server (the tunnel's connection and its own to the hold server), one
# in a hold server, one in a hold client and one in our tunnel process (its
# Shadowsocks connection; the app's end lives in the stack).  Where FLOWS
# needs more than one process may open (ss-server asks for 16,384; a
# sandbox may cap every process lower), the servers run as several
# processes on one port (flows_procs) and the clients as several processes
# with equal shares.  Our tunnel process stays one.
NOFILE="$(ulimit -Hn)"
[ "$NOFILE" = unlimited ] && NOFILE=1048576
SS_NOFILE=$((NOFILE < 16384 ? NOFILE : 16384))
SS_PROCS="$(flows_procs "$FLOWS" 2 "$SS_NOFILE")"
HOLD_PROCS="$(flows_procs "$FLOWS" 1 "$NOFILE")"
SS_REUSE_PORT=
[ "$SS_PROCS" -gt 1 ] && SS_REUSE_PORT=1
[ $((FLOWS + 256)) -le "$NOFILE" ] ||
  echo "packetpath: $FLOWS flows need about $((FLOWS + 256)) descriptors in the tunnel process; this machine allows $NOFILE" >&2
for ns in "${ALL_NS[@]}"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done
ip link add zppc0 netns "$NS_CORE" type veth peer name zppc1 netns "$NS_SRV"
ip link add zppk0 netns "$NS_KAPP" type veth peer name zppk1 netns "$NS_SRV"
ip -n "$NS_CORE" addr add 10.88.1.2/24 dev zppc0
ip -n "$NS_SRV" addr add "$SRV_IP/24" dev zppc1
ip -n "$NS_KAPP" addr add 10.88.2.2/24 dev zppk0
ip -n "$NS_SRV" addr add 10.88.2.1/24 dev zppk1
for l in "$NS_CORE zppc0" "$NS_SRV zppc1" "$NS_KAPP zppk0" "$NS_SRV zppk1"; do
  set -- $l
  ip -n "$1" link set "$2" up
done
ip -n "$NS_KAPP" route add default via 10.88.2.1
# The kernel path: the app's connections to the iperf3 server go to ss-redir.
ip netns exec "$NS_KAPP" iptables -t nat -A OUTPUT -p tcp -d "$SRV_IP" --dport 5201 -j REDIRECT --to-ports 1080

start "$NS_SRV" iperf3 iperf3 -s -p 5201
wait_port "$NS_SRV" 5201

# The idle flows' far end holds each connection until its peer closes it;
# its count file says how many it has accepted since it started.  With
# several processes (HOLD_PROCS) they share the port (SO_REUSEPORT).
flows_write_server "$WORK/flow_server.py"
# One client process opens its share of the flows, says so, holds them
# until the release file appears.
cat >"$WORK/hold_client.py" <<'PY'
import os, resource, socket, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
host, port, n, release = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
socks = [socket.create_connection((host, port), timeout=10) for _ in range(n)]
print("open", len(socks), flush=True)
deadline = time.time() + 120
while not os.path.exists(release) and time.time() < deadline: time.sleep(0.05)
for s in socks: s.close()
PY
HOLD_SRV_PIDS=()
for k in $(seq "$HOLD_PROCS"); do
  start "$NS_SRV" "holdsrv-$k" python3 "$WORK/flow_server.py" hold "$SRV_IP" 7000 "$WORK/held-$k"
  HOLD_SRV_PIDS+=("$LAST_PID")
done
wait_port "$NS_SRV" 7000
xray_servers

CLK_TCK="$(getconf CLK_TCK)"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# The packet loop thread's CPU ticks (the thread that calls the tunnel's
# Write: pkt-loop, or the packet flow's reader).
loop_ticks() {
  local t c
  for t in /proc/"$1"/task/*; do
    c="$(cat "$t/comm" 2>/dev/null)"
    if [ "$c" = pkt-loop ] || [ "$c" = packetflow ]; then
      sed 's/^.*) //' "$t/stat" | awk '{print $12 + $13}'
      return 0
    fi
  done
  echo 0
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# held_total: the connections the hold servers have accepted, all of them.
held_total() { { cat "$WORK"/held-*[0-9] 2>/dev/null || true; } | awk '{n += $1} END {print n + 0}'; }

# bench_stats: asks the tunnel process for its counters; prints the line.
bench_stats() {
  local i n0 n
  n0=$(grep -c '^stats ' "$WORK/bench.out" || true)
  kill -USR1 "$BENCH_PID"
  for i in $(seq 100); do
    n=$(grep -c '^stats ' "$WORK/bench.out" || true)
    if [ "$n" -gt "$n0" ]; then
      grep '^stats ' "$WORK/bench.out" | tail -1
      return 0
    fi
    sleep 0.05
  done
  die "the tunnel process does not answer"
}

# iperf NS ARGS...: one bounded iperf3 run; prints "<bit/s> <bytes>".
iperf() {
  local ns="$1"
  shift
  local out="$WORK/iperf.json"
  if ! timeout $((DUR + 30)) ip netns exec "$ns" iperf3 -c "$SRV_IP" -p 5201 -t "$DUR" -J --connect-timeout 5000 "$@" \
      >"$out" 2>"$WORK/iperf.err"; then
    echo "0 0"
    echo "packetpath: iperf3 $* in $ns failed: $(head -c 300 "$out" "$WORK/iperf.err" | tr '\n' ' ')" >&2
    return 0
  fi
  python3 - "$out" 2>/dev/null <<'PY' || echo "0 0"
import json, sys
d = json.load(open(sys.argv[1]))["end"]["sum_received"]
print("%.0f %d" % (d["bits_per_second"], d["bytes"]))
PY
}

gbps() { awk -v b="$1" 'BEGIN {printf "%.2f", b / 1e9}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}'; }
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
per() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.3f", a / b; else print "n/a"}'; }

# hold_flows CIPHER: resident memory with FLOWS idle flows through the
# tunnel; prints one line.
hold_flows() {
  local cipher="$1" k share left fd0 fd1
  rss0=$(rss_kib "$BENCH_PID")
  fd0=$(fd_count "$BENCH_PID")
  rm -f "$WORK/release"
  held_before=$(held_total)
  HOLD_PIDS=()
  left=$FLOWS
  for k in $(seq "$HOLD_PROCS"); do
    share=$(( (left + HOLD_PROCS - k) / (HOLD_PROCS - k + 1) ))
    left=$((left - share))
    rm -f "$WORK/holdcli-$k.out"
    start "$NS_APP" "holdcli-$k" python3 "$WORK/hold_client.py" "$SRV_IP" 7000 "$share" "$WORK/release"
    HOLD_PIDS+=("$LAST_PID")
  done
  ok=0
  # Ten thousand flows take a while to open through one TUN.
  for i in $(seq $((600 + FLOWS / 10))); do
    n=$(held_total)
    if [ "$(cat "$WORK"/holdcli-*.out 2>/dev/null | grep -c '^open')" = "$HOLD_PROCS" ] &&
      [ "$n" -ge $((held_before + FLOWS)) ]; then
      ok=1
      break
    fi
    alive=0
    for k in "${HOLD_PIDS[@]}"; do if kill -0 "$k" 2>/dev/null; then alive=1; fi; done
    [ "$alive" = 1 ] || break
    sleep 0.1
  done
  sleep 1
  rss1=$(rss_kib "$BENCH_PID")
  fd1=$(fd_count "$BENCH_PID")
  threads1=$(awk '/^Threads:/ {print $2}' "/proc/$BENCH_PID/status")
  # What each process on the flows' way holds (none may need more than
  # the open-file limit).
  peers="$(fd_report ss-server "${SS_PIDS[@]}"), $(fd_report "hold server" "${HOLD_SRV_PIDS[@]}")"
  peers="$peers, $(fd_report "hold client" "${HOLD_PIDS[@]}")"
  touch "$WORK/release"
  for i in $(seq 100); do
    alive=0
    for k in "${HOLD_PIDS[@]}"; do if kill -0 "$k" 2>/dev/null; then alive=1; fi; done
    [ "$alive" = 1 ] || break
    sleep 0.1
  done
  sleep 2
  rss2=$(rss_kib "$BENCH_PID")
  if [ "$ok" = 1 ]; then
    printf '%-24s rss idle %s MiB, %s flows open %s MiB (%s threads; %s KiB per flow; %s descriptors, %s before them: %s per flow), after close %s MiB\n' "$cipher" \
      "$(awk -v k="$rss0" 'BEGIN {printf "%.1f", k / 1024}')" "$FLOWS" \
      "$(awk -v k="$rss1" 'BEGIN {printf "%.1f", k / 1024}')" "$threads1" \
      "$(awk -v a="$rss0" -v b="$rss1" -v n="$FLOWS" 'BEGIN {printf "%.1f", (b - a) / n}')" "$fd1" "$fd0" \
      "$(awk -v a="$fd0" -v b="$fd1" -v n="$FLOWS" 'BEGIN {printf "%.2f", (b - a) / n}')" \
      "$(awk -v k="$rss2" 'BEGIN {printf "%.1f", k / 1024}')"
    printf '%-24s descriptors of the peers while the flows were open: %s (limit %s each)\n' "$cipher" "$peers" "$NOFILE"
  else
    echo "$cipher rss: only $(($(held_total) - held_before)) of $FLOWS flows came up: $(cat "$WORK"/holdcli-*.err | tail -3)"
  fi
}

mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

# soak CIPHER: idle resident memory at start and after SOAK traffic cycles.
soak() {
  local cipher="$1" c line
  sleep "$SOAK_IDLE"
  line="$(mib "$(rss_kib "$BENCH_PID")")"
  for c in $(seq "$SOAK"); do
    iperf "$NS_APP" -R >/dev/null
    iperf "$NS_APP" >/dev/null
    hold_flows "$cipher" >/dev/null
    sleep "$SOAK_IDLE"
    line="$line -> $(mib "$(rss_kib "$BENCH_PID")")"
  done
  printf '%-24s soak: idle rss %s MiB (start, then after each cycle of a %s s download, a %s s upload and %s flows; %s s quiet before each reading)\n' \
    "$cipher" "$line" "$DUR" "$DUR" "$FLOWS" "$SOAK_IDLE" | tee -a "$RESULTS" >&2
}

LOAD0="$(cut -d' ' -f1-3 /proc/loadavg)"
RESULTS="$WORK/results.txt"
: >"$RESULTS"
: >"$WORK/runs.txt"
TESTS=("up 1:" "down 1:-R" "up 4:-P 4")
# ONLY="down 1": that test alone; ONLY="up 1,down 1": those tests, in that order.
if [ -n "${ONLY:-}" ]; then
  picked=()
  IFS=, read -ra only_names <<<"$ONLY"
  for o in "${only_names[@]}"; do
    found=
    for t in "${TESTS[@]}"; do [ "${t%%:*}" = "$o" ] && picked+=("$t") && found=1 && break; done
    [ -n "$found" ] || die "ONLY: no test named '$o'"
  done
  TESTS=("${picked[@]}")
fi
[ "$SOAK" -gt 0 ] && TESTS=()

for cipher in $CIPHERS; do
  echo "== $cipher" >&2
  SS_PIDS=()
  for k in $(seq "$SS_PROCS"); do
    start "$NS_SRV" "ss-server-$cipher-$k" ss-server -s 0.0.0.0 -p 8388 -k "$PASS" -m "$cipher" -t 600 -n "$SS_NOFILE" \
      --no-delay ${SS_REUSE_PORT:+--reuse-port}
    SS_PIDS+=("$LAST_PID")
  done
  wait_port "$NS_SRV" 8388
  start "$NS_KAPP" "ss-redir-$cipher" ss-redir -s 10.88.2.1 -p 8388 -b 127.0.0.1 -l 1080 -k "$PASS" -m "$cipher" \
    -t 600 -n 16384 --no-delay
  REDIR_PID=$LAST_PID
  wait_port "$NS_KAPP" 1080

  # Our tunnel process, its TUN moved into the app namespace.
  link="ss://$(printf '%s:%s' "$cipher" "$PASS" | base64 -w0 | tr -d '=')@$SRV_IP:8388"
  mkdir -p "$WORK/data-$cipher" "$WORK/state-$cipher"
  chmod 700 "$WORK/state-$cipher"
  : >"$WORK/bench.out"
  TMPDIR="$WORK/state-$cipher" start "$NS_CORE" bench "$BIN" --tun "$TUN" --link "$link" --data-dir "$WORK/data-$cipher" --writer "$WRITER" \
    ${SUPER_PAYLOAD:+--super-payload "$SUPER_PAYLOAD"} ${TCP_CHECKSUMS:+--tcp-checksums "$TCP_CHECKSUMS"} ${PACKET_QUEUE:+--packet-queue "$PACKET_QUEUE"}
  BENCH_PID=$LAST_PID
  for i in $(seq 100); do grep -q '^ready' "$WORK/bench.out" && break; sleep 0.1; done
  grep -q '^ready' "$WORK/bench.out" || die "the tunnel process did not start: $(cat "$WORK/bench.err")"
  ip -n "$NS_CORE" link set "$TUN" netns "$NS_APP"
  ip -n "$NS_APP" addr add 10.88.9.2/24 dev "$TUN"
  ip -n "$NS_APP" link set "$TUN" up
  ip -n "$NS_APP" route add default dev "$TUN"
  xray_start "$cipher"

  for t in "${TESTS[@]}"; do
    name="${t%%:*}"
    args="${t#*:}"
    plains=() kerns=() ourss=()
    cpu_t=0 loop_t=0 wall=0 bytes_t=0 inp=0 outp=0 wn=0 on=0 wm=0 om=0 rn=0 rm=0 kcpu_t=0 kbytes_t=0
    for rep in $(seq "$REPEAT"); do
      read -r v _ < <(iperf "$NS_CORE" $args)
      plains+=("$v")
      k0=$(cpu_ticks "$REDIR_PID")
      read -r v kb < <(iperf "$NS_KAPP" $args)
      kcpu_t=$((kcpu_t + $(cpu_ticks "$REDIR_PID") - k0)) kbytes_t=$((kbytes_t + kb))
      kerns+=("$v")
      s0=$(bench_stats)
      c0=$(cpu_ticks "$BENCH_PID")
      l0=$(loop_ticks "$BENCH_PID")
      w0=$(date +%s%N)
      read -r v bytes < <(iperf "$NS_APP" $args)
      w1=$(date +%s%N)
      l1=$(loop_ticks "$BENCH_PID")
      c1=$(cpu_ticks "$BENCH_PID")
      s1=$(bench_stats)
      ourss+=("$v")
      xray_rep $args
      read -r _ ip0 _ op0 _ wn0 on0 wm0 om0 rn0 rm0 <<<"$s0"
      read -r _ ip1 _ op1 _ wn1 on1 wm1 om1 rn1 rm1 <<<"$s1"
      cpu_t=$((cpu_t + c1 - c0)) loop_t=$((loop_t + l1 - l0)) wall=$((wall + (w1 - w0) / 1000000))
      bytes_t=$((bytes_t + bytes)) inp=$((inp + ip1 - ip0)) outp=$((outp + op1 - op0))
      wn=$((wn + wn1 - wn0)) on=$((on + on1 - on0)) wm=$((wm + wm1 - wm0)) om=$((om + om1 - om0))
      rn=$((rn + rn1 - rn0)) rm=$((rm + rm1 - rm0))
    done
    plain=$(median "${plains[@]}") kern=$(median "${kerns[@]}") ours=$(median "${ourss[@]}")
    cpu=$(awk -v c="$cpu_t" -v t="$CLK_TCK" -v b="$bytes_t" 'BEGIN {if (b > 0) printf "%.2f", (c / t) / (b / 1e9); else print "n/a"}')
    kcpu=$(awk -v c="$kcpu_t" -v t="$CLK_TCK" -v b="$kbytes_t" 'BEGIN {if (b > 0) printf "%.2f", (c / t) / (b / 1e9); else print "n/a"}')
    if [ "$name" = "down 1" ]; then
      r=$(ratio "$ours" "$kern")
      printf '%-24s %-8s %8s %8s %6s %8s %8s %8s %s\n' "$cipher" "$name" "$r" ">= 0.80" \
        "$(awk -v r="$r" 'BEGIN {print (r != "n/a" && r + 0 >= 0.8) ? "met" : "MISSED"}')" "$cpu" "<= 5.0" \
        "$(awk -v c="$cpu" 'BEGIN {print (c != "n/a" && c + 0 <= 5.0) ? "met" : "MISSED"}')" "(kernel path: $kcpu s/GB)" \
        >>"$WORK/targets.txt"
    fi
    busy=$(awk -v l="$loop_t" -v t="$CLK_TCK" -v ms="$wall" 'BEGIN {if (ms > 0) printf "%.0f%%", 100 * (l / t) / (ms / 1000); else print "n/a"}')
    printf '%-24s %-8s %8s %8s %8s %8s %8s %8s %6s %9s %9s %9s %9s %9s %9s %9s %9s\n' "$cipher" "$name" \
      "$(gbps "$plain")" "$(gbps "$kern")" "$(gbps "$ours")" "$(ratio "$ours" "$kern")" "$cpu" "$kcpu" "$busy" \
      "$inp" "$outp" "$(per "$wn" "$inp")" "$(per "$on" "$outp")" \
      "$(per "$wm" "$inp")" "$(per "$om" "$outp")" "$(per "$rn" "$inp")" "$(per "$rm" "$inp")" | tee -a "$RESULTS" >&2
    echo "$cipher/${name// /-}: plain ${plains[*]}  kernel ${kerns[*]}  ours ${ourss[*]}" |
      awk '{for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+$/) $i = sprintf("%.2f", $i / 1e9); print "   ", $0}' >>"$WORK/runs.txt"
    xray_row "$cipher" "$name" "${ourss[@]}"
  done

  if [ "$SOAK" -gt 0 ]; then
    soak "$cipher"
  else
    hold_flows "$cipher" | tee -a "$RESULTS" >&2
    xray_hold "$cipher"
  fi
  xray_profile "$cipher"

  if [ "$PROFILE" = 1 ] && command -v perf >/dev/null; then
    for args in "" "-R"; do
      tag="up"
      [ -n "$args" ] && tag="down"
      # Attached once iperf3's flow is up, so that its relay threads are seen.
      iperf "$NS_APP" $args >/dev/null &
      iperf_pid=$!
      sleep 1
      perf record -F 999 -o "$WORK/perf-$tag.data" -p "$BENCH_PID" -- sleep $((DUR - 2)) >/dev/null 2>&1 || true
      wait "$iperf_pid" || true
      echo "-- perf, our path, $cipher, $tag: threads" | tee -a "$RESULTS" >&2
      perf report -i "$WORK/perf-$tag.data" --no-children --sort comm --stdio -q 2>/dev/null |
        sed 's/ *$//' | grep . | head -12 | tee -a "$RESULTS" >&2 || true
      echo "-- perf, our path, $cipher, $tag: self time by symbol" | tee -a "$RESULTS" >&2
      perf report -i "$WORK/perf-$tag.data" --no-children --sort comm,dso,sym --stdio -q 2>/dev/null |
        sed 's/ *$//' | grep . | head -30 | cut -c1-160 | tee -a "$RESULTS" >&2 || true
      # Where the threads block on each other: futex calls with their callers.
      timeout $((DUR + 20)) perf record -e syscalls:sys_enter_futex --call-graph dwarf,8192 -o "$WORK/futex-$tag.data" \
        -p "$BENCH_PID" -- sleep 2 >/dev/null 2>&1 &
      perf_pid=$!
      iperf "$NS_APP" $args >/dev/null
      wait "$perf_pid" || true
      echo "-- perf, our path, $cipher, $tag: futex calls by call chain" | tee -a "$RESULTS" >&2
      perf report -i "$WORK/futex-$tag.data" --no-children --sort comm --stdio -G --percent-limit 3 2>/dev/null |
        grep -v '^#' | sed 's/ *$//' | grep . | grep -v -- '---\|^ *|$' | head -60 | cut -c1-150 | tee -a "$RESULTS" >&2 || true
      # System calls of our process during one more run, by thread.
      p0=$(bench_stats)
      timeout $((DUR + 20)) perf trace -s -o "$WORK/trace-$tag.txt" -p "$BENCH_PID" -- sleep "$DUR" >/dev/null 2>&1 &
      perf_pid=$!
      iperf "$NS_APP" $args >/dev/null
      wait "$perf_pid" || true
      p1=$(bench_stats)
      read -r _ ip0 _ op0 _ <<<"$p0"
      read -r _ ip1 _ op1 _ <<<"$p1"
      echo "-- perf trace, our path, $cipher, $tag: system calls ($((ip1 - ip0)) packets in, $((op1 - op0)) out)" |
        tee -a "$RESULTS" >&2
      grep -E '^ [^ ].*\([0-9]+\)|^ +(read|write|sendto|recvfrom|poll|ppoll|futex|epoll_wait|writev|readv|sendmsg|recvmsg) ' \
        "$WORK/trace-$tag.txt" | awk '{print "   ", $1, $2}' | head -40 | tee -a "$RESULTS" >&2 || true
    done
  fi

  stop_pid "$BENCH_PID"
  xray_stop
  grep '^packet flow' "$WORK/bench.out" | sed "s/^/$cipher /" | tee -a "$RESULTS" >&2 || true
  stop_pid "$REDIR_PID"
  for k in "${SS_PIDS[@]}"; do stop_pid "$k"; done
  ip -n "$NS_APP" link del "$TUN" 2>/dev/null || true
done

echo
echo "Packet-path benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), kernel $(uname -r)"
echo "load average at start $LOAD0, at end $(cut -d' ' -f1-3 /proc/loadavg) (a busy machine slows the path with the most thread hand-offs most)"
echo "idle flows: $FLOWS through ss-server ($SS_PROCS process(es) on port 8388, -n $SS_NOFILE each) to $HOLD_PROCS hold server(s) from $HOLD_PROCS client(s); open-file limit $NOFILE per process"
echo "TUN writer: $WRITER${SUPER_PAYLOAD:+ (super-packets up to $SUPER_PAYLOAD payload bytes)}${TCP_CHECKSUMS:+, TCP checksums by the $TCP_CHECKSUMS}${PACKET_QUEUE:+, packet queue: $PACKET_QUEUE}; iperf3 -t $DUR, TUN MTU 1500, median of $REPEAT interleaved runs; Gbit/s as the receiver measured; ratio = ours / kernel path (iptables REDIRECT + ss-redir)."
echo "CPU = our process's user+system seconds per GB of iperf3 payload (kern CPU: ss-redir's, on the kernel path; the kernel's own work on both paths is not counted); loop = CPU share of the packet loop thread (read TUN + Tunnel::Write); allocations per packet: new/malloc calls inside Tunnel::Write per packet in, on every other thread but the packet flow's reader (relays, Shadowsocks, output) per packet out, and in the platform's read (the packet flow's reader outside Tunnel::Write, and the queue asking it for the next read) per packet in."
printf '%-24s %-8s %8s %8s %8s %8s %8s %8s %6s %9s %9s %9s %9s %9s %9s %9s %9s\n' cipher test plain kernel ours ratio "CPU s/GB" "kern CPU" loop \
  "pkts in" "pkts out" "new/in" "new/out" "malloc/in" "malloc/out" "new/read" "mall/read"
cat "$RESULTS"
if [ -s "$WORK/targets.txt" ]; then
  echo "download targets (one stream, medians of this run): ours / kernel path >= 0.80, our CPU <= 5.0 s per GB"
  printf '%-24s %-8s %8s %8s %6s %8s %8s %8s\n' cipher test ratio target verdict "CPU s/GB" target verdict
  cat "$WORK/targets.txt"
fi
echo "each run, in order:"
cat "$WORK/runs.txt"
xray_report
