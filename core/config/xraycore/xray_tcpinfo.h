// The kernel's TCP information of one socket, as the carrier drain and the
// uplink watchdogs read it.  Kept in a file of its own: the kernel's TCP
// header and the C library's cannot meet in one translation unit.
#pragma once

#include <cstdint>

namespace config {

// Kernel TCP states used here.
inline constexpr uint8_t kTCPEstablished = 1;
inline constexpr uint8_t kTCPFinWait2 = 5;
inline constexpr uint8_t kTCPTimeWait = 6;
inline constexpr uint8_t kTCPClose = 7;

struct xrayTCPInfo {
  uint8_t state = 0;
  uint64_t bytesReceived = 0;  // new bytes taken in (duplicates not counted)
  uint64_t bytesSent = 0;
  uint64_t bytesRetrans = 0;
  uint32_t dataSegsIn = 0;  // segments with data, duplicates included
  int outq = 0;             // bytes in the send queue (unsent or unacknowledged)
  int inq = 0;              // bytes waiting unread
};

// 0, or the errno of the failing getsockopt (TCP_INFO).
int xrayReadTCPInfo(int fd, xrayTCPInfo& out);
// Sets TCP_USER_TIMEOUT; 0 or the errno.
int xraySetTCPUserTimeout(int fd, unsigned ms);
// Sets SO_LINGER {on, 0}, so that a close sends a reset.
void xraySetLingerZero(int fd);

}  // namespace config
