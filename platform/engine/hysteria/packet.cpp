/*
 * Layers two independent wrappers over a packet connection: one masks each datagram, the other
 * replaces the socket underneath while reads and writes continue. A timed task dials the next
 * socket without holding the lock and installs it under mu_. Reads and writes pick up the current
 * socket on each attempt and try again when their error coincides with a replacement. A second
 * task queues what still reaches the previous socket, and reads drain that queue first. Blocked
 * reads are woken by setting a read deadline of now, so the caller's own deadline is stored and
 * restored afterwards.
 */
#include "platform/engine/hysteria/packet.h"

#include <openssl/rand.h>
#include <sodium.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/base/lazy_library.h"
#include "platform/base/task.h"
#include "platform/base/text.h"

namespace engine::hysteria {
namespace {

// libsodium's BLAKE2b, opened by the first masked connection rather than
// linked: a client without a Salamander leg does not load the library.
struct SodiumHash {
  // decltype takes each signature from the header without needing the symbol at link time.
  decltype(::crypto_generichash_init)* init = nullptr;
  decltype(::crypto_generichash_update)* update = nullptr;
  decltype(::crypto_generichash_final)* finish = nullptr;
};

base::Result<SodiumHash> bindSodiumHash() {
  // Static, because the function pointers handed out must stay valid after this call returns.
  static base::LazyLibrary lib(ZEPHLIN_SONAME_SODIUM);
  auto init = lib.Function<decltype(::crypto_generichash_init)>("crypto_generichash_init");
  if (!init) return init.error();
  auto update = lib.Function<decltype(::crypto_generichash_update)>("crypto_generichash_update");
  if (!update) return update.error();
  auto finish = lib.Function<decltype(::crypto_generichash_final)>("crypto_generichash_final");
  if (!finish) return finish.error();
  return SodiumHash{*init, *update, *finish};
}

// The static is initialised once, even with concurrent first callers. A failure is cached as well,
// so later calls return the same error without another attempt.
const base::Result<SodiumHash>& sodiumHash() {
  static const base::Result<SodiumHash> bound = bindSodiumHash();
  return bound;
}

// Two updates hash the same bytes as password and salt joined, without building that string. salt
// must point at kSalamanderSaltLen readable bytes.
void salamanderKey(const std::string& password, const uint8_t* salt, uint8_t key[32]) {
  const auto& bound = sodiumHash();
  if (!bound) std::abort();  // a caller skipped LoadSalamander
  const SodiumHash& h = *bound;
  crypto_generichash_state st;
  h.init(&st, nullptr, 0, 32);
  h.update(&st, reinterpret_cast<const uint8_t*>(password.data()), password.size());
  h.update(&st, salt, kSalamanderSaltLen);
  h.finish(&st, key, 32);
}

class SalamanderConn : public base::PacketConn {
 public:
  SalamanderConn(base::PacketConnPtr inner, std::string password) : inner_(std::move(inner)), s_(std::move(password)) {}
  base::IoResult Read(std::span<uint8_t> buf) override {
    // The raw buffer has room for the salt on top of the caller's size: a 1200-byte buf reads up
    // to 1208 bytes, so a payload that just fits is not cut.
    std::vector<uint8_t> raw(buf.size() + kSalamanderSaltLen);
    for (;;) {
      auto r = inner_->Read(raw);
      if (r.err) return r;
      auto n = s_.Deobfuscate({raw.data(), r.n}, buf);
      // A datagram that is too short is not reported to the caller; the loop waits for the next
      // one.
      if (n) return {*n, {}};
    }
  }
  base::IoResult Write(std::span<const uint8_t> data) override {
    auto out = s_.Obfuscate(data);
    auto r = inner_->Write(out);
    if (r.err) return {0, r.err};
    // Reports the caller's length, not the masked one, which is 8 bytes longer.
    return {data.size(), {}};
  }
  base::IoResult WriteBatch(std::span<const std::span<const uint8_t>> datagrams) override {
    std::vector<std::vector<uint8_t>> masked;
    std::vector<std::span<const uint8_t>> out;
    masked.reserve(datagrams.size());
    out.reserve(datagrams.size());
    // masked owns the bytes that the spans in out point to, so it has to live until WriteBatch
    // returns.
    for (const auto& d : datagrams) out.emplace_back(masked.emplace_back(s_.Obfuscate(d)));
    return inner_->WriteBatch(out);
  }
  // Only the connection's reader calls it: the raw buffers are its own.
  base::IoResult ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> lens) override {
    raw_.resize(bufs.size());
    std::vector<std::span<uint8_t>> rawSpans(bufs.size());
    for (size_t i = 0; i < bufs.size(); i++) {
      raw_[i].resize(bufs[i].size() + kSalamanderSaltLen);
      rawSpans[i] = raw_[i];
    }
    std::vector<size_t> rawLens(bufs.size());
    for (;;) {
      auto r = inner_->ReadBatch(rawSpans, rawLens);
      if (r.err) return r;
      size_t n = 0;
      for (size_t i = 0; i < r.n; i++) {
        // The output index n advances only for accepted datagrams, which closes gaps. If three
        // arrive and the second has 5 bytes, the first lands in bufs[0], the third in bufs[1], and
        // the result is 2.
        auto len = s_.Deobfuscate({raw_[i].data(), rawLens[i]}, bufs[n]);
        if (len) lens[n++] = *len;  // one without room for a salt is dropped
      }
      // A batch made up entirely of dropped datagrams is read again, so success never comes with a
      // count of zero.
      if (n > 0) return {n, {}};
    }
  }
  base::Error Close() override { return inner_->Close(); }
  base::NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Error SetReadDeadline(base::Deadline d) override { return inner_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return inner_->SetWriteDeadline(d); }

