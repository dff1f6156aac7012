// A packet device over a Linux TUN interface, so the device can carry a
// real interface's traffic (tests, benchmarks, a host-side server).
//
// Thread-safety: as tun::Device (one Read at a time, Writes from any
// thread, Close from anywhere).
#pragma once

#include <memory>

#include "platform/awg/device.h"
#include "platform/tun/tun.h"

namespace awg {

class TunPacketDevice : public PacketDevice {
 public:
  explicit TunPacketDevice(tun::DevicePtr dev, int mtu) : dev_(std::move(dev)), mtu_(mtu) {}
  base::IoResult Read(std::span<uint8_t> buf) override { return dev_->Read(buf); }
  base::Error Write(std::span<const uint8_t> packet) override { return dev_->Write(packet).err; }
  int MTU() const override { return mtu_; }
  base::Error Close() override { return dev_->Close(); }
  const std::string& Name() const { return dev_->Name(); }

 private:
  tun::DevicePtr dev_;
  int mtu_;
};

}  // namespace awg
