/*
 * Opens and configures a TUN device and moves IP packets through it, one at a time or in batches.
 * The descriptor is non-blocking: reads drain it and then sleep in poll, together with an eventfd
 * that Close writes to wake them. In offload mode each transfer carries a VnetHeader, so reads
 * pass through DecodeTransfer and batch writes through Coalesce. Close only marks the device
 * closed and wakes readers; the destructor closes the descriptors once `busy_` shows that no read
 * is running.
 */
#include "platform/tun/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/base/spin.h"

namespace tun {

namespace {
// An interface request on `name`: `fill` sets its field, `what` names it in
// the error.
template <class Fill>
base::Error interfaceIoctl(std::string_view name, unsigned long request, const char* what, Fill fill) {
  // The name must be shorter than IFNAMSIZ so that the zeroed request still ends it with a NUL.
  if (name.empty() || name.size() >= IFNAMSIZ) return base::NewError("invalid interface name");
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::SysErr("socket", errno);
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof(ifr));
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  fill(ifr);
  base::Error err;
  // The error is built before close, which may change errno.
  if (::ioctl(s, request, &ifr) < 0) err = base::SysErr(what, errno);
  ::close(s);
  return err;
}
}  // namespace

base::Error SetMTU(std::string_view name, int mtu) {
  return interfaceIoctl(name, SIOCSIFMTU, "set mtu", [&](struct ifreq& ifr) { ifr.ifr_mtu = mtu; });
}

base::Error SetQueueLength(std::string_view name, uint32_t packets) {
  return interfaceIoctl(name, SIOCSIFTXQLEN, "set queue length",
                        [&](struct ifreq& ifr) { ifr.ifr_qlen = static_cast<int>(packets); });
}

base::Result<std::unique_ptr<Device>> Device::Open(std::string_view name, int mtu, Options opts) {
  if (name.size() >= IFNAMSIZ) return base::NewError("tun: interface name too long");
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::SysErr("open /dev/net/tun", errno);
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof(ifr));
  // IFF_NO_PI leaves out the kernel's packet-information prefix, so a transfer starts with the IP
  // packet or, in offload mode, the VnetHeader.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (opts.offload ? IFF_VNET_HDR : 0);
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    ::close(fd);
    return base::SysErr("tun: TUNSETIFF", e);
  }
  if (opts.offload) {
    int hdrLen = static_cast<int>(kVnetHeaderLen);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &hdrLen) < 0) {
      int e = errno;
      ::close(fd);
      return base::SysErr("tun: TUNSETVNETHDRSZ", e);
    }
    // Allows the kernel to hand over unfinished checksums and TCP super-packets for IPv4 and IPv6,
    // which DecodeTransfer then completes or splits.
    if (::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6)) < 0) {
      int e = errno;
      ::close(fd);
      return base::SysErr("tun: TUNSETOFFLOAD", e);
    }
  }
  // The kernel writes the interface's real name back, which matters when `name` was empty or a
  // pattern; the settings below need it.
  std::string actual(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  if (mtu > 0) {
    if (base::Error e = SetMTU(actual, mtu)) {
      ::close(fd);
      return base::Wrap("tun", e);
    }
  }
  if (opts.queuePackets > 0) {
    if (base::Error e = SetQueueLength(actual, opts.queuePackets)) {
      ::close(fd);
      return base::Wrap("tun", e);
    }
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return base::SysErr("eventfd", e);
  }
  // From here the Device owns both descriptors; every earlier failure has to close `fd` itself.
  std::unique_ptr<Device> dev(new Device(fd, wake, std::move(actual), opts));
  if (opts.offload) dev->readBuf_.resize(kMaxTransfer);
  return dev;
}

Device::~Device() {
  // Has to come first: it wakes a reader asleep in poll, which would otherwise keep `busy_` above
  // zero and the wait below endless.
  Close();
  // A Read still running on another thread holds busy_; wait for it so the
  // descriptors are not reused under it.
  while (busy_.load() != 0) std::this_thread::yield();
  ::close(fd_);
  ::close(wakeFd_);
}

base::Error Device::waitReadable() {
  // The eventfd is not read here, so once written it stays readable and later polls return at
  // once.
  struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::SysErr("poll", errno);
  return {};
}

base::IoResult Device::Read(std::span<uint8_t> buf) {
  if (offload_) return {0, base::NewError("tun: a device in offload mode is read with ReadBatch")};
  // Counted before `closed_` is checked, so a reader that still finds the device open is one the
  // destructor will see and wait for.
  busy_.fetch_add(1);
  struct Busy {
    std::atomic<int>& b;
    ~Busy() { b.fetch_sub(1); }
  } guard{busy_};
  for (;;) {
    if (closed_.load()) return {0, base::ErrClosed()};
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, base::SysErr("tun read", errno)};
    if (base::Error e = waitReadable()) return {0, e};
  }
}