 private:
  base::PacketConnPtr inner_;
  Salamander s_;
  std::vector<std::vector<uint8_t>> raw_;
};

// The whole trimmed text must be digits within range: an empty string, "80x", "0" and "65536" all
// give nothing.
std::optional<int> parsePort(std::string_view t) {
  t = base::TrimASCIISpace(t);
  int v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || v < 1 || v > 65535) return std::nullopt;
  return v;
}

// Zero is accepted here, unlike in parsePort, because ParseHopInterval gives it a meaning.
// Overflow is reported by from_chars and refused.
std::optional<int64_t> parseSeconds(std::string_view t) {
  t = base::TrimASCIISpace(t);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || v < 0) return std::nullopt;
  return v;
}

// The bound is exclusive; n == 0 yields 0 instead of dividing by zero.
uint64_t randomBelow(uint64_t n) {
  uint64_t r = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r);
  return n ? r % n : 0;
}

}  // namespace

// Each call draws a new salt, so equal payloads normally leave as different bytes. A 100-byte
// payload becomes 108 bytes.
std::vector<uint8_t> Salamander::Obfuscate(std::span<const uint8_t> payload) const {
  std::vector<uint8_t> out(kSalamanderSaltLen + payload.size());
  RAND_bytes(out.data(), kSalamanderSaltLen);
  uint8_t key[32];
  salamanderKey(password_, out.data(), key);
  // The key repeats every 32 bytes: payload byte 40 is combined with key[8].
  for (size_t i = 0; i < payload.size(); i++) out[kSalamanderSaltLen + i] = payload[i] ^ key[i % 32];
  return out;
}

std::optional<size_t> Salamander::Deobfuscate(std::span<const uint8_t> packet, std::span<uint8_t> out) const {
  // A packet of exactly 8 bytes is refused too, since it would carry a salt and no payload.
  if (packet.size() <= kSalamanderSaltLen) return std::nullopt;
  // A payload longer than out is cut to fit, and the cut length is returned.
  size_t n = std::min(packet.size() - kSalamanderSaltLen, out.size());
  uint8_t key[32];
  salamanderKey(password_, packet.data(), key);
  for (size_t i = 0; i < n; i++) out[i] = packet[kSalamanderSaltLen + i] ^ key[i % 32];
  return n;
}

base::Error LoadSalamander() {
  const auto& h = sodiumHash();
  return h ? base::Error() : base::Wrap("salamander", h.error());
}

base::Result<base::PacketConnPtr> NewSalamanderConn(base::PacketConnPtr inner, std::string password) {
  // Loading here turns a missing library into an error for the caller, so the abort in
  // salamanderKey is not reached through this connection.
  if (auto err = LoadSalamander()) return err;
  return base::PacketConnPtr(std::make_shared<SalamanderConn>(std::move(inner), std::move(password)));
}

