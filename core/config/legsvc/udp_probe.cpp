/*
 * Tests whether a leg carries UDP, first with a small DNS query and, where enabled, also with
 * full-size STUN and QUIC datagrams sent beside a small STUN control. The two run in parallel: the
 * DNS time is passed to the full-size check through a channel, and its outcome comes back through
 * another. The DNS probe decides whether the leg works at all. The full-size check overturns a DNS
 * success only when the control came back in two tries and nothing large did; otherwise it can
 * only add a note. The targets are shared settings behind one mutex.
 */
#include "core/config/legsvc/udp_probe.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/base/sysnet.h"
#include "platform/base/task.h"

namespace config {

// A value below 1 counts as 1. The DNS probe reads it before each try, while the full-size check
// reads it once, to set its deadline.
std::atomic<int> legUDPTries{2};
std::atomic<int64_t> legUDPTryMs{2000};

namespace {

// Caps the tries sent, separately from the deadline. With the defaults the deadline is 2 x 2000
// ms, but tries whose control answers quickly close early, so more than two can fit.
constexpr size_t kLegFullTries = 4;
constexpr size_t kLegDNSReplyBuf = 512;
constexpr size_t kLegFullReplyBuf = 2048;
constexpr size_t kLegFullEvents = 64;
// The fixed magic cookie of STUN. Replies must carry it too, which sorts out other traffic before
// the ids are compared.
constexpr uint32_t kLegSTUNCookie = 0x2112A442;
// A version of the pattern QUIC reserves to force version negotiation. A server answers it without
// a handshake, so one datagram each way is enough.
constexpr uint32_t kLegQUICVersion = 0x1A2A3A4A;
constexpr int64_t kLegFullCtlFloorMs = 250;
// The check also wakes this often to look at the DNS answer and the context.
constexpr int64_t kLegFullPollMs = 10;

std::mutex legUDPSettingsMu;
// A public resolver, STUN server and QUIC host; tests point them at their own.
std::string legUDPResolver = "8.8.8.8:53";                // guarded by legUDPSettingsMu
std::string legUDPSTUN = "stun.l.google.com:19302";       // guarded by legUDPSettingsMu
std::string legUDPQUIC = "www.google.com:443";            // guarded by legUDPSettingsMu

void legUDPRandom(uint8_t* p, size_t n) {
  if (RAND_bytes(p, int(n)) != 1) {
    // Never fails on a working system; fall back to the time's bits.
    uint64_t t = uint64_t(base::Now().time_since_epoch().count());
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(t >> ((i % 8) * 8));
  }
}

std::span<const uint8_t> legUDPSpan(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

// Whether `c` can send to `a`: an address always; a name only through a
// leg whose socket resolves names itself (the host's resolver is never
// asked: its lookup would leave beside the leg).
base::Error legUDPCanSend(const base::PacketSocketPtr& c, const legProbeAddr& a) {
  if (a.ip || dynamic_cast<legNamedSender*>(c.get())) return {};
  return base::Errorf("the leg cannot send to the name {}", a.text());
}

// Follows the same order as the check above. A name on a socket that cannot resolve it gives an
// error and sends nothing.
base::IoResult legUDPSendTo(const base::PacketSocketPtr& c, std::span<const uint8_t> d, const legProbeAddr& a) {
  if (a.ip) return c->WriteTo(d, *a.ip);
  if (auto* n = dynamic_cast<legNamedSender*>(c.get())) return n->WriteToName(d, a.host, a.port);
  return {0, legUDPCanSend(c, a)};
}

struct legFullClose {
  std::vector<base::PacketSocketPtr> conns;
  std::function<bool()> stop;
  std::vector<base::Task> readers;
  // The order matters. Readers block in ReadFrom until their socket is closed, so joining them
  // before the close would hang. The stop function is still empty when the check returns before
  // registering it.
  ~legFullClose() {
    if (stop) stop();
    for (auto& c : conns) c->Close();
    for (auto& r : readers) r.Join();
  }
};

}  // namespace

// Affects only probes that read the setting afterwards; one already under way keeps the copy it
// took.
void setLegProbeResolver(std::string hostPort) {
  std::lock_guard lk(legUDPSettingsMu);
  legUDPResolver = std::move(hostPort);
}
std::string legProbeResolver() {
  std::lock_guard lk(legUDPSettingsMu);
  return legUDPResolver;
}
void setLegProbeSTUN(std::string hostPort) {
  std::lock_guard lk(legUDPSettingsMu);
  legUDPSTUN = std::move(hostPort);
}
std::string legProbeSTUN() {
  std::lock_guard lk(legUDPSettingsMu);
  return legUDPSTUN;
}
void setLegProbeQUIC(std::string hostPort) {
  std::lock_guard lk(legUDPSettingsMu);
  legUDPQUIC = std::move(hostPort);
}
std::string legProbeQUIC() {
  std::lock_guard lk(legUDPSettingsMu);
  return legUDPQUIC;
}

// One shared instance, attached as the cause of a lost verdict so that callers can recognise that
// case apart from its wording.
const base::Error& legErrFullSizeLost() {
  static const base::Error e = base::errors::Sentinel("full-size datagrams lost on the leg");
  return e;
}

std::string legProbeAddr::text() const {
  if (ip) return ip->String();
  return base::JoinHostPort(host, std::to_string(port));
}

std::optional<legProbeAddr> legProbeTargetAddr(std::string_view hostPort) {
  auto hp = base::SplitHostPort(hostPort);
  if (!hp.ok() || hp->first.empty()) return std::nullopt;
  const std::string& ps = hp->second;
  // At most five digits reach the conversion, so it can neither throw nor overflow. "99999" gets
  // through here and is refused by the range test.
  if (ps.empty() || ps.size() > 5 || ps.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned long port = std::stoul(ps);
  if (port < 1 || port > 65535) return std::nullopt;
  legProbeAddr a;
  a.host = hp->first;
  a.port = uint16_t(port);
  // A host that is not an IP literal is still valid and stays a name; whether it can be used
  // depends on the leg's socket.
  if (auto ip = base::IPAddr::Parse(a.host)) a.ip = base::AddrPort{*ip, a.port};
  return a;
}

// ---- Messages ----

std::vector<uint8_t> legDNSQuery(uint16_t id) {
  // A 12-byte header with recursion desired and one question, then the name "com", type A, class
  // IN: 21 bytes in all.
  return {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
}

bool legDNSReplyMatches(std::span<const uint8_t> reply, uint16_t id) {
  // The id of our query and the response bit: anything else from the
  // resolver's address (a stray or forged datagram) is no answer.
  return reply.size() >= 12 && reply[0] == uint8_t(id >> 8) && reply[1] == uint8_t(id) && (reply[2] & 0x80) != 0;
}

std::pair<std::vector<uint8_t>, std::array<uint8_t, 12>> legProbeSTUNRequest(size_t size) {
  // STUN lengths are multiples of 4, so the size is rounded down, and 24 is the least that holds
  // the header and one empty attribute. A size of 1201 gives 1200 bytes, a message length of 1180
  // and an attribute length of 1176.
  size_t n = size < 24 ? 24 : size - size % 4;
  std::vector<uint8_t> m(n, 0);
  m[0] = 0x00;
  m[1] = 0x01;
  m[2] = uint8_t((n - 20) >> 8);
  m[3] = uint8_t(n - 20);
  m[4] = uint8_t(kLegSTUNCookie >> 24);
  m[5] = uint8_t(kLegSTUNCookie >> 16);
  m[6] = uint8_t(kLegSTUNCookie >> 8);
  m[7] = uint8_t(kLegSTUNCookie);
  std::array<uint8_t, 12> tid{};
  legUDPRandom(tid.data(), tid.size());
  std::copy(tid.begin(), tid.end(), m.begin() + 8);
  // One padding attribute fills the rest of the message with zeros, which brings the datagram to
  // its size without changing the request.
  m[20] = 0x00;
  m[21] = 0x26;
  m[22] = uint8_t((n - 24) >> 8);
  m[23] = uint8_t(n - 24);
  return {m, tid};
}

legQUICProbe legProbeQUICPacket(size_t size) {
  // The header needs 1 + 4 + 1 + 8 + 1 + 8 = 23 bytes. The rest of the packet stays zero.
  size_t n = std::max<size_t>(size, 23);
  uint8_t r[17];
  legUDPRandom(r, sizeof r);
  legQUICProbe q;
  q.packet.assign(n, 0);
  // Sets the long-header and fixed bits and leaves the other six random.
  q.packet[0] = uint8_t(r[0] | 0xC0);
  q.packet[1] = uint8_t(kLegQUICVersion >> 24);
  q.packet[2] = uint8_t(kLegQUICVersion >> 16);
  q.packet[3] = uint8_t(kLegQUICVersion >> 8);
  q.packet[4] = uint8_t(kLegQUICVersion);
  q.packet[5] = 8;
  std::copy(r + 1, r + 9, q.packet.begin() + 6);
  q.packet[14] = 8;
  std::copy(r + 9, r + 17, q.packet.begin() + 15);
  // The ids are kept beside the packet because a reply can only be matched by them.
  std::copy(r + 1, r + 9, q.dcid.begin());
  std::copy(r + 9, r + 17, q.scid.begin());
  return q;
}

bool legProbeQUICVNOK(std::span<const uint8_t> reply, std::span<const uint8_t> dcid, std::span<const uint8_t> scid) {
  // The length test comes first because the bytes up to index 5 are read before any other bound is
  // checked.
  if (reply.size() <= 6 || (reply[0] & 0x80) == 0) return false;
  // Version zero is what marks a Version Negotiation packet.
  if (reply[1] != 0 || reply[2] != 0 || reply[3] != 0 || reply[4] != 0) return false;
  // A server's Version Negotiation echoes our source id as its destination
  // id and our destination id as its source id.
  size_t at = 5;
  if (reply[at] != scid.size() || at + 1 + scid.size() > reply.size()) return false;
  if (!std::equal(scid.begin(), scid.end(), reply.begin() + long(at + 1))) return false;
  at += 1 + scid.size();
  // The second id's length byte is at offset 14 when the first id has 8 bytes. The bound is
  // checked again here, since a reply may end right after the first id.
  if (at >= reply.size() || reply[at] != dcid.size() || at + 1 + dcid.size() > reply.size()) return false;
  return std::equal(dcid.begin(), dcid.end(), reply.begin() + long(at + 1));
}

// Each try has its own ids, so a late reply is credited to the try that caused it. The full-size
// STUN request exists twice, and a reply to either is enough.
legFullTry newLegFullTry() {
  legFullTry t;
  std::tie(t.ctl, t.ctlTID) = legProbeSTUNRequest(legFullControlSize);
  for (size_t i = 0; i < 2; ++i) std::tie(t.full[i], t.fullTID[i]) = legProbeSTUNRequest(legFullDatagramSize);
  legQUICProbe q = legProbeQUICPacket(legFullDatagramSize);
  t.quic = std::move(q.packet);
  t.dcid = q.dcid;
  t.scid = q.scid;
  return t;
}

// ---- The full-size check ----

legFullOutcome legFullCheck(const base::Context& ctx, const legListenFn& listen, bool quicAllowed,
                            const std::shared_ptr<base::Channel<base::Duration>>& dnsAt) {
  using namespace std::chrono;
  legFullOutcome o;
  const base::TimePoint start = base::Now();
  const base::Duration tryTime = milliseconds(legUDPTryMs.load());
  // Limits the whole check, not one try: 4000 ms with the defaults.
  const base::TimePoint deadline = start + tryTime * std::max(1, legUDPTries.load());
  struct decided {
    legFullOutcome& o;
    base::TimePoint start;
    ~decided() { o.decidedIn = base::Now() - start; }
  };

  const std::string stunTarget = legProbeSTUN();
  auto stun = legProbeTargetAddr(stunTarget);
  if (!stun) {
    o.err = base::Errorf("bad STUN target \"{}\"", stunTarget);
    o.decidedIn = base::Now() - start;
    return o;
  }
  std::vector<legFullTry> tries;
  // All tries are built before anything is sent, because the readers need every id from the start
  // and share the list without a lock.
  for (size_t i = 0; i < kLegFullTries; ++i) tries.push_back(newLegFullTry());

  auto events = std::make_shared<base::Channel<legFullEv>>(kLegFullEvents);
  // Declared before the closer, so the readers are joined first on exit.
  legFullClose closer;
  decided mark{o, start};

  auto conn = listen(ctx);
  if (!conn.ok()) {
    o.err = conn.error();
    return o;
  }
  closer.conns.push_back(*conn);
  base::PacketSocketPtr qconn;
  std::optional<legProbeAddr> quicTo;
  if (quicAllowed) {
    if (auto q = legProbeTargetAddr(legProbeQUIC())) {
      auto qc = listen(ctx);
      if (!qc.ok()) {
        // Failing to open the QUIC socket does not end the check. STUN goes on alone, and the
        // error shows up only in an inconclusive note.
        o.err = qc.error();
      } else if (!legUDPCanSend(*qc, *q)) {
        qconn = *qc;
        quicTo = *q;
        closer.conns.push_back(qconn);
      } else {
        (*qc)->Close();
      }
    }
  }
  auto conns = closer.conns;
  // Cancelling the context closes the sockets, which ends the readers' blocking reads. The hook
  // holds its own copy of the list.
  closer.stop = base::AfterFunc(ctx, [conns] {
    for (auto& c : conns) c->Close();
  });

  auto tryData = std::make_shared<std::vector<legFullTry>>(tries);
  auto readLoop = [events, tryData](base::PacketSocketPtr c, bool quic) {
    std::vector<uint8_t> buf(kLegFullReplyBuf);
    for (;;) {
      auto r = c->ReadFrom(buf);
      if (r.err) return;
      std::span<const uint8_t> d(buf.data(), r.n);
      // Replies are compared with every try, not just the current one, so a slow answer to an
      // earlier try still proves that large datagrams pass.
      for (size_t i = 0; i < tryData->size(); ++i) {
        const auto& t = (*tryData)[i];
        if (quic) {
          if (legProbeQUICVNOK(d, t.dcid, t.scid)) events->TrySend({"quic", int(i)});
          continue;
        }
        if (d.size() < 20) continue;
        uint32_t cookie = uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | d[7];
        uint16_t type = uint16_t(d[0] << 8 | d[1]);
        // A binding error response (0x0111) counts as much as a success (0x0101): either shows
        // that the request arrived and a reply came back.
        if (cookie != kLegSTUNCookie || (type != 0x0101 && type != 0x0111)) continue;
        auto same = [&](const std::array<uint8_t, 12>& id) { return std::equal(id.begin(), id.end(), d.begin() + 8); };
        if (same(t.ctlTID)) events->TrySend({"ctl", int(i)});
        if (same(t.fullTID[0]) || same(t.fullTID[1])) events->TrySend({"stun", int(i)});
      }
    }
  };
  base::PacketSocketPtr sconn = *conn;
  // The readers start before the first send, so a quick reply finds someone waiting.
  closer.readers.push_back(base::spawn("leg-full-rd", [readLoop, sconn] { readLoop(sconn, false); }));
  if (qconn) closer.readers.push_back(base::spawn("leg-quic-rd", [readLoop, qconn] { readLoop(qconn, true); }));

  if (base::Error e = legUDPCanSend(sconn, *stun)) {
    o.err = e;
    return o;
  }

  int cur = -1;
  base::TimePoint tryAt{};
  std::optional<base::TimePoint> ctlAt, dnsStop;
  bool closed = false, dnsTaken = false;
  auto sendTry = [&] {
    // May send nothing, once the tries are used up or the deadline has passed. The current try
    // then stays closed and the loop waits out the deadline for late replies.
    if (size_t(o.tries) >= tries.size() || base::Now() >= deadline) return;
    cur = o.tries;
    tryAt = base::Now();
    ctlAt.reset();
    closed = false;
    const auto& t = tries[size_t(cur)];
    legUDPSendTo(sconn, legUDPSpan(t.ctl), *stun);
    for (const auto& f : t.full) legUDPSendTo(sconn, legUDPSpan(f), *stun);
    // The flag is set only by a successful send, so the verdict names QUIC only if a QUIC datagram
    // really went out.
    if (qconn && quicTo && !legUDPSendTo(qconn, legUDPSpan(t.quic), *quicTo).err) o.quicSent = true;
    o.tries = cur + 1;
  };
  auto nextAt = [&] {
    // Without a control reply a try lasts its full time. With one, the large replies get as long
    // again as the control took, but at least 250 ms: a control after 80 ms closes the try at 330
    // ms, one after 400 ms at 800 ms.
    if (!ctlAt) return tryAt + tryTime;
    return *ctlAt + std::max<base::Duration>(*ctlAt - tryAt, milliseconds(kLegFullCtlFloorMs));
  };
  sendTry();
  for (;;) {
    if (ctx.IsDone()) {
      o.err = ctx.Err();
      return o;
    }
    if (!dnsTaken && dnsAt) {
      if (auto d = dnsAt->TryRecv()) {
        dnsTaken = true;
        // Three times the DNS time, held between 500 ms and 1 s: 100 ms gives 500, 250 gives 750
        // and 600 gives 1000. If no STUN control has answered by then, the check gives up early.
        base::Duration wait = std::min<base::Duration>(seconds(1), std::max<base::Duration>(3 * *d, milliseconds(500)));
        dnsStop = base::Now() + wait;
      }
    }
    base::TimePoint wake = closed ? deadline : std::min(nextAt(), deadline);
    // Any control reply cancels the early stop, because STUN is then known to get through.
    if (dnsStop && !o.control) wake = std::min(wake, *dnsStop);
    base::TimePoint until = std::min(wake, base::Now() + milliseconds(kLegFullPollMs));
    if (auto ev = events->RecvUntil(until)) {
      if (o.firstAnswer == base::Duration::zero()) o.firstAnswer = base::Now() - start;
      if (ev->kind == "stun" || ev->kind == "quic") {
        o.ok = true;
        o.via = ev->kind;
        return o;
      }
      o.control = true;
      // Only the first control of the open try starts its closing time. A control for an older try
      // still shows that STUN answers, but does not help to settle the current one.
      if (ev->tryIndex == cur && !closed && !ctlAt) ctlAt = base::Now();
      continue;
    }
    base::TimePoint now = base::Now();
    // Most wake-ups are just polls; nothing below is due before the computed wake time.
    if (now < wake) continue;
    if (now >= deadline) return o;
    if (dnsStop && !o.control && now >= *dnsStop) {
      o.early = true;
      return o;
    }
    if (!closed && now >= nextAt()) {
      closed = true;
      if (ctlAt) {
        // A try settles when its control came back and its closing time passed without a large
        // reply. With controls after 80 ms, the first try closes at 330 ms, the second at 660 ms,
        // and the leg is then called lost. One settled try is not enough, since a single loss can
        // be chance.
        ++o.settled;
        if (o.settled >= 2) {
          o.lost = true;
          return o;
        }
      }
      sendTry();
    }
  }
}

// Expects the result of a successful DNS probe. It is returned unchanged, or with a note in its
// full-size field, unless the check found a loss; then a new failed result replaces it, and its
// timing is gone.
legProbeResult legFullVerdict(legProbeResult r, const legFullOutcome& o) {
  const std::string m = o.quicSent ? "STUN and QUIC" : "STUN";
  if (o.ok) return r;
  if (o.lost) {
    legProbeResult lost;
    lost.err = base::WithCause(
        fmt::format("{}: no reply to {} B ({}) in {} tries whose {} B STUN control came back",
                    legErrFullSizeLost().Text(), legFullDatagramSize, m, o.settled, legFullControlSize),
        legErrFullSizeLost());
    return lost;
  }
  if (o.control) {
    r.full = fmt::format(
        "inconclusive: no reply to {} B ({}), the {} B STUN control answered, {} of {} tries settled — too few to "
        "call it lost",
        legFullDatagramSize, m, legFullControlSize, o.settled, o.tries);
    return r;
  }
  r.full = fmt::format("inconclusive: no reply to {} B ({}), none to the {} B STUN control either{}",
                       legFullDatagramSize, m, legFullControlSize, o.err ? " (" + o.err.Text() + ")" : "");
  return r;
}

// ---- The probes ----

legProbeResult legProberImpl::udpDNS(const base::Context& ctx, std::string_view tag) {
  if (!d.listen) {
    legProbeResult r;
    // A missing listener or a bad resolver setting says nothing about the leg, so the result is
    // marked cancelled.
    r.cancelled = true;
    r.err = base::NewError("leg prober: no packet listener");
    return r;
  }
  auto resolver = base::AddrPort::Parse(legProbeResolver());
  if (!resolver) {
    legProbeResult r;
    r.cancelled = true;
    r.err = base::Errorf("bad resolver address \"{}\"", legProbeResolver());
    return r;
  }
  // Taken before the socket is opened, so the reported time includes opening it and any tries that
  // failed: a reply 40 ms into the second try counts as about 2040 ms.
  const base::TimePoint start = base::Now();
  auto conn = d.listen(ctx, tag);
  if (!conn.ok()) return failed(ctx, conn.error());
  base::PacketSocketPtr c = *conn;
  // A blocked read does not watch the context; closing the socket is what wakes it.
  auto stop = base::AfterFunc(ctx, [c] { c->Close(); });
  struct closer {
    base::PacketSocketPtr c;
    std::function<bool()> stop;
    ~closer() {
      stop();
      c->Close();
    }
  } closeOnExit{c, stop};

  uint16_t id = 0;
  // One id serves all tries, so a late reply to the first query is accepted during the second.
  legUDPRandom(reinterpret_cast<uint8_t*>(&id), sizeof id);
  const std::vector<uint8_t> query = legDNSQuery(id);
  const std::string want = resolver->String();
  base::Error last;
  std::vector<uint8_t> buf(kLegDNSReplyBuf);
  for (int i = 0; i < std::max(1, legUDPTries.load()); ++i) {
    if (ctx.IsDone()) return failed(ctx, ctx.Err());
    const base::TimePoint tryEnd = base::Now() + std::chrono::milliseconds(legUDPTryMs.load());
    // The deadline covers the write and all reads of this try, so replies that do not match cannot
    // prolong it.
    c->SetDeadline(tryEnd);
    if (auto w = c->WriteTo(legUDPSpan(query), *resolver); w.err) {
      last = w.err;
      continue;
    }
    for (;;) {
      auto r = c->ReadFrom(buf);
      // An error that comes with data does not end the try: the data is still examined.
      if (r.err && r.n == 0) {
        last = r.err;
        break;
      }
      if (r.from.String() != want) {
        last = legErrNoReply();
        break;
      }
      if (legDNSReplyMatches({buf.data(), r.n}, id)) {
        legProbeResult ok;
        ok.ok = true;
        ok.ttfb = base::Now() - start;
        return ok;
      }
      // Not the answer to our query: wait on for it within this try.
    }
  }
  // Cancellation is checked before the last error, because the closed socket leaves a read error
  // that would otherwise look like the leg's own failure.
  if (ctx.IsDone()) return failed(ctx, ctx.Err());
  return failed(ctx, last ? last : legErrNoReply());
}

legProbeResult legProberImpl::udp(const base::Context& ctx, std::string_view tag) {
  if (!(d.fullSize && d.listen && !(d.fullOff && d.fullOff()))) return udpDNS(ctx, tag);
  // Without a callback QUIC is allowed.
  const bool quic = !d.quicOK || d.quicOK(tag);
  // A child context lets the full-size check be stopped without cancelling the caller's.
  auto [child, cancel] = base::WithCancel(ctx);
  auto dnsAt = std::make_shared<base::Channel<base::Duration>>(1);
  auto outcome = std::make_shared<base::Channel<legFullOutcome>>(1);
  auto listen = d.listen;
  const std::string t(tag);
  base::Task task = base::spawn("leg-full", [child = child, listen, t, quic, dnsAt, outcome] {
    legFullOutcome o;
    try {
      o = legFullCheck(child, [&](const base::Context& c) { return listen(c, t); }, quic, dnsAt);
    } catch (...) {
      // An exception becomes an outcome like any other. Without it nothing would be sent, and the
      // receive below would be left waiting.
      o = legFullOutcome{};
      o.err = base::Errorf("full-size probe panicked: {}", base::currentExceptionText());
    }
    outcome->TrySend(std::move(o));
  });
  struct ender {
    base::CancelFunc cancel;
    base::Task& task;
    // Runs on every return. Cancelling first makes the check close its sockets and finish, so the
    // join is short.
    ~ender() {
      cancel();
      if (task.Joinable()) task.Join();
    }
  } end{cancel, task};
  // If the task could not be started, the DNS probe alone decides.
  if (!task.Joinable()) return udpDNS(ctx, tag);

  legProbeResult dns = udpDNS(ctx, tag);
  // A leg that fails DNS has failed, whatever the larger datagrams did. The check is cancelled and
  // its outcome is received but not used.
  if (!dns.ok) {
    cancel();
    outcome->Recv();
    return dns;
  }
  dnsAt->TrySend(dns.ttfb);
  auto o = outcome->Recv();
  // A cancel during the wait outweighs the DNS success, because the full-size check was cut short
  // with it.
  if (base::Error e = ctx.Err()) return failed(ctx, e);
  // A missing outcome is treated as an empty one, which yields an inconclusive note and leaves the
  // DNS success standing.
  return legFullVerdict(dns, o ? *o : legFullOutcome{});
}

}  // namespace config
