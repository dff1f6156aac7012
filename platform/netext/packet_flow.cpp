#include "platform/netext/packet_flow.h"

#include <poll.h>
#include <pthread.h>

namespace netext {

TunPacketFlow::TunPacketFlow(tun::Device* dev) : dev_(dev) {
  th_ = std::thread([this] { run(); });
}

TunPacketFlow::~TunPacketFlow() { Close(); }

void TunPacketFlow::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_ && !th_.joinable()) return;
    closed_ = true;
  }
  cv_.notify_all();
  if (th_.joinable() && th_.get_id() != std::this_thread::get_id()) th_.join();
}

void TunPacketFlow::ReadPackets(ReadHandler handler) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    pending_ = std::move(handler);
  }
  cv_.notify_all();
}

void TunPacketFlow::WritePackets(const std::vector<std::span<const uint8_t>>& packets, const std::vector<int>&) {
  for (const auto& p : packets) (void)dev_->Write(p);
}

void TunPacketFlow::run() {
  ::pthread_setname_np(::pthread_self(), "packetflow");
  std::vector<uint8_t> buf(65536);
  for (;;) {
    ReadHandler h;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_ || pending_; });
      if (closed_) return;
      h = std::move(pending_);
      pending_ = nullptr;
    }
    std::vector<std::vector<uint8_t>> pkts;
    std::vector<int> protos;
    // One blocking read, then whatever else is ready, up to a batch of 64.
    for (int i = 0; i < 64; ++i) {
      if (i > 0) {
        pollfd pfd{dev_->Fd(), POLLIN, 0};
        if (::poll(&pfd, 1, 0) <= 0 || !(pfd.revents & POLLIN)) break;
      }
      base::IoResult r = dev_->Read(buf);
      if (r.err) {
        std::lock_guard lk(mu_);
        closed_ = true;
        return;
      }
      pkts.emplace_back(buf.begin(), buf.begin() + static_cast<long>(r.n));
      protos.push_back(r.n > 0 && (buf[0] >> 4) == 6 ? kProtocolIPv6 : kProtocolIPv4);
    }
    h(std::move(pkts), std::move(protos));
  }
}

}  // namespace netext
