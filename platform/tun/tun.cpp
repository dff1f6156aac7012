#include "platform/tun/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tun {

base::Error SetMTU(std::string_view name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return base::NewError("invalid interface name");
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::SysErr("socket", errno);
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof(ifr));
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_mtu = mtu;
  base::Error err;
  if (::ioctl(s, SIOCSIFMTU, &ifr) < 0) err = base::SysErr("set mtu", errno);
  ::close(s);
  return err;
}

base::Result<std::unique_ptr<Device>> Device::Open(std::string_view name, int mtu) {
  if (name.size() >= IFNAMSIZ) return base::NewError("tun: interface name too long");
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::SysErr("open /dev/net/tun", errno);
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof(ifr));
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    ::close(fd);
    return base::SysErr("tun: TUNSETIFF", e);
  }
  std::string actual(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  if (mtu > 0) {
    if (base::Error e = SetMTU(actual, mtu)) {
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
  return std::unique_ptr<Device>(new Device(fd, wake, std::move(actual)));
}

Device::~Device() {
  Close();
  // A Read still running on another thread holds busy_; wait for it so the
  // descriptors are not reused under it.
  while (busy_.load() != 0) std::this_thread::yield();
  ::close(fd_);
  ::close(wakeFd_);
}

base::IoResult Device::Read(std::span<uint8_t> buf) {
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
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return {0, base::SysErr("poll", errno)};
  }
}

base::IoResult Device::Write(std::span<const uint8_t> packet) {
  if (closed_.load()) return {0, base::ErrClosed()};
  for (;;) {
    ssize_t n = ::write(fd_, packet.data(), packet.size());
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      struct pollfd p = {fd_, POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0) return {0, base::SysErr("tun write", EAGAIN)};
      continue;
    }
    return {0, base::SysErr("tun write", errno)};
  }
}

base::Error Device::Close() {
  if (closed_.exchange(true)) return {};
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof(one));
  return {};
}

}  // namespace tun
