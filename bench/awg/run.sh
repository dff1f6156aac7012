#!/usr/bin/env bash
# AmneziaWG device benchmark: one TCP stream (iperf3) through our device at
# both ends against wireguard-go at both ends, same MTU, in network
# namespaces this script makes and removes.
#
#   sudo bash bench/awg/run.sh
#
#   zawg-a  iperf3 -s (10.9.0.1) -- tunnel -- UDP 10.99.0.1:51820 --veth--+
#   zawg-b  iperf3 -c 10.9.0.1   -- tunnel -- UDP 10.99.0.2 --------------+
#
# Figures per implementation: throughput (Gbit/s), CPU seconds per GB moved
# (both tunnel processes together) and the larger peak resident memory of
# the two tunnel processes.  The two take turns, RUNS rounds of one run
# each, so both see the same load; the summary gives the medians and the
# load average.  Target: our throughput at least 3x wireguard-go's, at
# under half its memory.
#
# Settings (environment): DURATION (s per run, 5), RUNS (3), MTU (1420),
# BUILD_DIR (build-bench), OBFS=1 (our device with AmneziaWG obfuscation
# values on), WORKERS (our crypto workers; default: the device's own).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-bench}"
DUR="${DURATION:-5}"
RUNS="${RUNS:-3}"
WORKERS="${WORKERS:-}"
MTU="${MTU:-1420}"
OBFS="${OBFS:-0}"
A=zawg-a B=zawg-b
WORK="$(mktemp -d)"
PIDS=()

