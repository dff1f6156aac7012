// A packet device over a Linux TUN interface, so the device can carry a
// real interface's traffic (tests, benchmarks, a host-side server).
//
// Thread-safety: one Read at a time, Writes from any thread, Close from
// anywhere.
#pragma once

#include <mutex>

#include <memory>

#include "platform/awg/device.h"
#include "platform/tun/tun.h"

namespace awg {

class TunPacketDevice : public PacketDevice {
 public:
  explicit TunPacketDevice(tun::DevicePtr dev, int mtu) : dev_(std::move(dev)), mtu_(mtu) {}
  // Packets are read in batches (the TUN reads on briefly before it
  // sleeps) and handed out one per call.
  base::IoResult Read(std::span<uint8_t> buf) override {
    if (next_ >= batch_.Size()) {
      batch_.Clear();
      next_ = 0;
      if (base::Error e = dev_->ReadBatch(batch_, 64 * 1024)) return {0, e};
      splitLarge();
    }
    auto p = batch_[next_++];
    size_t n = std::min(buf.size(), p.size());
    std::copy_n(p.begin(), n, buf.begin());
    return {n, {}};
  }
  base::Error Write(std::span<const uint8_t> packet) override { return dev_->Write(packet).err; }
  size_t Pending() const override { return batch_.Size() - next_; }
  // In offload mode runs of one TCP flow leave as one super-packet.
  base::Error WriteBatch(std::span<const std::span<const uint8_t>> packets) override {
    std::lock_guard lk(writeMu_);
    out_.Clear();
    for (const auto& p : packets) out_.Append(p);
    return dev_->WriteBatch(out_);
  }
  int MTU() const override { return mtu_; }
  base::Error Close() override { return dev_->Close(); }
  const std::string& Name() const { return dev_->Name(); }

 private:
  // In offload mode the kernel may hand over a TCP segment larger than the
  // MTU; the tunnel carries packets of at most the MTU, so such a segment
  // is split into MTU-sized ones (a packet that cannot be split is dropped).
  void splitLarge() {
    bool large = false;
    for (size_t i = 0; i < batch_.Size() && !large; i++) large = batch_[i].size() > size_t(mtu_);
    if (!large) return;
    split_.Clear();
    for (size_t i = 0; i < batch_.Size(); i++) {
      auto p = batch_[i];
      if (p.size() <= size_t(mtu_)) {
        split_.Append(p);
        continue;
      }
      size_t hdrs = 0;
      if ((p[0] >> 4) == 4 && p.size() >= 20) {
        size_t ihl = size_t(p[0] & 0x0f) * 4;
        if (p.size() >= ihl + 20) hdrs = ihl + size_t(p[ihl + 12] >> 4) * 4;
      } else if ((p[0] >> 4) == 6 && p.size() >= 60) {
        hdrs = 40 + size_t(p[52] >> 4) * 4;
      }
      if (hdrs == 0 || hdrs >= size_t(mtu_)) continue;
      tun::SplitTcp(p, size_t(mtu_) - hdrs, split_);
    }
    batch_.Swap(split_);
  }

  tun::DevicePtr dev_;
  int mtu_;
  tun::PacketBatch split_;  // the reader's
  tun::PacketBatch batch_;  // the reader's
  std::mutex writeMu_;
  tun::PacketBatch out_;  // guarded by writeMu_
  size_t next_ = 0;
};

}  // namespace awg
