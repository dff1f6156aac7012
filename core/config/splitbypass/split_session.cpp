/*
 * Decides at each TCP dial whether to go around the tunnel, and keeps hold of the connections that
 * did. On a match with the installed set the dialer connects directly, registers the socket with
 * the session and hands out a wrapper that checks the set again at each read and write. Closing
 * the wrapper reaches the socket, which leaves the session before it closes. The session and each
 * wrapper have their own lock, and neither holds it while closing a connection.
 */
#include "core/config/splitbypass/split_session.h"

#include <fmt/format.h>

#include <vector>

#include "core/config/routelog/routelog.h"
#include "platform/base/sysnet.h"

namespace config {

// Allocated once and never freed, so the reference stays valid for the whole process, static
// destruction included.
const base::Error& ErrSplitTunnelStopped() {
  static const base::Error* e = new base::Error(base::errors::Sentinel("split tunnel: the tunnel has stopped"));
  return *e;
}

const base::Error& ErrSplitNoLongerBypassed() {
  static const base::Error* e = new base::Error(base::errors::Sentinel("split tunnel: destination no longer bypasses the VPN"));
  return *e;
}

namespace {

std::atomic<int64_t> idleReapNs{std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(300)).count()};

constexpr base::Duration kDirectConnectTimeout = std::chrono::seconds(30);

// The destination's IP when `address` is "ip:port" or a bare IP.
std::optional<base::IPAddr> addressIP(std::string_view address) {
  // A host name fails both parses and yields no address, which sends the dial through the tunnel.
  if (auto ap = base::AddrPort::Parse(address)) return ap->ip;
  return base::IPAddr::Parse(address);
}

}  // namespace

// ---- Session ----

AppleSplitSessionPtr NewAppleSplitSession(StreamDialerPtr directTCP, PacketSocketListenerPtr listenDirect) {
  if (!directTCP) directTCP = appleSplitDefaultDirectTCP();
  if (!listenDirect) {
    listenDirect = std::make_shared<FuncPacketSocketListener>(
        [](const base::Context&) { return base::ListenUDP("0.0.0.0:0"); });
  }
  return std::make_shared<AppleSplitSession>(std::move(directTCP), std::move(listenDirect));
}

StreamDialerPtr appleSplitDefaultDirectTCP() {
  auto d = std::make_shared<config::StreamDialer>();
  d->Dial = [](const base::Context& ctx, std::string_view address) -> base::Result<base::StreamConnPtr> {
    auto [c, cancel] = base::WithTimeout(ctx, kDirectConnectTimeout);
    base::DialOptions opts;
    opts.keepAlive = true;
    opts.keepAliveIdle = std::chrono::seconds(300);
    opts.keepAliveInterval = std::chrono::seconds(75);
    // With the 300 s idle time and 75 s interval, four unanswered probes give up a dead peer after
    // about 300 + 4 * 75 = 600 s.
    opts.keepAliveCount = 4;
    auto r = base::DialTCP(c, address, opts);
    cancel();
    return r;
  };
  return d;
}

int closeAppleSplitSession(const AppleSplitSessionPtr& s) { return s ? s->Close() : 0; }

bool AppleSplitSession::track(std::shared_ptr<splitClosable> c) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  // Taken before the move below: arguments are evaluated in no fixed order, so c.get() inside the
  // call could see an emptied pointer.
  const splitClosable* key = c.get();
  live_.emplace(key, std::move(c));
  return true;
}

void AppleSplitSession::untrack(const splitClosable* c) {
  std::shared_ptr<splitClosable> gone;  // released after the lock
  std::lock_guard lk(mu_);
  auto it = live_.find(c);
  // Nothing is found when Close() has already emptied the set or the socket is closed a second
  // time.
  if (it == live_.end()) return;
  gone = std::move(it->second);
  live_.erase(it);
}

size_t AppleSplitSession::liveCount() const {
  std::lock_guard lk(mu_);
  return live_.size();
}

bool AppleSplitSession::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

int AppleSplitSession::Close() {
  std::vector<std::shared_ptr<splitClosable>> members;
  {
    // Setting closed_ and taking the members in one locked step means a racing track() is either
    // included here or refused. The members close after the lock ends, because a direct socket's
    // Close calls untrack(), which takes the same mutex.
    std::lock_guard lk(mu_);
    if (closed_) return 0;
    closed_ = true;
    members.reserve(live_.size());
    for (auto& [key, c] : live_) members.push_back(std::move(c));
    live_.clear();
  }
  for (auto& c : members) (void)c->Close();
  const int n = static_cast<int>(members.size());
  if (n > 0) {
    const AppleSplitCounters k = appleSplitCounters();
    appendRouteLog(fmt::format(
        "[{}] [split] tunnel stop: closed {} direct connection(s)/flow(s) (bypass bytes up {} / down {} so far, not "
        "in the session total)",
        logStampOf(logClock()), n, k.bypassBytesUp, k.bypassBytesDown));
  }
  return n;
}

base::Result<base::PacketSocketPtr> AppleSplitSession::listenDirect(const base::Context& ctx) const {
  if (!listenDirect_) return base::NewError("split tunnel: no direct UDP socket");
  return listenDirect_->ListenPacket(ctx);
}

StreamDialerPtr AppleSplitSession::StreamDialer(StreamDialerPtr tunnel) {
  return appleSplitStreamDialer(shared_from_this(), std::move(tunnel));
}