cleanup() {
  for p in "${PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  sleep 0.3
  ip netns del $A 2>/dev/null || true
  ip netns del $B 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

if [ ! -x "$BUILD/bench/awg/zawg_bench_tun" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEPHLIN_BENCH=ON >/dev/null
  ninja -C "$BUILD" zawg_bench_tun >/dev/null
fi
for b in iperf3 wireguard-go wg; do command -v $b >/dev/null || { echo "missing: $b" >&2; exit 2; }; done

ip netns add $A && ip netns add $B
ip -n $A link set lo up && ip -n $B link set lo up
ip link add veth-a netns $A type veth peer name veth-b netns $B
ip -n $A addr add 10.99.0.1/24 dev veth-a && ip -n $A link set veth-a up
ip -n $B addr add 10.99.0.2/24 dev veth-b && ip -n $B link set veth-b up

keys() { local p; p=$(wg genkey); echo "$p $(echo "$p" | wg pubkey)"; }
hex() { echo "$1" | base64 -d | od -An -tx1 | tr -d ' \n'; }
read -r APRIV APUB < <(keys)
read -r BPRIV BPUB < <(keys)

cpu_of() { awk '{print $14+$15}' "/proc/$1/stat"; }

run_iperf() {
  ip netns exec $A iperf3 -s -B 10.9.0.1 -1 -D >/dev/null
  sleep 0.3
  ip netns exec $B iperf3 -c 10.9.0.1 -t "$DUR" -J > "$WORK/iperf.json"
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); e=d["end"]; print(e["sum_received"]["bits_per_second"], e["sum_received"]["bytes"])' "$WORK/iperf.json"
}

measure() {  # name pidA pidB hwmA-file hwmB-file
  local name="$1" pa="$2" pb="$3" c0 c1 res bps bytes cpu
  c0=$(( $(cpu_of "$pa") + $(cpu_of "$pb") ))
  res=$(run_iperf)
  c1=$(( $(cpu_of "$pa") + $(cpu_of "$pb") ))
  bps=${res% *}; bytes=${res#* }
  cpu=$(python3 -c "print(($c1-$c0)/$(getconf CLK_TCK))")
  local hwm
  hwm=$(( $(awk '/VmHWM/ {print $2}' "/proc/$pa/status") > $(awk '/VmHWM/ {print $2}' "/proc/$pb/status") ? $(awk '/VmHWM/ {print $2}' "/proc/$pa/status") : $(awk '/VmHWM/ {print $2}' "/proc/$pb/status") ))
  python3 -c "
bps=$bps; byt=$bytes; cpu=$cpu; hwm=$hwm
print('%-14s %6.2f Gbit/s  %6.1f CPU-s/GB  %6.1f MB peak RSS' % ('$name', bps/1e9, cpu/(byt/1e9) if byt else 0, hwm/1024))
" | tee -a "$WORK/results"
  echo "$name $bps $hwm $(python3 -c "print($cpu/($bytes/1e9) if $bytes else 0)")" >> "$WORK/raw"
}

addr_up() { ip -n "$1" addr add "$2" dev "$3" && ip -n "$1" link set "$3" up; }

OB=""
[ "$OBFS" = 1 ] && OB=$'jc=4\njmin=40\njmax=70\ns1=15\ns2=25\ns3=10\ns4=16\nh1=100000\nh2=200000\nh3=300000\nh4=400000-400999\n'
printf 'private_key=%s\nlisten_port=51820\n%spublic_key=%s\nallowed_ip=10.9.0.2/32\n' "$(hex "$APRIV")" "$OB" "$(hex "$BPUB")" > "$WORK/a.uapi"
printf 'private_key=%s\n%spublic_key=%s\nendpoint=10.99.0.1:51820\nallowed_ip=10.9.0.0/24\n' "$(hex "$BPRIV")" "$OB" "$(hex "$APUB")" > "$WORK/b.uapi"
echo "$APRIV" > "$WORK/a.key"; echo "$BPRIV" > "$WORK/b.key"
export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
LOAD0=$(cut -d' ' -f1 /proc/loadavg)

run_ours() {  # our device at both ends
  ip netns exec $A "$BUILD/bench/awg/zawg_bench_tun" awga "$MTU" "$WORK/a.uapi" $WORKERS > "$WORK/a.out" & PA=$!; PIDS+=($PA)
  ip netns exec $B "$BUILD/bench/awg/zawg_bench_tun" awgb "$MTU" "$WORK/b.uapi" $WORKERS > "$WORK/b.out" & PB=$!; PIDS+=($PB)
  sleep 0.5
  addr_up $A 10.9.0.1/24 awga; addr_up $B 10.9.0.2/24 awgb
  ip netns exec $B ping -c 1 -W 3 10.9.0.1 >/dev/null
  measure "ours" "$(pgrep -P $PA || echo $PA)" "$(pgrep -P $PB || echo $PB)"
  kill $PA $PB; wait $PA $PB 2>/dev/null || true
  PIDS=()  # gone: never signal a number that may be reused
  ip -n $A link del awga 2>/dev/null || true; ip -n $B link del awgb 2>/dev/null || true
}

run_wireguard_go() {  # wireguard-go at both ends
  ip netns exec $A wireguard-go -f wga >/dev/null 2>&1 & PA=$!; PIDS+=($PA)
  ip netns exec $B wireguard-go -f wgb >/dev/null 2>&1 & PB=$!; PIDS+=($PB)
  sleep 1
  ip netns exec $A wg set wga private-key "$WORK/a.key" listen-port 51820 peer "$BPUB" allowed-ips 10.9.0.2/32
  ip netns exec $B wg set wgb private-key "$WORK/b.key" peer "$APUB" endpoint 10.99.0.1:51820 allowed-ips 10.9.0.0/24
  ip -n $A link set wga mtu "$MTU"; ip -n $B link set wgb mtu "$MTU"
  addr_up $A 10.9.0.1/24 wga; addr_up $B 10.9.0.2/24 wgb
  ip netns exec $B ping -c 1 -W 3 10.9.0.1 >/dev/null
  measure "wireguard-go" "$(pgrep -P $PA || echo $PA)" "$(pgrep -P $PB || echo $PB)"
  kill $PA $PB; wait $PA $PB 2>/dev/null || true
  PIDS=()
  ip -n $A link del wga 2>/dev/null || true; ip -n $B link del wgb 2>/dev/null || true
}

for round in $(seq "$RUNS"); do
  run_ours
  run_wireguard_go
done
echo "load average: $LOAD0 at the start, $(cut -d' ' -f1 /proc/loadavg) at the end"

python3 - "$WORK/raw" <<'PY'
import statistics, sys
runs = {}
for l in open(sys.argv[1]):
    name, bps, hwm, cpu = l.split()
    runs.setdefault(name, []).append((float(bps), float(hwm), float(cpu)))
med = {n: [statistics.median(x[i] for x in v) for i in range(3)] for n, v in runs.items()}
for n in ("ours", "wireguard-go"):
    b, h, c = med[n]
    print("median %-14s %6.2f Gbit/s  %6.1f CPU-s/GB  %6.1f MB peak RSS  (%d runs)" % (n, b / 1e9, c, h / 1024, len(runs[n])))
o, w = med["ours"], med["wireguard-go"]
print("throughput ratio ours/wireguard-go: %.2fx (target >= 3x)" % (o[0] / w[0]))
print("memory ratio ours/wireguard-go:     %.2fx (target < 0.5x)" % (o[1] / w[1]))
PY
