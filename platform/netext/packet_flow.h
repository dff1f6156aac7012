// The packet flow of the system tunnel: reads batches of packets from the
// TUN device and writes packets back to it.
//
//   flow->ReadPackets([](std::vector<std::vector<uint8_t>> pkts, std::vector<int> protos) { ... });
//   flow->WritePackets({pkt}, {2});
//
// One read request is served at a time, on the flow's own reader thread;
// the handler runs there.  A request made after Close is never answered.
// Protocol numbers: 2 for IPv4, 30 for IPv6 (as the address families of the
// platform the provider was written for).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tun/tun.h"

namespace netext {

inline constexpr int kProtocolIPv4 = 2;
inline constexpr int kProtocolIPv6 = 30;

class PacketFlow {
 public:
  using ReadHandler = std::function<void(std::vector<std::vector<uint8_t>> packets, std::vector<int> protocols)>;
  virtual ~PacketFlow() = default;
  virtual void ReadPackets(ReadHandler handler) = 0;
  virtual void WritePackets(const std::vector<std::span<const uint8_t>>& packets, const std::vector<int>& protocols) = 0;
};
using PacketFlowPtr = std::shared_ptr<PacketFlow>;

// The flow over a TUN device (not owned; it must outlive Close).
class TunPacketFlow : public PacketFlow {
 public:
  explicit TunPacketFlow(tun::Device* dev);
  ~TunPacketFlow() override;
  void ReadPackets(ReadHandler handler) override;
  void WritePackets(const std::vector<std::span<const uint8_t>>& packets, const std::vector<int>& protocols) override;
  // Ends the reader thread (a waiting read is woken by closing the device
  // first).
  void Close();

 private:
  void run();
  tun::Device* dev_;
  std::mutex mu_;
  std::condition_variable cv_;
  ReadHandler pending_;
  bool closed_ = false;
  std::thread th_;
};

}  // namespace netext
