// A Linux TUN device: IP packets without a packet-information header.
//
//   auto dev = tun::Device::Open("zt0", 1500);     // Result<unique_ptr<Device>>
//   dev.value()->Read(buf);                        // one packet per call
//   dev.value()->Write(packet);
//   dev.value()->Close();                          // wakes a waiting Read
//
// The device lives while its file descriptor is open; it may be moved into
// another network namespace (`ip link set <name> netns <ns>`) and the
// descriptor keeps working.
//
// Thread-safety: one Read and any number of Writes may run at the same time
// on different threads; Close may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/conn.h"
#include "platform/base/result.h"

namespace tun {

class Device {
 public:
  // Creates (or attaches to) the TUN device `name` (empty = a name the
  // kernel picks) and sets its MTU when `mtu` > 0.  The link stays down.
  static base::Result<std::unique_ptr<Device>> Open(std::string_view name, int mtu);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& Name() const { return name_; }
  int Fd() const { return fd_; }

  // Waits for one packet; ErrClosed after Close.  A packet longer than `buf`
  // is truncated.
  base::IoResult Read(std::span<uint8_t> buf);
  // Writes one packet.
  base::IoResult Write(std::span<const uint8_t> packet);
  // Closes the device once; later calls do nothing.
  base::Error Close();

 private:
  Device(int fd, int wakeFd, std::string name) : fd_(fd), wakeFd_(wakeFd), name_(std::move(name)) {}
  int fd_;
  int wakeFd_;
  std::string name_;
  std::atomic<bool> closed_{false};
  std::atomic<int> busy_{0};
};
using DevicePtr = std::unique_ptr<Device>;

// Sets the MTU of the link `name` in the calling thread's network namespace.
base::Error SetMTU(std::string_view name, int mtu);

}  // namespace tun
