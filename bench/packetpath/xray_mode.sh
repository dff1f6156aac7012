# The packet-path benchmark's "xray" mode, sourced by run.sh (not run on its
# own).  Beside our Shadowsocks transport, two more tunnel processes of the
# same program run with an "xray" tunnel node on the engine:
#
#   zpp-xapp  iperf3 -c ... --> TUN zpptun1 --> zpacketpath_bench (zpp-core):
#             "xray" node, Shadowsocks outbound at the same cipher --> ss-server :8388
#   zpp-vapp  iperf3 -c ... --> TUN zpptun2 --> zpacketpath_bench (zpp-core):
#             "xray" node, VLESS over TLS --> v2ray :8443 (zpp-srv) --> iperf3 -s
#
# Each iperf3 run of these paths follows our Shadowsocks run of the same
# repetition, so every ratio compares runs taken side by side.  Targets: the
# engine's Shadowsocks path at least 0.8 of our Shadowsocks transport at the
# same cipher; the tunnel process's resident memory with FLOWS (1,000) idle
# flows under 96 MiB.  The engine's liveness probe goes to a small HTTP
# server in zpp-srv (10.88.1.1:8080), which answers 204.
#
# Settings: XRAY (1: on, 0: off); off in SOAK runs.  PROFILE=1 adds a perf
# profile (call graphs, self time) of the engine's Shadowsocks path, one run
# up and one down.  TASKS_AB=1 adds one more path the same way: our
# Shadowsocks transport again, in a process whose tasks run on threads of
# their own (ZEPHLIN_TASKS=threads; zpp-tapp, TUN zpptun3), so that the task
# pool and the former runtime are measured side by side in one run.

XRAY="${XRAY:-1}"
[ "${SOAK:-0}" -gt 0 ] && XRAY=0
NS_XAPP=zpp-xapp NS_VAPP=zpp-vapp
XRAY_ID="5f0c9a7e-3d2b-4c1a-8e6f-7b9d0a1c2e3f"
XRAY_TARGET_RATIO=0.80
XRAY_TARGET_RSS_MIB=96
TASKS_AB="${TASKS_AB:-0}"
[ "${SOAK:-0}" -gt 0 ] && TASKS_AB=0
NS_TAPP=zpp-tapp
XRAY_PATHS=()
if [ "$XRAY" = 1 ]; then
  XRAY_PATHS+=("xray-ss:$NS_XAPP:zpptun1:10.88.10.2" "xray-vless:$NS_VAPP:zpptun2:10.88.11.2")
  ALL_NS+=("$NS_XAPP" "$NS_VAPP")
fi
if [ "$TASKS_AB" = 1 ]; then
  XRAY_PATHS+=("ss-threads:$NS_TAPP:zpptun3:10.88.12.2")
  ALL_NS+=("$NS_TAPP")
fi

xray_on() { [ "${#XRAY_PATHS[@]}" -gt 0 ]; }

# xray_servers: v2ray's VLESS-over-TLS inbound and the liveness probe's HTTP
# server, both in zpp-srv, for the whole run.
xray_servers() {
  [ "$XRAY" = 1 ] || return 0
  command -v v2ray >/dev/null || die "v2ray is not installed (scripts/install-deps.sh)"
  command -v openssl >/dev/null || die "openssl is not installed"
  local d="$WORK/xray-cert"
  mkdir -p "$d"
  (
    cd "$d"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
      -days 2 -subj /CN=zpp-bench-ca
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
      -subj /CN=server.test
    printf 'subjectAltName=DNS:server.test\n' >ext.cnf
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf
  ) >/dev/null 2>&1 || die "openssl could not make the TLS certificates"
  cat >"$WORK/v2ray.json" <<JSON
{"log":{"loglevel":"warning"},
 "inbounds":[{"port":8443,"listen":"$SRV_IP","protocol":"vless",
   "settings":{"decryption":"none","clients":[{"id":"$XRAY_ID"}]},
   "streamSettings":{"security":"tls","tlsSettings":{"certificates":[{"certificateFile":"$d/server.pem","keyFile":"$d/server.key"}]}}}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
  start "$NS_SRV" v2ray v2ray -config "$WORK/v2ray.json"
  wait_port "$NS_SRV" 8443
  cat >"$WORK/probe_server.py" <<'PY'
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(204); self.end_headers()
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), H).serve_forever()
PY
  start "$NS_SRV" probesrv python3 "$WORK/probe_server.py" "$SRV_IP" 8080
  wait_port "$NS_SRV" 8080
}

