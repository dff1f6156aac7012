// Uplink guards (see xray_watchdog.h).
#include "core/config/xraycore/xray_watchdog.h"

#include <fmt/format.h>

#include <vector>

#include "core/config/routelog/routelog.h"
#include "core/config/supervision/reconnect_log.h"
#include "core/config/xraycore/xray_tcpinfo.h"

namespace config {

std::atomic<int64_t> xrayUplinkUserTimeoutMs{30000};
std::atomic<int64_t> xrayAcklossTickMs{5000};
std::atomic<int64_t> xrayAcklossFireMs{25000};
std::atomic<int64_t> xrayAcklossGapMs{90000};

base::Error xrayUplinkRxtControl(int fd) {
  // Errors are ignored: a socket without the option still dials.
  xraySetTCPUserTimeout(fd, static_cast<unsigned>(xrayUplinkUserTimeoutMs.load()));
  return {};
}

// Each call compares the sample with the one before it, so the first call only stores a baseline.
// Nothing here clears the streak after a hit, so a further counted sample would answer true again.
bool xrayAcklossState::step(base::TimePoint now, uint64_t rxNow, uint64_t progNow, uint64_t nread,
                            bool established) {
  if (!primed) {
    primed = true;
    rx = rxNow;
    prog = progNow;
    return false;
  }
  // The baseline moves on before any return below, so growth is measured per tick and not since
  // the streak began.
  const uint64_t prevRx = rx, prevProg = prog;
  rx = rxNow;
  prog = progNow;
  // Any sign that the stream still works ends the streak: the engine read bytes, bytes wait
  // unread, or the socket has left the established state.
  if (progNow != prevProg || nread > 0 || !established) {
    ticks = 0;
    return false;
  }
  // The gap runs from the last counted tick. Uncounted ticks leave `last` alone, so a streak
  // survives quiet ticks until the gap exceeds the limit.
  if (ticks > 0 && now - last > std::chrono::milliseconds(xrayAcklossGapMs.load())) ticks = 0;
  // Growth of one segment or none, such as a keep-alive, neither counts nor ends the streak: from
  // 8, a count of 9 is passed over and 10 counts.
  if (rxNow <= prevRx + 1) return false;
  if (ticks == 0) start = now;
  ticks++;
  last = now;
  // The age runs from the first counted tick, so with 5 s ticks and a 25 s limit the sixth one
  // fires. The floor of three keeps two ticks far apart, say 80 s, from being enough.
  return ticks >= 3 && now - start >= std::chrono::milliseconds(xrayAcklossFireMs.load());
}

std::optional<xrayAcklossSample> xrayAcklossKernel(const base::StreamConnPtr& c) {
  auto* raw = dynamic_cast<base::RawControl*>(c.get());
  if (!raw) return std::nullopt;
  std::optional<xrayAcklossSample> out;
  raw->Control([&](int fd) {
    xrayTCPInfo ti;
    if (xrayReadTCPInfo(fd, ti) != 0) return;
    xrayAcklossSample s;
    s.rx = ti.dataSegsIn;
    s.nread = static_cast<uint64_t>(ti.inq);
    // Bytes read are those received less those still queued: 1000 received with 200 unread gives
    // 800. The min keeps the unsigned subtraction from wrapping when the queue figure is the
    // larger.
    s.prog = ti.bytesReceived - std::min<uint64_t>(ti.bytesReceived, s.nread);
    s.established = ti.state == kTCPEstablished;
    out = s;
  });
  return out;
}

xrayAcklossWatch::~xrayAcklossWatch() {
  std::lock_guard lk(mu_);
  timer_.Stop();
}

void xrayAcklossWatch::watch(const base::StreamConnPtr& c, std::string tag) {
  {
    std::lock_guard lk(mu_);
    auto k = std::make_shared<carrier>();
    k->conn = c;
    k->tag = std::move(tag);
    conns_[++next_] = std::move(k);
    if (!armed_ && xrayAcklossTickMs.load() > 0) armLocked();
  }
  // Called after the lock is released, so the log write doesn't hold up other users of the table.
  announce();
}

std::string xrayUplinkGuardsLine() {
  return fmt::format(
      "[xray] uplink guards: TCP_USER_TIMEOUT {} s on every proxy engine TCP socket; ACK-loss watchdog on (a TCP "
      "connection that for {} s receives only data it already has is closed, its app flows reconnect)",
      xrayUplinkUserTimeoutMs.load() / 1000, xrayAcklossFireMs.load() / 1000);
}

void xrayAcklossWatch::announce() {
  // Without a log file the flag stays clear, so a later watch() tries again.
  if (announced_.load() || routeLogFile().empty()) return;
  bool expected = false;
  if (!announced_.compare_exchange_strong(expected, true)) return;
  appendRouteLog(xrayUplinkGuardsLine());
}

size_t xrayAcklossWatch::size() {
  std::lock_guard lk(mu_);
  return conns_.size();
}

void xrayAcklossWatch::armLocked() {
  armed_ = true;
  timer_ = base::Timer::After(std::chrono::milliseconds(xrayAcklossTickMs.load()), [this] {
    // `armed_` stays true during the sweep, so a watch() running meanwhile doesn't arm a second
    // timer. With an empty table the timer rests until the next watch().
    sweep();
    std::lock_guard lk(mu_);
    armed_ = false;
    if (!conns_.empty()) armLocked();
  });
}

int xrayAcklossWatch::sweep() {
  // The strong references keep each connection and its carrier alive through the sweep, even after
  // abort() has erased the table entry.
  std::vector<std::pair<base::StreamConnPtr, std::shared_ptr<carrier>>> live;
  {
    std::lock_guard lk(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (auto c = it->second->conn.lock()) {
        live.emplace_back(std::move(c), it->second);
        ++it;
      } else {
        it = conns_.erase(it);
      }
    }
  }
  const base::TimePoint now = base::Now();
  int n = 0;
  for (auto& [c, k] : live) {
    auto s = sample_(c);
    if (!s) continue;
    if (k->st.step(now, s->rx, s->prog, s->nread, s->established)) {
      abort(c, *k, now);
      n++;
    }
  }
  return n;
}

void xrayAcklossWatch::abort(const base::StreamConnPtr& c, const carrier& k, base::TimePoint now) {
  const int ticks = k.st.ticks;
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now - k.st.start).count();
  const std::string local = c->LocalAddr().String(), remote = c->RemoteAddr().String();
  // Linger zero has to be set before Close(), since it is what turns the close into a reset.
  if (auto* raw = dynamic_cast<base::RawControl*>(c.get())) raw->Control([](int fd) { xraySetLingerZero(fd); });
  c->Close();
  {
    std::lock_guard lk(mu_);
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (it->second.get() == &k) {
        conns_.erase(it);
        break;
      }
    }
  }
  const int64_t total = closed_.fetch_add(1) + 1;
  if (logOwner_ == 0) logOwner_ = nextPoolLogOwner();
  gatedPoolLog(logOwner_,
               fmt::format("[xray] uplink{} {}->{} closed: its server re-sent data this device already had ({} times "
                           "over {} s) and nothing new came, so it was not hearing this device on this connection; "
                           "its app flows reconnect now (fix78 ACK-loss watchdog, #{} this process)",
                           k.tag.empty() ? "" : " of " + k.tag, local.empty() ? "?" : local,
                           remote.empty() ? "?" : remote, ticks, secs, total));
}

xrayAcklossWatch& xrayAcklossWatchNow() {
  // Lives as long as the process: its timer may still fire during exit.
  static auto* w = new xrayAcklossWatch();
  return *w;
}

}  // namespace config
