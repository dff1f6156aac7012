/*
 * Carries datagrams in batches over one UDP socket, which is IPv6 with IPv4 mapped into it where
 * that can be had and plain IPv4 otherwise. The receive calls read first and, when nothing is
 * waiting, poll the socket together with an eventfd, which Close writes to in order to wake them.
 * Close leaves the socket itself open; the next Open or the destructor releases it, so receivers
 * must have returned by then. Send joins neighbouring datagrams into segmented runs until the
 * kernel refuses one, and from then on sends them singly.
 */
#include "platform/awg/bind.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/runtime.h"
#include "platform/base/sysnet.h"

namespace awg {
namespace {

// Datagrams (or segmented runs) per sendmmsg call.
constexpr size_t kSendBatch = 64;
// A segmented run: at most this many datagrams and bytes.
constexpr size_t kGSOMaxSegments = 64;
// Stays below 65535, the largest length an IP or UDP header can state, with room for the headers.
constexpr size_t kGSOMaxBytes = 65000;

}  // namespace

UDPBind::~UDPBind() {
  Close();
  if (int fd = fd_.exchange(-1); fd >= 0) ::close(fd);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

base::Result<uint16_t> UDPBind::Open(uint16_t port) {
  if (fd_.load() >= 0 && !closed_) return base::NewError("bind already open");
  // A closed socket is released only here or at destruction, so that a
  // Receive still leaving never touches a reused descriptor number.
  if (int old = fd_.exchange(-1); old >= 0) ::close(old);
  if (wakeFd_ >= 0) {
    uint64_t v;
    // Takes out the count that an earlier Close left behind. Otherwise every poll would return at
    // once and a waiting receiver would spin. The descriptor does not block, so reading it when
    // empty does no harm.
    [[maybe_unused]] ssize_t r = ::read(wakeFd_, &v, sizeof v);
  }
  closed_ = false;
  if (wakeFd_ < 0) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return base::SysErr("eventfd", errno);
  }
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  v6_ = fd >= 0;
  if (fd >= 0) {
    // With V6ONLY off the socket serves IPv4 as well, whose peers then appear as ::ffff:a.b.c.d.
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      // A failed IPv6 bind is not final: the block below tries again with an IPv4 socket.
      fd = -1;
      v6_ = false;
    }
  }
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::SysErr("socket", errno);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::SysErr("bind", e);
    }
  }
  if (uint32_t mark = base::SocketMark()) {
    ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  }
  // Segmented runs from a peer may arrive whole; ReceiveBatch splits them.
  int one = 1;
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
  // Asks for 4 MiB in each direction. The kernel may grant less, and Open goes on regardless.
  int bufSize = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof bufSize);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
  // Port 0 lets the kernel choose, so the port to return is read back from the socket.
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  // Published only after the socket is fully set up, so a concurrent Receive sees either no socket
  // or a finished one.
  fd_ = fd;
  return base::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)).port;
}

base::ReadFromResult UDPBind::Receive(std::span<uint8_t> buf) {
  while (true) {
    int fd = fd_.load();
    if (fd < 0 || closed_) return {0, {}, base::ErrClosed()};
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &sl);
    if (n >= 0) {
      base::AddrPort from = base::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
      // Callers get plain IPv4 addresses whichever kind of socket is in use; Send maps them back.
      from.ip = from.ip.Unmap();
      return {size_t(n), from, {}};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // ICMP errors surface here on some kernels; they are not fatal.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return {0, {}, base::SysErr("recvfrom", errno)};
    }
    // The eventfd is only watched here, never read, so the one write by Close wakes every waiting
    // receiver. Each then goes round the loop and finds closed_ set.
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return {0, {}, base::SysErr("poll", errno)};
  }
}

