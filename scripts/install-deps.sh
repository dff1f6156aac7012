#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine.
# Idempotent: a second run only checks and returns.  Run as root.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
LWIP_DIR="${LWIP_SRC_DIR:-/opt/zephlin/lwip-src}"

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates dpkg-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libyaml-cpp-dev nlohmann-json3-dev libssl-dev libsodium-dev libfmt-dev
  libspdlog-dev libre2-dev libplist-dev libicu-dev libsqlite3-dev
  # DNS messages of the control plane's look-ups
  libc-ares-dev
  # real peers and tools for the integration tests
  shadowsocks-libev dnsmasq iperf3 curl dnsutils iproute2 nftables iptables
  python3 procps
  # the AmneziaWG device's interop peer and the tunnel tests' tools
  wireguard-go wireguard-tools iputils-ping
  # the proxy engine's real peers (v2ray, trojan, microsocks, nginx), b3sum to check our BLAKE3
  v2ray trojan microsocks nginx-light b3sum
  # the engine's HTTP/2 transport
  libnghttp2-dev
  # the packet-path benchmark's profile (bench/packetpath/run.sh PROFILE=1)
  linux-perf
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Source lists are needed for apt-get source (lwIP comes from Debian's source package).
if ! grep -rqs '^Types: deb deb-src\|^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/ ; then
  cat > /etc/apt/sources.list.d/zephlin-src.sources <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  NEED_UPDATE=1
fi

if [ ${#missing[@]} -gt 0 ] || [ -n "${NEED_UPDATE:-}" ] || [ ! -f "$LWIP_DIR/.ready" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The peers are started by the tests themselves, never as system services.
  for svc in shadowsocks-libev dnsmasq v2ray trojan nginx; do
    systemctl disable --now "$svc" >/dev/null 2>&1 || true
    service "$svc" stop >/dev/null 2>&1 || true
  done
fi

# lwIP 2.1.3 from Debian's source package, unpacked outside the tracked tree.
if [ ! -f "$LWIP_DIR/.ready" ]; then
  tmp="$(mktemp -d)"
  (cd "$tmp" && apt-get source -qq --download-only lwip >/dev/null && dpkg-source -x --skip-patches lwip_*.dsc src >/dev/null)
  rm -rf "$LWIP_DIR"
  mkdir -p "$(dirname "$LWIP_DIR")"
  mv "$tmp/src" "$LWIP_DIR"
  rm -rf "$tmp"
  touch "$LWIP_DIR/.ready"
fi
echo "dependencies ready (lwIP at $LWIP_DIR)"
