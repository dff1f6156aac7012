#!/usr/bin/env bash
# Many idle TCP connections through a real Wendrow: FLOWS (20,000 by
# default) connections from the app namespace through an "xray" tunnel
# (VLESS to a v2ray server in the server namespace) to an echo server,
# held idle while Wendrow's thread count and resident memory are read, then
# each sends 1 KiB and reads it back.  Network namespaces as in
# scripts/wendrow-bed.sh.
#
#   sudo bash bench/extension/idle_flows.sh
#   sudo FLOWS=5000 IDLE=5 BUILD_DIR=/path bash bench/extension/idle_flows.sh
#   sudo TUN_QLEN=20000 FLOWS=19900 bash bench/extension/idle_flows.sh
#   sudo MUX=128 bash bench/extension/idle_flows.sh
#   sudo FLOWS=19000 STOPS=10 bash bench/extension/idle_flows.sh
#
# STOPS=N stops Wendrow N times with SIGTERM while FLOWS idle connections
# go through it: the run above, then N - 1 more (started again, the
# connections opened again, stopped while they idle).  Each stop must exit
# with status 0 within 5 s and leave no route, rule or nftables table
# behind.
#
# MUX=N multiplexes the tunnel's connections to v2ray (the outbound's
# "mux", at most N flows per connection): Wendrow then holds about
# FLOWS / N descriptors for them instead of one per connection, which is
# how 20,000 fit under an open-file limit of 20,000.
#
# Targets: every connection comes up and completes its exchange; Wendrow
# keeps under 64 threads while they idle.  Exit 0 when met, 1 when not, 77
# when the machine cannot run it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
FLOWS="${FLOWS:-20000}"
IDLE="${IDLE:-5}"  # seconds the connections idle before the reading
BED=wflo
# shellcheck source=../../scripts/wendrow-bed.sh
source "$ROOT/scripts/wendrow-bed.sh"
# shellcheck source=../lib/flows.sh
source "$ROOT/bench/lib/flows.sh"
bed_check_tools extension-idle-flows
command -v v2ray >/dev/null || { echo "extension-idle-flows: v2ray is missing; run scripts/install-deps.sh" >&2; exit 77; }
[ -x "$WENDROW" ] || { echo "extension-idle-flows: build Wendrow first ($WENDROW)" >&2; exit 77; }

# Each connection holds descriptors in every process on its way (and the
# server namespace's ports): everything started below inherits these.
ulimit -Hn 1048576 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"
ulimit -u unlimited 2>/dev/null || true

# A connection holds one descriptor in Wendrow (its connection to v2ray;
# the app's end lives in the packet stack), two in v2ray (the connection
# and its own to the echo server), one in the echo server and one in the
# client.  No process may hold more than its open-file limit (20,000 in
# some sandboxes, where no one may raise it), so the servers and the client
# run as several processes where FLOWS needs it: v2ray servers on ports of
# their own, among which the server namespace deals the connections to
# port 10086 round-robin (DNAT), echo servers on one port (flows_procs),
# clients with equal shares.  Wendrow stays one process: it
# needs FLOWS descriptors and the few it holds at the start.
NOFILE="$(ulimit -Hn)"
[ "$NOFILE" = unlimited ] && NOFILE=1048576
V2RAY_PROCS=$(( (2 * FLOWS + NOFILE - 257) / (NOFILE - 256) ))
ECHO_PROCS="$(flows_procs "$FLOWS" 1 "$NOFILE")"
CLIENT_PROCS=$(( (FLOWS + NOFILE - 257) / (NOFILE - 256) ))
V2RAY_PIDS=() ECHO_PIDS=()
[ "$V2RAY_PROCS" = 1 ] || command -v iptables >/dev/null || { echo "extension-idle-flows: iptables is missing" >&2; exit 77; }

bed_up >/dev/null
UUID=3c1e9a7e-42c5-4f9b-8f0e-7d2b5a6c4e11
for k in $(seq 0 $((V2RAY_PROCS - 1))); do
  cat >"$WORK/v2ray-$k.json" <<EOF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "$SERVER", "port": $((10086 + k)), "protocol": "vless",
               "settings": {"clients": [{"id": "$UUID"}], "decryption": "none"}}],
 "outbounds": [{"protocol": "freedom"}]}