base::Error UDPBind::ReceiveBatch(std::span<std::span<uint8_t>> bufs, std::vector<Received>& out) {
  out.clear();
  constexpr size_t kMax = 64;
  size_t n = std::min(kMax, bufs.size());
  if (n == 0) return {};
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  sockaddr_storage from[kMax];
  alignas(cmsghdr) char ctl[kMax][CMSG_SPACE(sizeof(int))];
  while (true) {
    int fd = fd_.load();
    if (fd < 0 || closed_) return base::ErrClosed();
    // The headers are filled again on each pass because recvmmsg overwrites the name and control
    // lengths.
    for (size_t i = 0; i < n; i++) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = ctl[i];
      msgs[i].msg_hdr.msg_controllen = sizeof ctl[i];
    }
    int got = ::recvmmsg(fd, msgs, unsigned(n), 0, nullptr);
    if (got > 0) {
      for (int i = 0; i < got; i++) {
        base::AddrPort a = base::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&from[i]));
        a.ip = a.ip.Unmap();
        // A coalesced run carries the size of its datagrams (all but the
        // last, which may be shorter).
        size_t seg = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int v = 0;
            std::memcpy(&v, CMSG_DATA(c), sizeof v);
            if (v > 0) seg = size_t(v);
          }
        }
        size_t len = msgs[i].msg_len;
        // No segment size, or one not below the length, means the buffer holds a single datagram.
        if (seg == 0 || seg >= len) {
          out.push_back({bufs[i].first(len), a});
          continue;
        }
        // 3000 bytes with a segment size of 1400 give pieces of 1400, 1400 and 200. The pieces are
        // views into the caller's buffer, and out may end up with more entries than there are
        // buffers.
        for (size_t off = 0; off < len; off += seg) out.push_back({bufs[i].subspan(off, std::min(seg, len - off)), a});
      }
      return {};
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return base::SysErr("recvmmsg", errno);
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return base::SysErr("poll", errno);
  }
}