# xray_node CIPHER KIND: the tunnel configuration of one xray path.
xray_node() {
  local cipher="$1" kind="$2"
  if [ "$kind" = xray-ss ]; then
    printf 'transport: {"$type":"xray","outbounds":[{"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[{"address":"%s","port":8388,"method":"%s","password":"%s"}]}}]}\n' \
      "$SRV_IP" "$cipher" "$PASS"
  else
    # The server's certificate is checked against the system's trust store,
    # as for a server with a public certificate; the process's store is the
    # run's CA (SSL_CERT_FILE, set in xray_start).
    printf 'transport: {"$type":"xray","outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"%s","port":8443,"users":[{"id":"%s","encryption":"none"}]}]},"streamSettings":{"security":"tls","tlsSettings":{"serverName":"server.test"}}}]}\n' \
      "$SRV_IP" "$XRAY_ID"
  fi
}

declare -A XRAY_PID=()

# xray_start CIPHER: the two xray tunnel processes, their TUNs moved into
# their app namespaces.
xray_start() {
  xray_on || return 0
  local cipher="$1" p kind ns tun addr i
  for p in "${XRAY_PATHS[@]}"; do
    IFS=: read -r kind ns tun addr <<<"$p"
    mkdir -p "$WORK/data-$kind-$cipher" "$WORK/state-$kind-$cipher"
    chmod 700 "$WORK/state-$kind-$cipher"
    if [ "$kind" = ss-threads ]; then
      ZEPHLIN_TASKS=threads TMPDIR="$WORK/state-$kind-$cipher" start "$NS_CORE" "bench-$kind" "$BIN" --tun "$tun" \
        --link "$link" --data-dir "$WORK/data-$kind-$cipher" --writer "$WRITER"
    else
      xray_node "$cipher" "$kind" >"$WORK/$kind-$cipher.yaml"
      SSL_CERT_FILE="$WORK/xray-cert/ca.pem" TMPDIR="$WORK/state-$kind-$cipher" start "$NS_CORE" "bench-$kind" "$BIN" --tun "$tun" \
        --config "$WORK/$kind-$cipher.yaml" --probe "$SRV_IP:8080" --data-dir "$WORK/data-$kind-$cipher" --writer "$WRITER"
    fi
    XRAY_PID[$kind]=$LAST_PID
    for i in $(seq 300); do
      grep -q '^ready' "$WORK/bench-$kind.out" && break
      kill -0 "$LAST_PID" 2>/dev/null || break
      sleep 0.1
    done
    grep -q '^ready' "$WORK/bench-$kind.out" ||
      die "the $kind tunnel process did not start: $(tail -5 "$WORK/bench-$kind.err" "$WORK/bench-$kind.out")"
    ip -n "$NS_CORE" link set "$tun" netns "$ns"
    ip -n "$ns" addr add "$addr/24" dev "$tun"
    ip -n "$ns" link set "$tun" up
    ip -n "$ns" route add default dev "$tun"
  done
}

declare -A XRAY_V=() XRAY_CPU=() XRAY_BYTES=()

# xray_rep ARGS...: one iperf3 run of each xray path (after ours of the same
# repetition).
xray_rep() {
  xray_on || return 0
  local p kind ns c0 c1 v bytes
  for p in "${XRAY_PATHS[@]}"; do
    IFS=: read -r kind ns _ _ <<<"$p"
    c0=$(cpu_ticks "${XRAY_PID[$kind]}")
    read -r v bytes < <(iperf "$ns" "$@")
    c1=$(cpu_ticks "${XRAY_PID[$kind]}")
    XRAY_V[$kind]="${XRAY_V[$kind]:-} $v"
    XRAY_CPU[$kind]=$((${XRAY_CPU[$kind]:-0} + c1 - c0))
    XRAY_BYTES[$kind]=$((${XRAY_BYTES[$kind]:-0} + bytes))
  done
}

# xray_row CIPHER TEST OURS...: the xray paths' figures of one test beside
# our Shadowsocks transport's runs (OURS: its runs, in order).
xray_row() {
  xray_on || return 0
  local cipher="$1" name="$2" ours p kind v cpu r target verdict
  shift 2
  ours=$(median "$@")
  for p in "${XRAY_PATHS[@]}"; do
    IFS=: read -r kind _ _ _ <<<"$p"
    # shellcheck disable=SC2086
    v=$(median ${XRAY_V[$kind]})
    cpu=$(awk -v c="${XRAY_CPU[$kind]}" -v t="$CLK_TCK" -v b="${XRAY_BYTES[$kind]}" \
      'BEGIN {if (b > 0) printf "%.2f", (c / t) / (b / 1e9); else print "n/a"}')
    r=$(ratio "$v" "$ours")
    target=">= $XRAY_TARGET_RATIO"
    verdict=$(awk -v r="$r" -v t="$XRAY_TARGET_RATIO" 'BEGIN {if (r == "n/a") print "n/a"; else if (r + 0 >= t) print "met"; else print "MISSED"}')
    # The target is the engine's path at the same cipher; VLESS over TLS
    # is shown beside it for comparison.
    [ "$kind" = xray-vless ] || [ "$kind" = ss-threads ] && target="-" verdict="-"
    printf '%-24s %-8s %-11s %8s %8s %8s %8s %-7s %8s\n' "$cipher" "$name" "$kind" "$(gbps "$ours")" \
      "$(gbps "$v")" "$r" "$target" "$verdict" "$cpu" | tee -a "$WORK/xray.txt" >&2
    # shellcheck disable=SC2086
    echo "$cipher/${name// /-}/$kind: ours-ss $* xray ${XRAY_V[$kind]}" |
      awk '{for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+$/) $i = sprintf("%.2f", $i / 1e9); print "   ", $0}' >>"$WORK/xray-runs.txt"
  done
  XRAY_V=() XRAY_CPU=() XRAY_BYTES=()
}

