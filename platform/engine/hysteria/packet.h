// Our packet layer under QUIC: the Salamander mask and UDP port hopping.
//
// Salamander: every datagram leaves as an 8-byte random salt followed by
// the payload XORed with BLAKE2b-256(password || salt), repeated; a
// datagram too short to hold a salt is dropped on receipt.
//
// Port hopping: the connection to the server changes to a fresh socket
// aimed at another port of the list every interval (a random time between
// the interval's bounds).  A hop that cannot get a socket keeps the current
// one.  QUIC above sees one connection throughout.  The server answers where
// it last heard the client from, so the socket the client last sent through
// before the current one stays open and its datagrams are read as the
// current one's: a client that only receives when it hops (a download)
// hears the server's next packets there and its acknowledgements, which
// leave through the new socket, move the server over.  That socket closes
// at the next hop after a datagram has left through the current one.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/result.h"
#include "platform/base/sync.h"

namespace engine::hysteria {

inline constexpr size_t kSalamanderSaltLen = 8;

// Opens libsodium for the mask's BLAKE2b (once); an error when it cannot.
// NewSalamanderConn calls it; whoever makes a Salamander directly calls it
// first.
base::Error LoadSalamander();

class Salamander {
 public:
  explicit Salamander(std::string password) : password_(std::move(password)) {}
  // salt || payload ^ key
  std::vector<uint8_t> Obfuscate(std::span<const uint8_t> payload) const;
  // Writes the payload of `packet` into `out`; its length, or nothing for a
  // packet without room for a salt.
  std::optional<size_t> Deobfuscate(std::span<const uint8_t> packet, std::span<uint8_t> out) const;

 private:
  std::string password_;
};

// Masks every datagram of `inner`; an error when libsodium cannot be opened.
base::Result<base::PacketConnPtr> NewSalamanderConn(base::PacketConnPtr inner, std::string password);

// The ports of a list such as "443,20000-30000" (each port once, in order);
// an error for an empty or malformed list or a port outside 1..65535.
base::Result<std::vector<uint16_t>> ParsePortList(std::string_view text);

struct HopInterval {
  base::Duration min = base::seconds(30), max = base::seconds(30);
};
// The longest hop interval, in seconds (about 31 years): a wait the
// clock's time points can always hold.
inline constexpr int64_t kMaxHopIntervalSeconds = 1000000000;
// A number of seconds or a range "a-b"; zero parts take the default 30 s;
// a part above kMaxHopIntervalSeconds is refused.
base::Result<HopInterval> ParseHopInterval(std::string_view text);

// Gives a fresh socket to `port` of the server; an error skips the hop.
using HopDialer = std::function<base::Result<base::PacketConnPtr>(uint16_t port)>;

class HopConn : public base::PacketConn, public std::enable_shared_from_this<HopConn> {
 public:
  // Use NewHopConn, which starts the hop task.  `first` is already aimed at
  // ports[start].
  HopConn(base::PacketConnPtr first, std::vector<uint16_t> ports, size_t start, HopInterval interval,
          HopDialer dialer);
  ~HopConn() override;

  base::IoResult Read(std::span<uint8_t> buf) override;
  base::IoResult Write(std::span<const uint8_t> data) override;
  base::IoResult WriteBatch(std::span<const std::span<const uint8_t>> datagrams) override;
  base::IoResult ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> lens) override;
  base::Error Close() override;
  base::NetAddr LocalAddr() const override;
  base::NetAddr RemoteAddr() const override;
  base::Error SetReadDeadline(base::Deadline d) override;
  base::Error SetWriteDeadline(base::Deadline d) override;

  // One hop now (the hop task's step; tests call it).
  void Hop();
  uint16_t CurrentPort() const;
  size_t Hops() const { return hops_.load(); }

 private:
  base::PacketConnPtr current() const;
  // The current socket for a datagram to leave through (marks it used).
  base::PacketConnPtr sendingSocket();
  // Runs `readOn` on the current socket until it gives datagrams or an error
  // that is not a hop's or a late datagram's wake-up; `takeLate` (under mu_)
  // hands out datagrams that reached the retained socket first.
  template <typename ReadOn, typename TakeLate>
  base::IoResult readCurrent(ReadOn readOn, TakeLate takeLate);
  // The retained socket's reader: what reaches `s` is read as the current
  // socket's, through takeLate, which is false once `s` is no longer retained.
  void listenRetained(base::PacketConnPtr s);
  bool takeLate(const base::PacketConnPtr& s, std::span<const uint8_t> datagram);
  mutable std::mutex mu_;
  base::PacketConnPtr cur_;
  bool curUsed_ = false;                      // a datagram left through cur_
  base::PacketConnPtr retained_;              // the last socket used before cur_, or none
  bool retainedRead_ = false;                 // its reader runs (or is handed it by a read)
  const base::PacketConn* reading_ = nullptr;  // the socket a read waits on
  std::deque<std::vector<uint8_t>> late_;     // datagrams from retained_ not read yet
  std::vector<uint16_t> ports_;
  size_t index_;
  HopInterval interval_;
  HopDialer dialer_;
  base::Deadline readDeadline_;
  base::SignalPtr stop_ = base::Signal::Make();
  std::atomic<size_t> hops_{0};
  bool closed_ = false;
  friend std::shared_ptr<HopConn> NewHopConn(base::PacketConnPtr, std::vector<uint16_t>, size_t, HopInterval,
                                             HopDialer);
};

std::shared_ptr<HopConn> NewHopConn(base::PacketConnPtr first, std::vector<uint16_t> ports, size_t start,
                                    HopInterval interval, HopDialer dialer);

}  // namespace engine::hysteria