// Empty parts are skipped and repeats keep their first position: "443,,441-444" gives 443, 441,
// 442, 444.
base::Result<std::vector<uint16_t>> ParsePortList(std::string_view text) {
  std::vector<uint16_t> out;
  std::set<uint16_t> seen;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = base::TrimASCIISpace(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (part.empty()) continue;
    auto dash = part.find('-');
    int lo = 0, hi = 0;
    if (dash == std::string_view::npos) {
      auto p = parsePort(part);
      if (!p) return base::Errorf("invalid port \"{}\"", part);
      lo = hi = *p;
    } else {
      auto a = parsePort(part.substr(0, dash)), b = parsePort(part.substr(dash + 1));
      if (!a || !b || *a > *b) return base::Errorf("invalid port range \"{}\"", part);
      lo = *a;
      hi = *b;
    }
    // The counter is an int because a 16-bit one would wrap after 65535 and never pass hi.
    for (int p = lo; p <= hi; p++) {
      if (seen.insert(static_cast<uint16_t>(p)).second) out.push_back(static_cast<uint16_t>(p));
    }
  }
  if (out.empty()) return base::NewError("no ports");
  return out;
}

// A single number sets both bounds, and reversed bounds are swapped. "10" gives 10 to 10 s and
// "60-10" gives 10 to 60 s. Defaults are filled in before the swap, so "0-10" starts as 30 and 10
// and ends as 10 to 30 s.
base::Result<HopInterval> ParseHopInterval(std::string_view text) {
  HopInterval iv;
  text = base::TrimASCIISpace(text);
  if (text.empty()) return iv;
  auto dash = text.find('-');
  auto a = parseSeconds(dash == std::string_view::npos ? text : text.substr(0, dash));
  auto b = dash == std::string_view::npos ? a : parseSeconds(text.substr(dash + 1));
  if (!a || !b) return base::Errorf("invalid hop interval \"{}\"", text);
  if (*a > kMaxHopIntervalSeconds || *b > kMaxHopIntervalSeconds)
    return base::Errorf("hop interval \"{}\" is longer than {} seconds", text, kMaxHopIntervalSeconds);
  if (*a > 0) iv.min = base::seconds(*a);
  if (*b > 0) iv.max = base::seconds(*b);
  if (iv.max < iv.min) std::swap(iv.min, iv.max);
  return iv;
}

HopConn::HopConn(base::PacketConnPtr first, std::vector<uint16_t> ports, size_t start, HopInterval interval,
                 HopDialer dialer)
    : cur_(std::move(first)), ports_(std::move(ports)), index_(start), interval_(interval), dialer_(std::move(dialer)) {
}

std::shared_ptr<HopConn> NewHopConn(base::PacketConnPtr first, std::vector<uint16_t> ports, size_t start,
                                    HopInterval interval, HopDialer dialer) {
  auto c = std::make_shared<HopConn>(std::move(first), std::move(ports), start, interval, std::move(dialer));
  // A strong reference in the task would keep the connection from ever being destroyed by its
  // owners. The stop signal is copied separately so that the wait needs no connection at all.
  std::weak_ptr<HopConn> weak = c;
  auto stop = c->stop_;
  // The hop task holds the connection only while it hops.
  base::spawn("hy2-hop", [weak, stop, interval] {
    for (;;) {
      auto span = interval.max - interval.min;
      auto wait = interval.min;
      if (span.count() > 0) {
        // The added 1 makes the upper bound reachable: with 10 to 20 s, between 0 and 10 s
        // inclusive is added to 10 s.
        wait += base::Duration(static_cast<base::Duration::rep>(randomBelow(static_cast<uint64_t>(span.count()) + 1)));
      }
      if (stop->WaitFor(wait)) return;
      auto c = weak.lock();
      if (!c) return;
      c->Hop();
    }
  });
  return c;
}

HopConn::~HopConn() { Close(); }

namespace {
// Late datagrams kept for the reader at most (more are dropped, as a full
// socket buffer would).
constexpr size_t kHopLateQueue = 256;
// Larger than any UDP payload, so a late datagram is not truncated.
constexpr size_t kHopLateDatagram = 65536;
}  // namespace

// The shared copy keeps the socket alive for the caller even if a hop replaces it right after the
// lock is released.
base::PacketConnPtr HopConn::current() const {
  std::lock_guard lk(mu_);
  return cur_;
}

// The mark is set together with taking the socket and before the write. A hop that falls between
// the two therefore retains this socket instead of dropping it.
base::PacketConnPtr HopConn::sendingSocket() {
  std::lock_guard lk(mu_);
  curUsed_ = true;
  return cur_;
}

