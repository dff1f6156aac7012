// A test bed for the AmneziaWG device: two network namespaces joined by a
// veth pair (server 10.99.0.1, client 10.99.0.2), a tunnel network
// 10.9.0.0/24 (server .1, client .2), and our device or wireguard-go on
// either side of it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sodium.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/awg/awg_testing.h"
#include "platform/awg/device.h"
#include "platform/awg/tundev.h"
#include "tests/support/in_netns.h"
#include "tests/support/support.h"

namespace awgtest {

using testsupport::Netns;
using testsupport::Run;

using Keys = awg::testing::TestKeys;
inline Keys NewKeys() { return awg::testing::NewTestKeys(); }

using testsupport::InNetns;

// GET `path` over an open connection (HTTP/1.0); the response body, or
// nullopt when no complete header came back.
inline std::optional<std::string> HTTPGetBody(base::StreamConn& c, const std::string& host, const std::string& path) {
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  if (c.Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()}).err) return std::nullopt;
  c.SetReadDeadline(base::Clock::now() + std::chrono::seconds(25));
  std::string resp;
  std::vector<uint8_t> buf(65536);
  while (true) {
    auto r = c.Read(buf);
    if (r.err) break;
    resp.append(reinterpret_cast<char*>(buf.data()), r.n);
  }
  c.Close();
  size_t body = resp.find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  return resp.substr(body + 4);
}

// Our device on a TUN interface inside a namespace.
class NsDevice {
 public:
  std::mutex mu;
  std::vector<std::string> lines;

  NsDevice(const std::string& ns, const std::string& ifname, const std::string& cidr, const std::string& uapi,
           awg::Timings t = {}, int mtu = 1420) {
    InNetns in(ns);
    if (!in.ok()) return;
    // With segmentation offload the kernel hands over TCP super-packets,
    // which the device must split to the tunnel's MTU.
    auto dev = tun::Device::Open(ifname, mtu, {.offload = true});
    if (!dev) {
      err = dev.error().Text();
      return;
    }
    tun_ = std::make_shared<awg::TunPacketDevice>(std::move(*dev), mtu);
    auto put = [this](std::string_view f, fmt::format_args a) {
      std::lock_guard lk(mu);
      lines.push_back(fmt::vformat(f, a));
    };
    dev_ = awg::Device::Create(tun_, std::make_shared<awg::UDPBind>(), awg::Logger{put, put}, t);
    if (base::Error e = dev_->IpcSet(uapi)) {
      err = e.Text();
      return;
    }
    if (base::Error e = dev_->Up()) {
      err = e.Text();
      return;
    }
    auto r = Run("ip -n " + ns + " addr add " + cidr + " dev " + ifname + " && ip -n " + ns + " link set " + ifname +
                 " up");
    if (!r.ok()) {
      err = r.output;
      return;
    }
    ok_ = true;
  }
  ~NsDevice() {
    if (dev_) dev_->Close();
  }
  bool ok() const { return ok_; }
  awg::Device& dev() { return *dev_; }
  bool has(std::string_view s) {
    std::lock_guard lk(mu);
    for (auto& l : lines) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }
  std::string log() {
    std::lock_guard lk(mu);
    std::string s;
    for (auto& l : lines) s += l + "\n";
    return s;
  }
  std::string err;

 private:
  std::shared_ptr<awg::TunPacketDevice> tun_;
  std::shared_ptr<awg::Device> dev_;
  bool ok_ = false;
};

