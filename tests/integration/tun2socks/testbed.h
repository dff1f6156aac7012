// A test network for the packet path, built per test:
//
//   app namespace                 test's namespace                server namespace
//   curl, dig, iperf3 ...  TUN -> tunnel object -> ss client ->   ss-server (127.0.0.1)
//   10.78.N.2, default route      10.77.N.2 (veth) ------------>  10.77.N.1: http, dnsmasq, iperf3
//
// The TUN device is opened by the test process and moved into the app
// namespace; the tunnel object reads it on a packet loop and writes the
// stack's output back into it.  Every address is in namespaces the test
// made; N is leased per process (a lock file), so tests run in parallel.
#pragma once

#include <sys/file.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/tun2socks/tunnel.h"
#include "core/vestrel/client.h"
#include "platform/netext/packet_flow.h"
#include "platform/tun/tun.h"
#include "tests/support/support.h"

namespace t2stest {

// The stack's output handed to a packet flow.
class FlowWriter : public tun2socks::TunWriter {
 public:
  explicit FlowWriter(netext::PacketFlow* f) : f_(f) {}
  base::Error Close() override { return {}; }
  base::IoResult Write(std::span<const uint8_t> packet) override {
    f_->WritePacket(packet, netext::ProtocolOf(packet));
    return {packet.size(), {}};
  }
  bool CompletesTCPChecksums() const override { return f_->CompletesTCPChecksums(); }

 private:
  netext::PacketFlow* f_;
};

// The platform's packet writer over the TUN device: Close does nothing.
class DeviceWriter : public tun2socks::TunWriter {
 public:
  explicit DeviceWriter(tun::Device* d) : d_(d) {}
  base::Error Close() override {
    closes.fetch_add(1);
    return {};
  }
  base::IoResult Write(std::span<const uint8_t> packet) override { return d_->Write(packet); }
  std::atomic<int> closes{0};

 private:
  tun::Device* d_;
};

struct BedOptions {
  bool udpEnabled = true;
  bool http = true;
  bool dns = false;
  bool iperf = false;
  bool ipv6 = false;
  // The TUN in offload mode, read and written through the platform's packet
  // flow as the extension does (batched reads, a queued writer merging
  // segments), instead of one packet per system call on the packet loop.
  bool packetFlow = false;
  // The Shadowsocks server in the server namespace (on serverIP()), so that
  // DropServer can make it unreachable.
  bool serverInServerNs = false;
  // The client's transport node as YAML (the text after "transport: "),
  // made once the server namespace is up; empty: the Shadowsocks link.
  std::function<std::string(const class Testbed&)> transport = nullptr;
};

class Testbed {
 public:
  // Builds everything; on failure `error` says what is missing.
  explicit Testbed(const BedOptions& opts);
  ~Testbed();
  const std::string& error() const { return error_; }

  std::string serverIP() const { return "10.77." + std::to_string(lease_.index()) + ".1"; }
  std::string serverIP6() const { return "fd77:" + std::to_string(lease_.index()) + "::1"; }
  const std::string& appNs() const { return app_->name(); }
  const std::string& srvNs() const { return srv_->name(); }
  const testsupport::TempDir& dir() const { return dir_; }
  tun2socks::Tunnel& tunnel() { return *tunnel_; }
  // Runs a shell command in the app namespace (with a time limit).
  testsupport::CmdResult App(const std::string& cmd, int timeoutSec = 60) const;
  // Starts a long-running process in a namespace.
  std::unique_ptr<testsupport::Process> StartIn(const std::string& ns, std::vector<std::string> argv) const;
  // Writes a python script into the temp dir and returns its path.
  std::string Script(const std::string& name, const std::string& body) const;
  // Stops the tunnel (Disconnect) and the packet loop.
  void Stop();
  // A server outage: the server namespace drops every packet to the
  // Shadowsocks server from now on, so dials wait until they give up.
  // Needs serverInServerNs.
  bool DropServer();

 private:
  std::string error_;
  testsupport::NetLease lease_{"t2s"};
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Netns> app_, srv_;
  std::unique_ptr<testsupport::SsServer> ss_;
  std::vector<std::unique_ptr<testsupport::Process>> procs_;
  vestrel::ClientPtr client_;
  tun::DevicePtr dev_;
  std::shared_ptr<DeviceWriter> writer_;
  std::shared_ptr<netext::TunPacketFlow> flow_;
  tun2socks::TunnelPtr tunnel_;
  void readFlow();
  std::thread loop_;
  bool stopped_ = false;
};

std::string Python();

// The server offers `bytes` random bytes (www/big.bin); curl in the app
// namespace fetches them through the tunnel and they must arrive byte for
// byte within `maxSeconds`.
::testing::AssertionResult CurlFetchesByteForByte(const Testbed& bed, size_t bytes, int maxSeconds);
// curl in the app namespace gets the server's small page through the tunnel.
bool PageThrough(const Testbed& bed);
// dig in the app namespace asks the server's dnsmasq for example.test over
// UDP only (a truncated answer is not retried over TCP); the answer's
// address, or empty.
std::string DigThrough(const Testbed& bed);

}  // namespace t2stest
