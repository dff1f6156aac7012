/*
 * Thin wrappers over the socket option and ioctl calls, working on the caller's descriptor without
 * keeping state or closing it.
 */
#include "core/config/xraycore/xray_tcpinfo.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace config {

int xrayReadTCPInfo(int fd, xrayTCPInfo& out) {
  // Zeroed because an older kernel may fill in only part of the struct; the remaining counters
  // then read 0.
  struct tcp_info ti {};
  socklen_t len = sizeof ti;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return errno;
  out.state = ti.tcpi_state;
  out.bytesReceived = ti.tcpi_bytes_received;
  out.bytesSent = ti.tcpi_bytes_sent;
  out.bytesRetrans = ti.tcpi_bytes_retrans;
  out.dataSegsIn = ti.tcpi_data_segs_in;
  int q = 0;
  // A failed queue query yields 0 and does not fail the call.
  out.outq = ::ioctl(fd, SIOCOUTQ, &q) == 0 ? q : 0;
  q = 0;
  out.inq = ::ioctl(fd, SIOCINQ, &q) == 0 ? q : 0;
  return 0;
}

// An `ms` of 0 brings back the system's default timeout.
int xraySetTCPUserTimeout(int fd, unsigned ms) {
  return ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) == 0 ? 0 : errno;
}

void xraySetLingerZero(int fd) {
  struct linger l {1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace config