EOF
  ip netns exec "$SRV" v2ray -config "$WORK/v2ray-$k.json" >"$WORK/v2ray-$k.log" 2>&1 &
  PIDS+=($!)
  V2RAY_PIDS+=($!)
  # The k-th of every V2RAY_PROCS new connections to port 10086 goes to
  # server k (the first rule that matches takes it; the rest stay on 10086).
  if [ "$k" -gt 0 ]; then
    ip netns exec "$SRV" iptables -t nat -A PREROUTING -p tcp -d "$SERVER" --dport 10086 \
      -m statistic --mode nth --every $((V2RAY_PROCS - k + 1)) --packet 0 -j DNAT --to-destination "$SERVER:$((10086 + k))"
  fi
done
flows_write_server "$WORK/flow_server.py"
for k in $(seq "$ECHO_PROCS"); do
  ip netns exec "$SRV" python3 "$WORK/flow_server.py" echo "$SERVER" 9000 >"$WORK/echo-$k.log" 2>&1 &
  PIDS+=($!)
  ECHO_PIDS+=($!)
done
for k in $(seq 0 $((V2RAY_PROCS - 1))); do wait_tcp "$SRV" "$SERVER" $((10086 + k)); done
wait_tcp "$SRV" "$SERVER" 9000

# The profile: bed_profile's, its transport an "xray" node with a VLESS
# outbound to the v2ray server.
bed_profile false
python3 - "$WORK/profile.json" "$SERVER" "$UUID" "${MUX:-0}" <<'PY'
import json, sys
path, server, uuid, mux = sys.argv[1:]
p = json.load(open(path))
outbound = {"tag": "proxy", "protocol": "vless",
            "settings": {"vnext": [{"address": server, "port": 10086, "users": [{"id": uuid, "encryption": "none"}]}]}}
if int(mux) > 0:
    outbound["mux"] = {"enabled": True, "concurrency": int(mux)}
p["transport"] = json.dumps({"transport": {"$type": "xray", "outbounds": [outbound]}})
json.dump(p, open(path, "w"), indent=2)
PY
# What Wendrow adds to the app namespace, and must take out again.
net_state() {
  { ip -n "$APP" route show table all; ip -n "$APP" -6 route show table all; ip -n "$APP" rule; ip -n "$APP" -6 rule
    ip netns exec "$APP" nft list tables; } 2>&1 | grep -v "$BED"0 || true
}
net_state >"$WORK/net.before"
bed_start >/dev/null || { tail -20 "$WORK/wendrow.out"; echo "extension-idle-flows: Wendrow did not start"; exit 1; }
# TUN_QLEN=N: the TUN's queue toward Wendrow holds N packets instead of
# the one Wendrow sets (tun::kQueuePackets), to tell a burst's drops from a
# slow reader.
[ -z "${TUN_QLEN:-}" ] || ip -n "$APP" link set "$BED"0 txqueuelen "$TUN_QLEN"

status() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$WENDROW_PID/status"; }
# CPU ticks of Wendrow's packet reader (the thread that feeds the stack).
reader_ticks() {
  local t
  for t in /proc/"$WENDROW_PID"/task/*; do
    if [ "$(cat "$t/comm" 2>/dev/null)" = packetflow ]; then sed 's/^.*) //' "$t/stat" | awk '{print $12 + $13}'; return; fi
  done
  echo 0
}
RSS0="$(status VmRSS)"
THREADS0="$(status Threads)"
FDS0="$(fd_count "$WENDROW_PID")"
READER0="$(reader_ticks)"
WALL0="$(date +%s%N)"

# The client: opens every connection, reports, waits for the go file,
# then sends 1 KiB on each and reads it back.
cat >"$WORK/client.py" <<'PY'
import os, selectors, socket, sys, time
server, n, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
sel = selectors.DefaultSelector()
socks, pending = [], set()
for i in range(n):
    s = socket.socket(); s.setblocking(False)
    try:
        s.connect_ex((server, 9000))
    except OSError as e:
        print("socket", i, e, flush=True); break
    socks.append(s); pending.add(s)
    sel.register(s, selectors.EVENT_WRITE)
    if len(pending) >= 512 or i == n - 1:
        deadline = time.time() + 60
        while pending and time.time() < deadline:
            for key, _ in sel.select(1):
                s2 = key.fileobj
                sel.unregister(s2); pending.discard(s2)
                if s2.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    socks.remove(s2); s2.close()
up = len(socks)
print("open", up, flush=True)
while not os.path.exists(work + "/go"):
    time.sleep(0.2)
msg = os.urandom(1024)
got = {s: b"" for s in socks}
for s in socks:
    try:
        s.sendall(msg)
    except OSError:
        pass
    sel.register(s, selectors.EVENT_READ)
finished, done, early, deadline = 0, 0, 0, time.time() + 120
while finished < up and time.time() < deadline:
    for key, _ in sel.select(1):
        s = key.fileobj
        try:
            d = s.recv(4096)
        except OSError:
            d = b""
        got[s] += d
        if not d or len(got[s]) >= 1024:
            sel.unregister(s)
            finished += 1
            done += got[s][:1024] == msg
            early += len(got[s]) < 1024
print("done", done, flush=True)
# Those that ended before their 1 KiB came back, those still waiting at
# the deadline.
print("early", early, flush=True)
print("late", up - finished, flush=True)
PY
# Starts the client processes, FLOWS connections shared among them.
start_clients() {
  local k share left=$FLOWS
  CLIENTS=()
  for k in $(seq "$CLIENT_PROCS"); do
    share=$(( (left + CLIENT_PROCS - k) / (CLIENT_PROCS - k + 1) ))
    left=$((left - share))
    # (ip netns exec becomes python, so $! is the client itself)
    ip netns exec "$APP" python3 "$WORK/client.py" "$SERVER" "$share" "$WORK" >"$WORK/client-$k.out" 2>"$WORK/client-$k.err" &
    CLIENTS+=($!)
    PIDS+=($!)
  done
}
start_clients
alive() { local p; for p in "${CLIENTS[@]}"; do kill -0 "$p" 2>/dev/null && return 0; done; return 1; }
for _ in $(seq 1 $((600 + FLOWS / 20))); do
  [ "$(cat "$WORK"/client-*.out | grep -c '^open')" = "$CLIENT_PROCS" ] && break
  alive || break
  sleep 0.5
done
sum() { cat "$WORK"/client-*.out | awk -v k="$1" '$1 == k {n += $2} END {print n + 0}'; }
UP="$(sum open)"
sleep "$IDLE"
RSS1="$(status VmRSS)"
THREADS1="$(status Threads)"
FDS1="$(fd_count "$WENDROW_PID")"
PEERS="$(fd_report v2ray "${V2RAY_PIDS[@]}"), $(fd_report "echo server" "${ECHO_PIDS[@]}"), $(fd_report client "${CLIENTS[@]}")"
touch "$WORK/go"
for p in "${CLIENTS[@]}"; do wait "$p" || true; done
# Packets the kernel dropped at the TUN's queue (Wendrow reads them too
# slowly: on a loaded machine its reader gets a small share of a CPU).
TUN_DROPS="$(ip -n "$APP" -s link show "$BED"0 | awk '/TX:/ {getline; print $4 " of " $2 + $4; exit}')"
READER="$(awk -v a="$READER0" -v b="$(reader_ticks)" -v t="$(getconf CLK_TCK)" -v w0="$WALL0" -v w1="$(date +%s%N)" \
  'BEGIN {printf "%.1f s of CPU in %.0f s", (b - a) / t, (w1 - w0) / 1e9}')"
DONE="$(sum done)"

printf 'connections up: %s of %s%s\n' "${UP:-0}" "$FLOWS" "$([ "${MUX:-0}" -gt 0 ] && echo " (multiplexed, at most $MUX per connection to v2ray)")"
printf 'Wendrow while they idle: %s threads (at the start %s; target < 64), resident %.1f MiB (start %.1f MiB, %.1f KiB per connection)\n' \
  "$THREADS1" "$THREADS0" "$(awk -v k="$RSS1" 'BEGIN {print k / 1024}')" "$(awk -v k="$RSS0" 'BEGIN {print k / 1024}')" \
  "$(awk -v a="$RSS0" -v b="$RSS1" -v n="${UP:-0}" 'BEGIN {print (n > 0 ? (b - a) / n : 0)}')"
printf 'Wendrow descriptors: %s while they idle, %s at the start (limit %s: room for %s connections)\n' \
  "$FDS1" "$FDS0" "$NOFILE" "$((NOFILE - FDS0))"
printf 'descriptors of the peers while they idle: %s (%s v2ray, %s echo, %s client processes)\n' \
  "$PEERS" "$V2RAY_PROCS" "$ECHO_PROCS" "$CLIENT_PROCS"
printf '1 KiB each way completed: %s of %s (%s ended before it, %s still waited after 120 s)\n' "${DONE:-0}" "$FLOWS" \
  "$(sum early)" "$(sum late)"
# Connections the server namespace's full listen queues dropped (v2ray's,
# the echo servers'): a dial that meets them waits out SYN retries, and one
# that gives up ends its flow with a reset.
LISTEN_DROPS="$(ip netns exec "$SRV" nstat -asz TcpExtListenDrops 2>/dev/null | awk '$1 == "TcpExtListenDrops" {print $2}')"
printf "server namespace: %s connections dropped at full listen queues\n" "${LISTEN_DROPS:-?}"
# Its stop with the connections closing: a clean exit, not a signal,
# within 5 s, everything it added to the namespace taken out.
STOPS_MET=1
stop_wendrow() {  # round
  local t0 t1 secs left
  t0="$(date +%s%N)"
  kill -TERM "$WENDROW_PID"
  EXIT=0
  wait "$WENDROW_PID" || EXIT=$?
  t1="$(date +%s%N)"
  WENDROW_PID=""
  secs="$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", (b - a) / 1e9}')"
  left="$(net_state | diff "$WORK/net.before" - | grep -c '^>' || true)"
  printf 'stop %s: Wendrow after SIGTERM: exit status %s in %s s, %s lines of routes, rules and tables left behind%s\n' \
    "$1" "$EXIT" "$secs" "$left" "$(grep -c 'timed out\|did not end in time\|still running' "$WORK/wendrow.out" | \
      awk '$1 > 0 {print ", " $1 " lines of a late teardown"}')"
  if [ "$EXIT" -ge 128 ]; then
    tail -15 "$WORK/wendrow.out"
  fi
  # KEEP_LOGS=DIR keeps each run's output there.
  [ -z "${KEEP_LOGS:-}" ] || cp "$WORK/wendrow.out" "$KEEP_LOGS/wendrow-$1.out"
  if [ "$EXIT" != 0 ] || [ "$left" != 0 ] || awk -v s="$secs" 'BEGIN {exit !(s >= 5)}'; then
    STOPS_MET=0
    net_state | diff "$WORK/net.before" - || true
  fi
}
stop_wendrow 1
printf "packets to Wendrow the kernel dropped at the TUN's queue: %s (its packet reader: %s); load average now %s\n" \
  "$TUN_DROPS" "$READER" "$(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 2 "${STOPS:-1}"); do
  for p in "${CLIENTS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -f "$WORK"/client-*.out "$WORK/go"
  bed_start >/dev/null || { tail -20 "$WORK/wendrow.out"; echo "extension-idle-flows: Wendrow did not start again"; exit 1; }
  start_clients
  for _ in $(seq 1 $((600 + FLOWS / 20))); do
    [ "$(cat "$WORK"/client-*.out | grep -c '^open')" = "$CLIENT_PROCS" ] && break
    alive || break
    sleep 0.5
  done
  printf 'stop %s: %s connections up\n' "$round" "$(sum open)"
  sleep "$IDLE"
  stop_wendrow "$round"
done
[ "${STOPS:-1}" -le 1 ] || printf 'stops: %s, every one exit status 0 within 5 s and nothing left behind: %s\n' "$STOPS" \
  "$([ "$STOPS_MET" = 1 ] && echo met || echo MISSED)"
if [ "${UP:-0}" = "$FLOWS" ] && [ "${DONE:-0}" = "$FLOWS" ] && [ "$THREADS1" -lt 64 ] && [ "$EXIT" -lt 128 ] &&
   [ "$STOPS_MET" = 1 ]; then
  echo "extension-idle-flows: met"
  exit 0
fi
tail -5 "$WORK"/client-*.err 2>/dev/null || true
echo "Wendrow's warnings and errors, the most frequent first:"
grep -o 'msg="[^"]*"\|err="[^"]*"' "$WORK/wendrow.out" | sort | uniq -c | sort -rn | head -8 || true
echo "extension-idle-flows: MISSED"
exit 1
