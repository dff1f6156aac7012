#!/usr/bin/env bash
# Wendrow's resident memory: idle after the start, then after each of
# several bursts (traffic cycles, and one app message of about 1 MiB of each
# kind the app sends), each reading taken after a quiet spell.  A real
# Wendrow in network namespaces against ss-server (scripts/wendrow-bed.sh).
#
#   sudo bash bench/extension/memory.sh
#   sudo BUILD_DIR=/path QUIET=10 CYCLES=3 bash bench/extension/memory.sh
#
# Target: after every burst, idle memory returns near its start (within
# 8 MiB of the first idle reading).  Prints one line per reading and the
# verdict; exit 0 when within the target, 1 when not, 77 when the machine
# cannot run it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
QUIET="${QUIET:-10}"   # seconds of quiet before each reading
CYCLES="${CYCLES:-3}"  # traffic cycles (32 MiB down, 8 flows each)
SLACK_MIB=8
BED=wmem
BLOB_MIB=32
# shellcheck source=../../scripts/wendrow-bed.sh
source "$ROOT/scripts/wendrow-bed.sh"
bed_check_tools extension-memory

bash "$ROOT/scripts/build-optimised.sh" "$BUILD_DIR" Wendrow >/dev/null
bed_up >/dev/null
bed_profile false
bed_start >/dev/null || { cat "$WORK/wendrow.out"; echo "extension-memory: Wendrow did not start"; exit 1; }

rss_mib() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$WENDROW_PID/status"; }
START=""
WORST=0
reading() {  # label
  sleep "$QUIET"
  local now; now="$(rss_mib)"
  [ -n "$START" ] || START="$now"
  WORST="$(awk -v a="$WORST" -v b="$now" -v s="$START" 'BEGIN {d = b - s; print (d > a ? d : a)}')"
  printf '%-58s idle rss %6s MiB  (start %s MiB, target <= start + %d MiB)\n' "$1" "$now" "$START" "$SLACK_MIB"
}
message() {  # the message's text in a file (too long for an argument of `Wendrow message`)
  python3 - "$WORK/run/app.sock" "$1" <<'PY'
import socket, struct, sys
body = open(sys.argv[2], "rb").read()
s = socket.socket(socket.AF_UNIX)
s.settimeout(30)
s.connect(sys.argv[1])
try:
    s.sendall(struct.pack(">I", len(body)) + body)
    flag = s.recv(1)
except OSError as e:
    flag = b""
print("   answer:", {b"\0": "done", b"\1": "reply", b"\2": "refused"}.get(flag, "none"))
PY
}

reading "after the start"
for c in $(seq "$CYCLES"); do
  curls=()
  for _ in $(seq 8); do in_app curl -s -m 60 -o /dev/null "http://$SERVER:8080/blob.bin" & curls+=($!); done
  wait "${curls[@]}" || true
  reading "after traffic cycle $c (8 x 32 MiB down at once)"
done

# About 1 MiB each, under the socket's 1 MiB limit: a split-tunnel list of
# 57,000 networks, a reconnect policy object of the same size, and text that
# is no message at all.
python3 - "$WORK" <<'PY'
import json, sys
w = sys.argv[1]
nets = ["10.%d.%d.0/24" % (i // 256 % 256, i % 256) for i in range(57000)]
open(w + "/split.msg", "w").write(json.dumps({"splitTunnel": {"mode": "manual", "userIps": nets}}))
open(w + "/policy.msg", "w").write(json.dumps({"reconnectPolicy": {"k%d" % i: i for i in range(62000)}}))
open(w + "/junk.msg", "w").write("x" * (1024 * 1024 - 64))
PY
for kind in split policy junk; do
  printf '%s message: %s bytes\n' "$kind" "$(stat -c %s "$WORK/$kind.msg")"
  message "$WORK/$kind.msg"
  reading "after one $kind message of about 1 MiB"
done
# The split list back to empty: what it held should go too.
echo '{"splitTunnel":{"mode":"off"}}' > "$WORK/off.msg"
message "$WORK/off.msg"
reading "after the split list was emptied"

echo "-- Wendrow's log lines on the app messages"
grep -h -E "IPC|split|apply|Invalid" "$WORK"/logs/*.log | cut -c1-200 | sed 's/^/   /' || true

if awk -v w="$WORST" -v s="$SLACK_MIB" 'BEGIN {exit !(w <= s)}'; then
  echo "extension-memory: verdict: PASS (worst idle reading start + $WORST MiB, target <= start + $SLACK_MIB MiB)"
else
  echo "extension-memory: verdict: FAIL (worst idle reading start + $WORST MiB, target <= start + $SLACK_MIB MiB)"
  exit 1
fi
