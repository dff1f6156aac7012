// Connections over a link, for callers of the dispatcher and for outbounds
// that speak to another outbound.
//
// LinkStreamConn: Read takes from the link's reader, Write queues on its
// writer, CloseWrite closes the writer (the other side reads the end),
// Close closes the writer and interrupts the reader.  A read deadline
// bounds a waiting Read; setting one wakes a waiting Read at once, which
// then waits under the new deadline.
//
// LinkPacketConn: one datagram per buffer; writes carry the destination.
//
// Thread-safety: one Read and one Write at a time, Close from anywhere.
#pragma once

#include <mutex>

#include "platform/base/conn.h"
#include "platform/engine/link.h"

namespace engine {

class LinkStreamConn : public base::StreamConn {
 public:
  LinkStreamConn(Link link, base::NetAddr local, base::NetAddr remote)
      : link_(std::move(link)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~LinkStreamConn() override { Close(); }

  base::IoResult Read(std::span<uint8_t> buf) override;
  base::IoResult Write(std::span<const uint8_t> data) override;
  base::Error Close() override;
  base::Error CloseRead() override;
  base::Error CloseWrite() override;
  base::NetAddr LocalAddr() const override { return local_; }
  base::NetAddr RemoteAddr() const override { return remote_; }
  base::Error SetReadDeadline(base::Deadline d) override;
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }
  const Link& link() const { return link_; }

 private:
  Link link_;
  base::NetAddr local_, remote_;
  std::mutex readMu_;    // one reader at a time; guards pending_
  MultiBuffer pending_;  // read and not yet handed out
  std::mutex dlMu_;
  base::Deadline readDeadline_;  // guarded by dlMu_
};

class LinkPacketConn : public base::PacketConn {
 public:
  LinkPacketConn(Link link, Destination dest);
  ~LinkPacketConn() override { Close(); }

  base::IoResult Read(std::span<uint8_t> buf) override;
  base::IoResult Write(std::span<const uint8_t> data) override;
  base::Error Close() override;
  base::NetAddr LocalAddr() const override { return {"udp", "engine"}; }
  base::NetAddr RemoteAddr() const override { return {"udp", dest_.HostPort()}; }
  base::Error SetReadDeadline(base::Deadline d) override;
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }

 private:
  Link link_;
  Destination dest_;
  std::mutex readMu_;
  MultiBuffer pending_;  // guarded by readMu_
  std::mutex dlMu_;
  base::Deadline readDeadline_;  // guarded by dlMu_
};

}  // namespace engine