ssize_t Device::readOnce(PacketBatch& batch) {
  if (!offload_) {
    const ssize_t n = ::read(fd_, batch.Reserve(kMaxPacket), kMaxPacket);
    if (n > 0) batch.Commit(static_cast<size_t>(n));
    return n;
  }
  const ssize_t n = ::read(fd_, readBuf_.data(), readBuf_.size());
  // A dropped transfer still returns its size, so the caller reads on instead of taking it for an
  // empty queue.
  if (n > 0 && DecodeTransfer(std::span<uint8_t>(readBuf_.data(), static_cast<size_t>(n)), batch) == 0) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  return n;
}

base::Error Device::ReadBatch(PacketBatch& batch, size_t maxBytes) {
  busy_.fetch_add(1);
  struct Busy {
    std::atomic<int>& b;
    ~Busy() { b.fetch_sub(1); }
  } guard{busy_};
  const size_t start = batch.Size();
  bool looked = false;
  for (;;) {
    if (closed_.load()) return base::ErrClosed();
    if (readOnce(batch) >= 0) {
      // The limit counts the whole batch, including packets from before this call, and is checked
      // after a read. With a limit of 65,536, a batch at 65,000 takes another 1500 and returns at
      // 66,500.
      if (batch.Size() > start && batch.Bytes() >= maxBytes) return {};
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::SysErr("tun read", errno);
    // The queue is empty, so what this call has gathered goes out now rather than waiting for
    // more.
    if (batch.Size() > start) return {};
    // The app's next packets (the acknowledgements of what was just
    // written, a transfer's next burst) usually come within tens of
    // microseconds: while they do, read again for a short while before
    // sleeping in poll (see base::SpinGate).  What a read in the look
    // brings is in the batch; the loop reads on from there.
    if (!looked) {
      looked = true;
      // Closing, a completed read or a real error ends the look; the loop then reads again and
      // sorts out which it was.
      if (readGate_.Look([&] {
            if (closed_.load(std::memory_order_relaxed)) return true;
            return readOnce(batch) >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          })) {
        continue;
      }
    }
    readGate_.Sleeping();
    base::Error e = waitReadable();
    readGate_.Woke();
    if (e) return e;
  }
}

base::IoResult Device::Write(std::span<const uint8_t> packet) {
  static const VnetHeader kPlain{};
  return writeTransfer(kPlain, packet);
}

base::Error Device::WriteBatch(const PacketBatch& batch) {
  base::Error first;
  auto one = [&](const VnetHeader& h, std::span<const uint8_t> p) {
    base::IoResult r = writeTransfer(h, p);
    // A failed write does not stop the batch; the first error is kept and returned at the end.
    if (r.err && !first) first = r.err;
    if (!r.err && h.gsoType != kVnetGsoNone) superWritten_.fetch_add(1, std::memory_order_relaxed);
  };
  if (!offload_) {
    for (size_t i = 0; i < batch.Size(); ++i) one(VnetHeader{}, batch[i]);
    return first;
  }
  // The lock guards `writeScratch_`, which Coalesce fills for each batch.
  std::lock_guard lk(writeMu_);
  Coalesce(batch, writeScratch_, one, superPayload_);
  return first;
}

base::IoResult Device::writeTransfer(const VnetHeader& h, std::span<const uint8_t> packet) {
  if (closed_.load()) return {0, base::ErrClosed()};
  // Header and packet go in one writev, because the device takes each call as one transfer.
  struct iovec iov[2] = {{const_cast<VnetHeader*>(&h), kVnetHeaderLen},
                         {const_cast<uint8_t*>(packet.data()), packet.size()}};
  for (;;) {
    ssize_t n = offload_ ? ::writev(fd_, iov, 2) : ::write(fd_, packet.data(), packet.size());
    // The header is not reported: a 1500-byte packet makes writev return 1510, and the caller gets
    // 1500.
    if (n >= 0) return {offload_ ? packet.size() : static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      struct pollfd p = {fd_, POLLOUT, 0};
      // Gives up with EAGAIN when no room appears within a second or poll fails.
      if (::poll(&p, 1, 1000) <= 0) return {0, base::SysErr("tun write", EAGAIN)};
      continue;
    }
    return {0, base::SysErr("tun write", errno)};
  }
}

base::Error Device::Close() {
  // Only the first call goes on. The flag is set before the wakeup, so a woken reader finds the
  // device closed.
  if (closed_.exchange(true)) return {};
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof(one));
  return {};
}

}  // namespace tun
