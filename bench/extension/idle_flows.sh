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
bed_check_tools extension-idle-flows
command -v v2ray >/dev/null || { echo "extension-idle-flows: v2ray is missing; run scripts/install-deps.sh" >&2; exit 77; }
[ -x "$WENDROW" ] || { echo "extension-idle-flows: build Wendrow first ($WENDROW)" >&2; exit 77; }

# Each connection holds descriptors in every process on its way (and the
# server namespace's ports): everything started below inherits these.
ulimit -Hn 1048576 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"
ulimit -u unlimited 2>/dev/null || true

bed_up >/dev/null
UUID=3c1e9a7e-42c5-4f9b-8f0e-7d2b5a6c4e11
cat >"$WORK/v2ray.json" <<EOF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "$SERVER", "port": 10086, "protocol": "vless",
               "settings": {"clients": [{"id": "$UUID"}], "decryption": "none"}}],
 "outbounds": [{"protocol": "freedom"}]}
EOF
ip netns exec "$SRV" v2ray -config "$WORK/v2ray.json" >"$WORK/v2ray.log" 2>&1 &
PIDS+=($!)
cat >"$WORK/echo.py" <<'PY'
import selectors, socket, sys
sel = selectors.DefaultSelector()
ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind((sys.argv[1], 9000)); ls.listen(65535); ls.setblocking(False)
sel.register(ls, selectors.EVENT_READ)
while True:
    for key, _ in sel.select():
        if key.fileobj is ls:
            try:
                c, _ = ls.accept()
            except OSError:
                continue
            c.setblocking(False)
            sel.register(c, selectors.EVENT_READ)
        else:
            c = key.fileobj
            try:
                d = c.recv(65536)
            except OSError:
                d = b""
            if d:
                c.sendall(d)
            else:
                sel.unregister(c); c.close()
PY
ip netns exec "$SRV" python3 "$WORK/echo.py" "$SERVER" >"$WORK/echo.log" 2>&1 &
PIDS+=($!)
wait_tcp "$SRV" "$SERVER" 10086
wait_tcp "$SRV" "$SERVER" 9000

# The profile: bed_profile's, its transport an "xray" node with a VLESS
# outbound to the v2ray server.
bed_profile false
python3 - "$WORK/profile.json" "$SERVER" "$UUID" <<'PY'
import json, sys
path, server, uuid = sys.argv[1:]
p = json.load(open(path))
p["transport"] = json.dumps({"transport": {"$type": "xray", "outbounds": [{
    "tag": "proxy", "protocol": "vless",
    "settings": {"vnext": [{"address": server, "port": 10086, "users": [{"id": uuid, "encryption": "none"}]}]}}]}})
json.dump(p, open(path, "w"), indent=2)
PY
bed_start >/dev/null || { tail -20 "$WORK/wendrow.out"; echo "extension-idle-flows: Wendrow did not start"; exit 1; }

status() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$WENDROW_PID/status"; }
RSS0="$(status VmRSS)"
THREADS0="$(status Threads)"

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
finished, done, deadline = 0, 0, time.time() + 120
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
print("done", done, flush=True)
PY
in_app python3 "$WORK/client.py" "$SERVER" "$FLOWS" "$WORK" >"$WORK/client.out" 2>"$WORK/client.err" &
CLIENT=$!
PIDS+=($CLIENT)
for _ in $(seq 1 600); do
  grep -q '^open' "$WORK/client.out" && break
  kill -0 "$CLIENT" 2>/dev/null || break
  sleep 0.5
done
UP="$(awk '$1 == "open" {print $2}' "$WORK/client.out")"
sleep "$IDLE"
RSS1="$(status VmRSS)"
THREADS1="$(status Threads)"
touch "$WORK/go"
wait "$CLIENT" || true
DONE="$(awk '$1 == "done" {print $2}' "$WORK/client.out")"

printf 'connections up: %s of %s\n' "${UP:-0}" "$FLOWS"
printf 'Wendrow while they idle: %s threads (at the start %s; target < 64), resident %.1f MiB (start %.1f MiB, %.1f KiB per connection)\n' \
  "$THREADS1" "$THREADS0" "$(awk -v k="$RSS1" 'BEGIN {print k / 1024}')" "$(awk -v k="$RSS0" 'BEGIN {print k / 1024}')" \
  "$(awk -v a="$RSS0" -v b="$RSS1" -v n="${UP:-0}" 'BEGIN {print (n > 0 ? (b - a) / n : 0)}')"
printf '1 KiB each way completed: %s of %s\n' "${DONE:-0}" "$FLOWS"
if [ "${UP:-0}" = "$FLOWS" ] && [ "${DONE:-0}" = "$FLOWS" ] && [ "$THREADS1" -lt 64 ]; then
  echo "extension-idle-flows: met"
  exit 0
fi
tail -5 "$WORK/client.err" 2>/dev/null || true
echo "extension-idle-flows: MISSED"
exit 1