// wireguard-go as the server on `ifname` in the namespace `ns`: tunnel
// address 10.9.0.1/24, UDP port 51820, the client's key allowed from
// 10.9.0.2.
inline std::unique_ptr<testsupport::Process> startWireguardGoIn(const std::string& ns, const std::string& ifname,
                                                                const Keys& server, const Keys& client,
                                                                const testsupport::TempDir& dir) {
  auto p = std::make_unique<testsupport::Process>(
      std::vector<std::string>{"env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go", "-f", ifname},
      ns);
  dir.Write("server.key", server.privB64 + "\n");
  // The control socket appears a moment after the link.
  bool set = testsupport::Eventually(
      [&] {
        return Run("ip netns exec " + ns + " wg set " + ifname + " private-key " + dir.File("server.key") +
                   " listen-port 51820 peer " + client.pubB64 + " allowed-ips 10.9.0.2/32 >/dev/null 2>&1")
            .ok();
      },
      std::chrono::seconds(10));
  if (!set) return nullptr;
  auto r = Run("ip -n " + ns + " addr replace 10.9.0.1/24 dev " + ifname + " && ip -n " + ns + " link set " + ifname +
               " up");
  if (!r.ok()) return nullptr;
  return p;
}
inline std::unique_ptr<testsupport::Process> startWireguardGo(const Netns& ns, const std::string& ifname,
                                                              const Keys& server, const Keys& client,
                                                              const testsupport::TempDir& dir) {
  return startWireguardGoIn(ns.name(), ifname, server, client, dir);
}

// What a test reaches through the tunnel, in the server namespace: a page
// server on 10.9.0.1:8080 serving `dir` (its "file" holds `fileBytes`
// random bytes) and dnsmasq on 10.9.0.1:53 answering files.tunnel.test.
struct TunnelServices {
  std::unique_ptr<testsupport::Process> http, dns;
  bool ok = false;
};
inline TunnelServices startTunnelServices(const Netns& server, const testsupport::TempDir& dir, size_t fileBytes) {
  TunnelServices s;
  if (!Run("head -c " + std::to_string(fileBytes) + " /dev/urandom > " + dir.File("file")).ok()) return s;
  s.http = std::make_unique<testsupport::Process>(
      std::vector<std::string>{"python3", "-m", "http.server", "8080", "--bind", "10.9.0.1", "--directory", dir.path()},
      server.name());
  s.dns = std::make_unique<testsupport::Process>(
      std::vector<std::string>{"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--listen-address=10.9.0.1",
                               "--bind-interfaces", "--port=53", "--address=/files.tunnel.test/10.9.0.1",
                               "--pid-file=" + dir.File("dnsmasq.pid")},
      server.name());
  s.ok = true;
  return s;
}

// The server and client namespaces, joined by a veth pair (server
// 10.99.0.1, client 10.99.0.2).
struct LinkedNamespaces {
  LinkedNamespaces(const std::string& serverPrefix, const std::string& clientPrefix)
      : server(serverPrefix),
        client(clientPrefix),
        ok(server.ok() && client.ok() &&
           testsupport::LinkNamespaces(server.name(), "veth-s", "10.99.0.1/24", client.name(), "veth-c",
                                       "10.99.0.2/24")) {}
  Netns server, client;
  const bool ok;
};

// wireguard-go as the tunnel's server in the server namespace (interface
// <ifPrefix><pid>), fresh keys for both ends, and the tunnel services
// behind it (a `fileBytes` file to fetch).  `error` says what failed.
struct WireguardGoBed {
  WireguardGoBed(const std::string& serverPrefix, const std::string& clientPrefix, const std::string& ifPrefix,
                 size_t fileBytes)
      : net(serverPrefix, clientPrefix), wgIf(ifPrefix + std::to_string(::getpid() % 100000)) {
    if (!net.ok) {
      error = "cannot make or link the namespaces";
      return;
    }
    wg = startWireguardGo(net.server, wgIf, sk, ck, dir);
    if (!wg) {
      error = "wireguard-go did not come up on " + wgIf;
      return;
    }
    services = startTunnelServices(net.server, dir, fileBytes);
    if (!services.ok) error = "cannot start the tunnel services";
  }
  LinkedNamespaces net;
  const std::string wgIf;
  Keys sk = NewKeys(), ck = NewKeys();
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::Process> wg;
  TunnelServices services;
  std::string error;
};

// A DNS query (A record, recursion desired) for `name` with id `id`.
inline std::vector<uint8_t> dnsQueryA(uint16_t id, std::string_view name) {
  std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    q.push_back(uint8_t(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

}  // namespace awgtest