// Runs in three steps: choose a port under the lock, dial without it, then install the socket
// under it again. Everything checked in the first step may have changed by the third.
void HopConn::Hop() {
  size_t next;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // The offset is at least 1 and less than the port count, so the current port is not picked
    // again. With 4 ports and index 2, the candidates are 3, 0 and 1. A single port is kept, and
    // only the socket changes.
    next = ports_.size() > 1 ? (index_ + 1 + randomBelow(ports_.size() - 1)) % ports_.size() : index_;
  }
  // Dialing may take time, so mu_ is not held and traffic continues on the current socket.
  auto fresh = dialer_(ports_[next]);
  if (!fresh) return;  // the current socket stays
  base::PacketConnPtr drop, listen;
  {
    std::lock_guard lk(mu_);
    // Close may have run during the dial. It could not know of the new socket, which must
    // therefore be closed here.
    if (closed_) {
      (*fresh)->Close();
      return;
    }
    (*fresh)->SetReadDeadline(late_.empty() ? readDeadline_ : base::Deadline(base::Now()));
    base::PacketConnPtr old = std::move(cur_);
    cur_ = *fresh;
    index_ = next;
    if (curUsed_) {
      // The server may still answer `old`: it is kept, the one kept before goes.
      drop = std::move(retained_);
      retained_ = old;
      // readCurrent sets reading_ under this same lock, so either the hop or the returning read
      // starts the late reader, not both.
      retainedRead_ = reading_ != old.get();
      if (retainedRead_) {
        listen = old;
      } else {
        // A read waits on it: it wakes, goes on with the new socket and
        // hands `old` to its reader then (a socket has one reader at a time).
        old->SetReadDeadline(base::Now());
      }
    } else {
      // retained_ is left alone in this branch: it is still the last socket used for sending.
      drop = std::move(old);  // nothing left through it: the server never heard of it
    }
    curUsed_ = false;
  }
  hops_.fetch_add(1);
  // A read waiting on a dropped socket wakes and goes on with the new one.
  if (drop) drop->Close();
  if (listen) listenRetained(std::move(listen));
}

// The task owns the socket but holds the connection weakly. It ends when the socket is closed, the
// connection is gone, or another socket has been retained in its place.
void HopConn::listenRetained(base::PacketConnPtr s) {
  std::weak_ptr<HopConn> weak = weak_from_this();
  base::spawn("hy2-hop-late", [weak, s] {
    std::vector<uint8_t> buf(kHopLateDatagram);
    // Clears the deadline the socket brought along, which may be the caller's or the wake-up set
    // by a hop; otherwise the first read could time out at once.
    s->SetReadDeadline(std::nullopt);
    for (;;) {
      auto r = s->Read(buf);
      if (r.err) {
        if (base::errors::Is(r.err, base::ErrClosed())) return;
        if (base::IsTimeout(r.err)) s->SetReadDeadline(std::nullopt);
        auto c = weak.lock();
        // An empty datagram queues nothing; the call only asks whether s is still retained.
        if (!c || !c->takeLate(s, {})) return;
        continue;
      }
      auto c = weak.lock();
      if (!c || !c->takeLate(s, {buf.data(), r.n})) return;
    }
  });
}

bool HopConn::takeLate(const base::PacketConnPtr& s, std::span<const uint8_t> datagram) {
  std::lock_guard lk(mu_);
  if (closed_ || retained_ != s) return false;
  // A full queue drops the datagram but still returns true, because the socket remains retained
  // and its reader should go on.
  if (datagram.empty() || late_.size() >= kHopLateQueue) return true;
  late_.emplace_back(datagram.begin(), datagram.end());
  // Wakes a read waiting on the current socket; it takes the late datagram
  // first and puts the deadline back.
  cur_->SetReadDeadline(base::Now());
  return true;
}

uint16_t HopConn::CurrentPort() const {
  std::lock_guard lk(mu_);
  return ports_[index_];
}