StreamDialerPtr appleSplitStreamDialer(const AppleSplitSessionPtr& s, StreamDialerPtr tunnel) {
  if (!s || !tunnel) return tunnel;
  auto d = std::make_shared<config::StreamDialer>();
  d->ConnType = tunnel->ConnType;
  d->FirstHop = tunnel->FirstHop;
  // The lambda holds the session, which therefore lives at least as long as this dialer.
  d->Dial = [s, tunnel](const base::Context& ctx, std::string_view address) -> base::Result<base::StreamConnPtr> {
    splitBypassSetPtr set = appleSplitSet();
    if (set) {
      std::optional<base::IPAddr> ip = addressIP(address);
      if (ip && ip->Unmap().Is4() && appleSplitMatch(set, *ip)) {
        const StreamDialerPtr& direct = s->directTCP();
        if (!direct || !direct->Dial) return base::NewError("split tunnel: no direct dialer");
        auto conn = direct->Dial(ctx, address);
        // A failed direct dial is reported as it is, with no second try through the tunnel.
        if (!conn) return conn.error();
        auto sock = std::make_shared<appleDirectSock>(*conn, s);
        // The session may have closed while the dial was running, so only joining it settles
        // whether the connection may be used.
        if (!s->track(sock)) {
          (void)(*conn)->Close();
          return ErrSplitTunnelStopped();
        }
        appleSplitCountDirectTCP();
        appleSplitNote(set, "TCP");
        return base::StreamConnPtr(std::make_shared<appleDirectStreamConn>(sock, ip->Unmap(), set));
      }
    }
    if (!tunnel->Dial) return base::NewError("no stream dialer");
    return tunnel->Dial(ctx, address);
  };
  return d;
}

// ---- The stream wrapper ----

void setSplitIdleReap(base::Duration d) {
  idleReapNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

base::Duration splitIdleReap() {
  return std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(idleReapNs.load()));
}

splitStreamConn::~splitStreamConn() { reaper_.Stop(); }

base::IoResult splitStreamConn::Read(std::span<uint8_t> buf) {
  base::IoResult r = Conn->Read(buf);
  std::lock_guard lk(mu_);
  if (r.n > 0 && writeClosed_) lastRead_ = base::Now();
  if (r.err) readEnded_ = true;
  return r;
}

base::Error splitStreamConn::Close() {
  {
    std::lock_guard lk(mu_);
    reaper_.Stop();
  }
  // A concurrent closer waits here until the first one finishes, so closeErr_ is set before it is
  // returned, and later calls get the same result.
  std::call_once(closeOnce_, [this] {
    closeErr_ = Conn->Close();
    closed_.store(true);
  });
  return closeErr_;
}

base::Error splitStreamConn::CloseFlush() { return Close(); }

void splitStreamConn::release(bool readEnded) {
  if (readEnded) {
    (void)Close();
  } else {
    (void)CloseFlush();
  }
}

base::Error splitStreamConn::CloseRead() {
  bool both, ended;
  {
    std::lock_guard lk(mu_);
    // Only noted: the underlying connection is not told until the write half is closed too, and
    // then it is closed whole.
    readClosed_ = true;
    both = writeClosed_;
    ended = readEnded_;
  }
  if (both) release(ended);
  return {};
}

base::Error splitStreamConn::CloseWrite() {
  base::Error err = Conn->CloseWrite();
  bool both, ended;
  {
    std::lock_guard lk(mu_);
    writeClosed_ = true;
    both = readClosed_;
    ended = readEnded_;
    if (!both && !closed_.load()) {
      // The idle clock starts at the half-close, so the peer has the full reap time to answer even
      // if the last read was long ago.
      lastRead_ = base::Now();
      armReaper(splitIdleReap());
    }
  }
  if (both) release(ended);
  return err;
}

// With mu_ held.
void splitStreamConn::armReaper(base::Duration d) {
  reaper_.Stop();
  // A weak reference, so that a pending timer does not keep the connection alive.
  std::weak_ptr<splitStreamConn> weak = weak_from_this();
  reaper_ = base::Timer::After(d, [weak] {
    if (auto self = weak.lock()) self->reap();
  });
}

void splitStreamConn::reap() {
  {
    std::lock_guard lk(mu_);
    if (closed_.load()) return;
    const base::Duration idle = base::Now() - lastRead_;
    const base::Duration limit = splitIdleReap();
    // Reads do not move the timer, so it can fire early. With a 300 s limit and the last read 100
    // s ago, it is armed again for the remaining 200 s.
    if (idle < limit) {
      armReaper(limit - idle);
      return;
    }
  }
  (void)Close();
}

// ---- Direct sockets ----

base::Error appleDirectSock::Close() {
  // The session owns the socket through live_, so the link back is weak; a strong one would form a
  // cycle.
  if (auto s = s_.lock()) s->untrack(this);
  return conn_->Close();
}

bool appleDirectStreamConn::stillBypass() {
  if (revoked_.load()) return false;
  splitBypassSetPtr cur = appleSplitSet();
  if (cur && cur == set_.load()) return true;
  // A new set that still covers the address is remembered, so the match runs once per change and
  // not at every call.
  if (appleSplitMatch(cur, ip_)) {
    set_.store(cur);
    return true;
  }
  bool expected = false;
  // A reader and a writer may arrive here together; the exchange lets just one close the socket,
  // and revoked_ never turns false again.
  if (revoked_.compare_exchange_strong(expected, true)) (void)sock_->Close();
  return false;
}

base::IoResult appleDirectStreamConn::Read(std::span<uint8_t> buf) {
  if (!stillBypass()) return {0, ErrSplitNoLongerBypassed()};
  return splitStreamConn::Read(buf);
}

base::IoResult appleDirectStreamConn::Write(std::span<const uint8_t> data) {
  if (!stillBypass()) return {0, ErrSplitNoLongerBypassed()};
  return sock_->Write(data);
}

}  // namespace config