base::Error UDPBind::Send(std::span<const std::span<const uint8_t>> datagrams, const base::AddrPort& to) {
  int fd = fd_.load();
  if (fd < 0 || closed_) return base::ErrClosed();
  base::AddrPort dst = to;
  if (v6_ && dst.ip.Is4()) {
    uint8_t b[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    uint32_t v = dst.ip.V4Value();
    b[12] = uint8_t(v >> 24);
    b[13] = uint8_t(v >> 16);
    b[14] = uint8_t(v >> 8);
    b[15] = uint8_t(v);
    dst.ip = base::IPAddr::V6(b);
  } else if (!v6_ && !dst.ip.Is4()) {
    // On an IPv4 socket a mapped address can be unwrapped, but a real IPv6 one has no route out.
    if (dst.ip.Is4In6()) {
      dst.ip = dst.ip.Unmap();
    } else {
      return base::SysErr("sendmmsg", EAFNOSUPPORT);
    }
  }
  sockaddr_storage ss{};
  socklen_t sl = dst.ToSockaddr(&ss);
  // Relaxed order is enough, as the flag only picks a path: a stale true costs one more refused
  // attempt.
  if (gso_.load(std::memory_order_relaxed) && datagrams.size() > 1) {
    // Runs: back to back in memory, all of one size but the last, which may
    // be shorter.
    mmsghdr msgs[kSendBatch];
    iovec iov[kSendBatch];
    alignas(cmsghdr) char ctl[kSendBatch][CMSG_SPACE(sizeof(uint16_t))];
    size_t i = 0;
    while (i < datagrams.size()) {
      // first remembers where this batch starts, since i has moved past it by the time a refusal
      // is known.
      size_t n = 0, first = i;
      while (n < kSendBatch && i < datagrams.size()) {
        const size_t seg = datagrams[i].size();
        size_t j = i + 1, bytes = seg;
        // Comparing the previous size with seg ends a run after its first shorter datagram.
        // Adjacent sizes 1200, 1200, 500, 1200 make one run of three and then one of a single
        // datagram.
        while (j < datagrams.size() && j - i < kGSOMaxSegments && datagrams[j - 1].size() == seg &&
               datagrams[j].size() <= seg && datagrams[j].size() > 0 && bytes + datagrams[j].size() <= kGSOMaxBytes &&
               datagrams[j].data() == datagrams[j - 1].data() + datagrams[j - 1].size()) {
          bytes += datagrams[j].size();
          j++;
        }
        iov[n] = {const_cast<uint8_t*>(datagrams[i].data()), bytes};
        std::memset(&msgs[n], 0, sizeof msgs[n]);
        msgs[n].msg_hdr.msg_name = &ss;
        msgs[n].msg_hdr.msg_namelen = sl;
        msgs[n].msg_hdr.msg_iov = &iov[n];
        msgs[n].msg_hdr.msg_iovlen = 1;
        // A datagram on its own goes out as an ordinary message without a segment size.
        if (j - i > 1) {
          msgs[n].msg_hdr.msg_control = ctl[n];
          msgs[n].msg_hdr.msg_controllen = sizeof ctl[n];
          cmsghdr* c = CMSG_FIRSTHDR(&msgs[n].msg_hdr);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
          // Fits in 16 bits, because a run of two or more is held to kGSOMaxBytes in total.
          uint16_t gso = uint16_t(seg);
          std::memcpy(CMSG_DATA(c), &gso, sizeof gso);
        }
        n++;
        i = j;
      }
      base::Error e = sendAll(fd, msgs, n);
      if (!e) continue;
      auto* se = base::errors::As<base::SysError>(e);
      // Only EIO and EINVAL are taken as a refusal of segmentation; other errors go back to the
      // caller unchanged.
      if (!se || (se->code() != EIO && se->code() != EINVAL)) return e;
      // The kernel refuses segmented sends here: resend this part and the
      // rest one datagram at a time, and say so once.
      gso_.store(false);
      sockaddr_storage ls{};
      socklen_t ll = sizeof ls;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ls), &ll);
      std::string local = base::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ls)).String();
      // With gso_ now false, this call takes the plain path below and does not recurse again.
      base::Error retry = Send(datagrams.subspan(first), to);
      return base::Error(std::make_shared<OffloadOffError>(local, retry));
    }
    return {};
  }
  size_t done = 0;
  while (done < datagrams.size()) {
    size_t n = std::min(kSendBatch, datagrams.size() - done);
    mmsghdr msgs[kSendBatch];
    iovec iov[kSendBatch];
    for (size_t i = 0; i < n; i++) {
      iov[i].iov_base = const_cast<uint8_t*>(datagrams[done + i].data());
      iov[i].iov_len = datagrams[done + i].size();
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_name = &ss;
      msgs[i].msg_hdr.msg_namelen = sl;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int r = ::sendmmsg(fd, msgs, unsigned(n), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        (void)base::WaitFd(fd, POLLOUT, base::Now() + base::milliseconds(100));
        continue;
      }
      return base::SysErr("sendmmsg", errno);
    }
    // The kernel may accept only part of a batch; the next pass starts at the first datagram not
    // yet sent.
    done += size_t(r);
  }
  return {};
}

base::Error UDPBind::sendAll(int fd, mmsghdr* msgs, size_t n) {
  size_t done = 0;
  while (done < n) {
    int r = ::sendmmsg(fd, msgs + done, unsigned(n - done), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        (void)base::WaitFd(fd, POLLOUT, base::Now() + base::milliseconds(100));
        // Looked at after each wait for room, so that Close also ends a send stuck on a full
        // socket.
        if (closed_) return base::ErrClosed();
        continue;
      }
      return base::SysErr("sendmmsg", errno);
    }
    done += size_t(r);
  }
  return {};
}

bool IsOffloadOffNotice(const base::Error& err) {
  auto* o = base::errors::As<OffloadOffError>(err);
  // True only if the resend went through, so nothing but the notice is left to report; a set retry
  // error is a real failure.
  return o && !o->retry;
}

base::Error UDPBind::Close() {
  // The exchange lets just the first of several calls write the wake-up.
  if (closed_.exchange(true)) return {};
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    // The count stays until the next Open reads it, so a receiver that reaches poll only after
    // this still wakes.
    [[maybe_unused]] ssize_t w = ::write(wakeFd_, &one, sizeof one);
  }
  return {};
}

}  // namespace awg