# xray_hold CIPHER: resident memory of each xray tunnel process with FLOWS
# idle flows open through it.
xray_hold() {
  xray_on || return 0
  local cipher="$1" p kind ns line mib verdict
  for p in "${XRAY_PATHS[@]}"; do
    IFS=: read -r kind ns _ _ <<<"$p"
    line="$(BENCH_PID="${XRAY_PID[$kind]}" NS_APP="$ns" hold_flows "$cipher $kind")"
    mib=$(sed -n 's/.* flows open \([0-9.]*\) MiB.*/\1/p' <<<"$line")
    verdict=$(awk -v m="$mib" -v t="$XRAY_TARGET_RSS_MIB" 'BEGIN {if (m == "") print "n/a"; else if (m + 0 < t) print "met"; else print "MISSED"}')
    # The target holds at 1,000 flows; other counts are shown without a verdict.
    [ "$FLOWS" = 1000 ] || verdict="no verdict at $FLOWS flows"
    echo "$line; target < $XRAY_TARGET_RSS_MIB MiB with 1000 flows: $verdict" | tee -a "$WORK/xray.txt" >&2
  done
}

# xray_profile CIPHER: a perf profile of the engine's Shadowsocks path, one
# run up and one down (PROFILE=1).
xray_profile() {
  [ "$XRAY" = 1 ] && [ "$PROFILE" = 1 ] && command -v perf >/dev/null || return 0
  local cipher="$1" args tag perf_pid pid="${XRAY_PID[xray-ss]}"
  for args in "" "-R"; do
    tag="up"
    [ -n "$args" ] && tag="down"
    perf record -g -F 999 -o "$WORK/perf-xray-$tag.data" -p "$pid" -- sleep "$DUR" >/dev/null 2>&1 &
    perf_pid=$!
    # shellcheck disable=SC2086
    iperf "$NS_XAPP" $args >/dev/null
    wait "$perf_pid" || true
    {
      echo "-- perf, xray-ss, $cipher, $tag: threads"
      perf report -i "$WORK/perf-xray-$tag.data" --no-children --sort comm --stdio -q 2>/dev/null |
        sed 's/ *$//' | grep . | head -12 || true
      echo "-- perf, xray-ss, $cipher, $tag: self time by symbol"
      perf report -i "$WORK/perf-xray-$tag.data" --no-children --sort comm,dso,sym --stdio -q -g none 2>/dev/null |
        sed 's/ *$//' | grep . | head -40 | cut -c1-160 || true
    } | tee -a "$WORK/xray-profile.txt" >&2
  done
}

# xray_stop: ends the xray tunnel processes.
xray_stop() {
  xray_on || return 0
  local p kind ns tun
  for p in "${XRAY_PATHS[@]}"; do
    IFS=: read -r kind ns tun _ <<<"$p"
    stop_pid "${XRAY_PID[$kind]}"
    ip -n "$ns" link del "$tun" 2>/dev/null || true
  done
}

# xray_report: the xray mode's table, after the main one.
xray_report() {
  xray_on || return 0
  echo
  echo "xray mode: our tunnel with an \"xray\" node on the engine (xray-ss: Shadowsocks outbound at the same cipher to the same ss-server; xray-vless: VLESS over TLS to v2ray; ss-threads: our Shadowsocks transport with ZEPHLIN_TASKS=threads), each run right after ours (ss) of the same repetition; ratio = that path / ours (ss); CPU = that tunnel process's user+system seconds per GB."
  printf '%-24s %-8s %-11s %8s %8s %8s %8s %-7s %8s\n' cipher test path "ours-ss" xray ratio target verdict "CPU s/GB"
  cat "$WORK/xray.txt"
  echo "each run, in order:"
  cat "$WORK/xray-runs.txt" 2>/dev/null || true
  if [ -s "$WORK/xray-profile.txt" ]; then cat "$WORK/xray-profile.txt"; fi
}