// Suppose a read is blocked on socket A when a hop installs B. The hop expires A's deadline, the
// read fails with a timeout, and cur_ no longer equals A. A is then handed to its late reader and
// the loop reads on B, so the caller never sees the timeout.
template <typename ReadOn, typename TakeLate>
base::IoResult HopConn::readCurrent(ReadOn readOn, TakeLate takeLate) {
  for (;;) {
    base::PacketConnPtr c;
    {
      std::lock_guard lk(mu_);
      if (!late_.empty() && !closed_) {
        auto r = takeLate();
        // The wake-up deadline stays in force while datagrams are queued; the caller's deadline
        // returns once the last one is taken.
        if (late_.empty()) cur_->SetReadDeadline(readDeadline_);
        return r;
      }
      c = cur_;
      // Recorded under the same lock that picks the socket, so a hop can tell whether a read holds
      // the one it is replacing.
      reading_ = c.get();
    }
    auto r = readOn(*c);
    base::PacketConnPtr listen;
    bool again = false;
    {
      std::lock_guard lk(mu_);
      reading_ = nullptr;
      if (c == retained_ && !retainedRead_) {
        retainedRead_ = true;
        listen = c;
      }
      // An error is retried only if the socket was replaced or late datagrams are queued. On an
      // unchanged socket with an empty queue it goes to the caller, as does any error after Close.
      again = r.err && !closed_ && (cur_ != c || !late_.empty());
    }
    if (listen) listenRetained(std::move(listen));
    if (!again) return r;
  }
}

base::IoResult HopConn::Read(std::span<uint8_t> buf) {
  return readCurrent([&](base::PacketConn& c) { return c.Read(buf); },
                     [&]() -> base::IoResult {
                       const auto& d = late_.front();
                       // As with a socket read, a datagram longer than buf is cut and its rest is
                       // lost.
                       size_t n = std::min(buf.size(), d.size());
                       std::memcpy(buf.data(), d.data(), n);
                       late_.pop_front();
                       return {n, {}};
                     });
}

base::IoResult HopConn::ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> lens) {
  return readCurrent([&](base::PacketConn& c) { return c.ReadBatch(bufs, lens); },
                     [&]() -> base::IoResult {
                       size_t n = 0;
                       // Stops at whichever runs out first, buffers or queue; datagrams left over
                       // wait for the next read.
                       for (; n < bufs.size() && !late_.empty(); ++n) {
                         const auto& d = late_.front();
                         lens[n] = std::min(bufs[n].size(), d.size());
                         std::memcpy(bufs[n].data(), d.data(), lens[n]);
                         late_.pop_front();
                       }
                       return {n, {}};
                     });
}

base::IoResult HopConn::Write(std::span<const uint8_t> data) {
  for (;;) {
    auto c = sendingSocket();
    auto r = c->Write(data);
    if (!r.err) return r;
    std::lock_guard lk(mu_);
    // A failure on a socket that a hop has since replaced is retried on the new one. If the socket
    // is still current, the error is genuine and is returned.
    if (closed_ || cur_ == c) return r;
  }
}

base::IoResult HopConn::WriteBatch(std::span<const std::span<const uint8_t>> datagrams) {
  size_t sent = 0;
  for (;;) {
    auto c = sendingSocket();
    // Resumes after the datagrams already accepted: if 4 of 10 left before the socket was
    // replaced, the other 6 go through the new one and none is sent twice.
    auto r = c->WriteBatch(datagrams.subspan(sent));
    sent += r.n;
    if (!r.err) return {sent, {}};
    std::lock_guard lk(mu_);
    if (closed_ || cur_ == c) return {sent, r.err};
  }
}

base::Error HopConn::Close() {
  base::PacketConnPtr c, kept;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    // cur_ is copied, not moved, because the address and deadline methods still dereference it
    // after Close.
    c = cur_;
    kept = std::move(retained_);
    late_.clear();
  }
  stop_->Fire();
  if (kept) kept->Close();
  return c->Close();
}

base::NetAddr HopConn::LocalAddr() const { return current()->LocalAddr(); }
base::NetAddr HopConn::RemoteAddr() const { return current()->RemoteAddr(); }

base::Error HopConn::SetReadDeadline(base::Deadline d) {
  std::lock_guard lk(mu_);
  // Stored even when it is not applied at once, so that a hop or the emptied late queue can put it
  // on the current socket later.
  readDeadline_ = d;
  // A late datagram waiting keeps the current socket's read awake.
  return cur_->SetReadDeadline(late_.empty() ? d : base::Deadline(base::Now()));
}

base::Error HopConn::SetWriteDeadline(base::Deadline d) { return current()->SetWriteDeadline(d); }

}  // namespace engine::hysteria
