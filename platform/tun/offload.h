// Segmentation offload on a TUN device: the per-packet header the kernel
// exchanges with a device opened with IFF_VNET_HDR, and what turns those
// transfers into plain IP packets and back.
//
// Reading, the kernel hands over one header and one packet per read; the
// packet may be a TCP super-packet (many segments of one flow, one IP and TCP
// header) and may carry a checksum left for us to complete.  DecodeTransfer
// turns that into valid IP packets: a super-packet over IPv4 whole (one large
// TCP segment), over IPv6 split into segments of the size the sender chose.
//
// Writing, Coalesce groups runs of consecutive TCP segments of one flow into
// one super-packet with a header that asks the kernel to segment it and to
// finish its checksum; everything else goes out one packet per write, a TCP
// packet with its checksum left to the kernel as well (so the stack that
// made it need not compute it).
//
// Header fields are in host byte order (a TUN device's default).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace tun {

struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0;     // IP + TCP header bytes of a super-packet
  uint16_t gsoSize = 0;    // payload bytes per segment
  uint16_t csumStart = 0;  // where the checksummed bytes start
  uint16_t csumOffset = 0; // where, from csumStart, the checksum goes
};
static_assert(sizeof(VnetHeader) == 10);
inline constexpr size_t kVnetHeaderLen = sizeof(VnetHeader);

inline constexpr uint8_t kVnetNeedsCsum = 1;
inline constexpr uint8_t kVnetGsoNone = 0;
inline constexpr uint8_t kVnetGsoTCPv4 = 1;
inline constexpr uint8_t kVnetGsoTCPv6 = 4;
inline constexpr uint8_t kVnetGsoECN = 0x80;

// The largest IP packet a transfer carries (IPv6 payload length is 16 bits
// after its 40-byte header) and the read size that holds it with its header.
inline constexpr size_t kMaxPacket = 65535 + 40;
inline constexpr size_t kMaxTransfer = kVnetHeaderLen + kMaxPacket;

// Packets stored back to back in one buffer that keeps its capacity across
// Clear, so a batch reused for reads or writes allocates nothing once warm.
class PacketBatch {
 public:
  size_t Size() const { return spans_.size(); }
  bool Empty() const { return spans_.empty(); }
  size_t Bytes() const { return bytes_; }
  std::span<const uint8_t> operator[](size_t i) const { return {buf_.get() + spans_[i].off, spans_[i].len}; }
  std::span<uint8_t> Mutable(size_t i) { return {buf_.get() + spans_[i].off, spans_[i].len}; }
  void Clear() {
    spans_.clear();
    used_ = 0;
    bytes_ = 0;
  }
  // Copies one packet in.
  void Append(std::span<const uint8_t> packet);
  // Room for `n` more bytes after the last packet, valid until the next
  // Reserve or Append; Commit(len) then makes its first `len` bytes a packet.
  uint8_t* Reserve(size_t n);
  void Commit(size_t len);
  void Swap(PacketBatch& o) noexcept;

 private:
  struct Span {
    size_t off, len;
  };
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t used_ = 0;
  size_t bytes_ = 0;
  std::vector<Span> spans_;
};

// The Internet checksum of the pseudo-header, the TCP header and the payload
// of an IPv4 or IPv6 TCP packet (no IPv6 extension headers) is written into
// its TCP header.  False when the packet is not such a packet.
bool SetTcpChecksum(std::span<uint8_t> pkt);
// Recomputes an IPv4 header's checksum.
void SetIPv4HeaderChecksum(std::span<uint8_t> pkt);
// Completes a checksum the sender left partial: sums the bytes from `start`
// to the end (the field at start+offset holds the pseudo-header's sum) and
// stores the result in that field.  False when the field lies outside.
bool CompleteChecksum(std::span<uint8_t> pkt, size_t start, size_t offset);

// Appends the segments of a TCP super-packet (IPv4 or IPv6) carrying at most
// `mss` payload bytes each, with their sequence numbers, flags (FIN and PSH
// only on the last, CWR only on the first), lengths, IPv4 IDs and checksums.
// False (nothing appended) when the packet cannot be split.
bool SplitTcp(std::span<const uint8_t> pkt, size_t mss, PacketBatch& out);

// Turns one transfer read from the device (header, then packet; its
// checksums are completed in place) into valid IP packets appended to `out`.
// Returns how many; 0 drops a transfer that is malformed or that could not
// be made valid.
size_t DecodeTransfer(std::span<uint8_t> transfer, PacketBatch& out);

// Walks `packets` in order and calls `write` once per device write: runs of
// TCP segments that the kernel can segment again exactly as they were are
// merged into one super-packet (built in `scratch`) with a header saying how,
// any other TCP packet is copied there with a header asking the kernel to
// finish its checksum (whatever its field held), anything else is passed as
// it is with an empty header.  A super-packet
// carries at most `maxPayload` payload bytes (whole segments; at least one):
// a longer run leaves as several, so the receiver can acknowledge the first
// while the rest is still on its way.
using TransferWriter = std::function<void(const VnetHeader& header, std::span<const uint8_t> packet)>;
inline constexpr size_t kSuperPacketPayloadMax = 65535;
void Coalesce(const PacketBatch& packets, std::vector<uint8_t>& scratch, const TransferWriter& write,
              size_t maxPayload = kSuperPacketPayloadMax);

}  // namespace tun
