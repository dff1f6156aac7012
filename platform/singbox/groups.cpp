#include "platform/singbox/groups.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/base/log.h"
#include "platform/base/sync.h"
#include "platform/base/task.h"

namespace singbox {

namespace {

constexpr auto kDefaultTestInterval = std::chrono::minutes(3);
constexpr auto kDefaultIdleTimeout = std::chrono::minutes(30);
constexpr uint16_t kDefaultTolerance = 50;
constexpr auto kTestTimeout = std::chrono::seconds(5);
// Longer intervals wait as long (a century): the next test's time point
// stays within the clock's range.
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

OutboundPtr sbMember(const std::weak_ptr<OutboundManager>& wm, const std::string& tag) {
  auto m = wm.lock();
  return m ? m->Get(tag) : nullptr;
}

// What both groups share: tag, members, selection, and dials passed to
// the member dialTag() names.
template <typename Iface>
class GroupCommon : public Iface {
 public:
  GroupCommon(std::string tag, std::vector<std::string> members, std::weak_ptr<OutboundManager> mgr)
      : tag_(std::move(tag)), members_(std::move(members)), mgr_(std::move(mgr)) {}
  const std::string& Tag() const override { return tag_; }
  std::vector<std::string> All() const override { return members_; }
  std::string Now() const override {
    std::lock_guard<std::mutex> l(mu_);
    return selected_;
  }
  base::Result<base::StreamConnPtr> DialContext(const base::Context& ctx, const std::string& hp) override {
    auto m = sbMember(mgr_, dialTag());
    if (!m) return base::ErrClosed();
    return m->DialContext(ctx, hp);
  }
  base::Result<base::PacketConnPtr> ListenPacket(const base::Context& ctx, const std::string& hp) override {
    auto m = sbMember(mgr_, dialTag());
    if (!m) return base::ErrClosed();
    return m->ListenPacket(ctx, hp);
  }

 protected:
  virtual std::string dialTag() const { return Now(); }
  const std::string tag_;
  const std::vector<std::string> members_;
  const std::weak_ptr<OutboundManager> mgr_;
  mutable std::mutex mu_;
  std::string selected_;  // guarded by mu_
};

class SelectorGroup : public GroupCommon<Selector> {
 public:
  SelectorGroup(std::string tag, const SelectorOutbound& o, std::weak_ptr<OutboundManager> mgr)
      : GroupCommon(std::move(tag), o.outbounds, std::move(mgr)) {
    selected_ = std::find(members_.begin(), members_.end(), o.defaultTag) != members_.end() ? o.defaultTag
                                                                                           : members_.front();
  }
  const std::string& Type() const override {
    static const std::string t = "selector";
    return t;
  }
  bool Select(const std::string& tag) override {
    if (std::find(members_.begin(), members_.end(), tag) == members_.end()) return false;
    std::lock_guard<std::mutex> l(mu_);
    selected_ = tag;
    return true;
  }
};

class URLTestImpl : public GroupCommon<URLTestGroup> {
 public:
  URLTestImpl(std::string tag, const URLTestOutbound& o, std::weak_ptr<OutboundManager> mgr,
              std::shared_ptr<HistoryStore> history, MemberTester tester)
      : GroupCommon(std::move(tag), o.outbounds, std::move(mgr)),
        url_(o.url.empty() ? DefaultURLTestURL() : o.url),
        tolerance_(o.tolerance ? static_cast<uint16_t>(std::min<uint32_t>(o.tolerance, 65535)) : kDefaultTolerance),
        history_(std::move(history)),
        tester_(tester ? std::move(tester) : MemberTester(HTTPMemberTest)) {
    auto iv = ParseDurationText(o.interval);
    interval_ = iv && iv->count() > 0 ? std::min<std::chrono::nanoseconds>(*iv, kLongestWait)
                                      : std::chrono::nanoseconds(kDefaultTestInterval);
    auto idle = ParseDurationText(o.idleTimeout);
    idle_ = idle && idle->count() > 0 ? std::min<std::chrono::nanoseconds>(*idle, kLongestWait)
                                      : std::chrono::nanoseconds(kDefaultIdleTimeout);
  }
  const std::string& Type() const override {
    static const std::string t = "urltest";
    return t;
  }
  // A dial through the group is what puts it in use: its tests then go on
  // every interval.
  base::Result<base::StreamConnPtr> DialContext(const base::Context& ctx, const std::string& hp) override {
    Touch();
    return GroupCommon::DialContext(ctx, hp);
  }
  base::Result<base::PacketConnPtr> ListenPacket(const base::Context& ctx, const std::string& hp) override {
    Touch();
    return GroupCommon::ListenPacket(ctx, hp);
  }
  void Touch() override {
    bool resting = false;
    {
      std::lock_guard<std::mutex> l(scheduleMu_);
      lastTouch_ = base::Now();
      resting = resting_;
    }
    if (resting) wake_.TrySend(true);
  }
  // A nudge during a round asks for one more once it ends: what made the
  // route look bad may have come after the round's tests.
  void Nudge() override {
    {
      std::lock_guard<std::mutex> l(scheduleMu_);
      lastTouch_ = base::Now();
      nudged_ = true;
    }
    wake_.TrySend(true);
  }

  // One round: every member tested at once (a member that does not answer
  // holds up no other), each result stored under the member's real tag
  // (a member that is a group is its selection), then the selection is
  // made again.  Members that resolve to one outbound are tested once.
  void CheckNow(const base::Context& ctx) override {
    {
      std::lock_guard<std::mutex> l(scheduleMu_);
      lastTest_ = base::Now();
    }
    auto mgr = mgr_.lock();
    std::vector<std::pair<std::string, OutboundPtr>> targets;  // real tag, member
    for (const auto& tag : members_) {
      auto m = mgr ? mgr->Get(tag) : nullptr;
      if (!m) continue;
      std::string real = RealTag(mgr.get(), *m);
      if (real.empty()) continue;
      if (std::none_of(targets.begin(), targets.end(), [&](const auto& t) { return t.first == real; }))
        targets.emplace_back(std::move(real), std::move(m));
    }
    mgr.reset();
    std::vector<base::Task> tests;
    for (auto& [real, m] : targets) {
      if (ctx.IsDone()) break;
      tests.push_back(base::spawn("singbox-urltest-member", [this, ctx, real = real, m = m] { testMember(ctx, real, *m); }));
    }
    for (auto& t : tests) t.Join();
    reselect();
    std::lock_guard<std::mutex> l(scheduleMu_);
    lastTestEnd_ = base::Now();
  }

  // Whether the loop tests now: nudged, or in use at the next tick.  A test
  // due while not in use begins a rest.
  bool testDue() {
    std::lock_guard<std::mutex> l(scheduleMu_);
    const auto now = base::Now();
    if (std::exchange(nudged_, false)) {
      resting_ = false;
      return true;
    }
    if (lastTest_ && now < nextTickLocked()) return false;
    resting_ = !lastTouch_ || now - *lastTouch_ > idle_;
    return !resting_;
  }
  // When the next test falls due; none while resting (a touch wakes it).
  std::optional<base::TimePoint> nextTest() const {
    std::lock_guard<std::mutex> l(scheduleMu_);
    if (resting_ || !lastTest_) return std::nullopt;
    return nextTickLocked();
  }
  base::Channel<bool>& wake() { return wake_; }

 private:
  // The selection, or the first member before any test answered.
  std::string dialTag() const override {
    std::string s = Now();
    return s.empty() ? members_.front() : s;
  }

  // Rounds begin on the interval's ticks, counted from the last round's
  // start; a round that ran past a tick skips it rather than being followed
  // by another at once.
  base::TimePoint nextTickLocked() const {
    const auto iv = std::chrono::duration_cast<base::Duration>(interval_);
    if (!lastTest_) return base::Now();
    if (!lastTestEnd_ || *lastTestEnd_ < *lastTest_ || iv <= base::Duration::zero()) return *lastTest_ + iv;
    return *lastTest_ + iv * ((*lastTestEnd_ - *lastTest_) / iv + 1);
  }

  void testMember(const base::Context& ctx, const std::string& real, Outbound& m) {
    auto [tctx, cancel] = base::WithTimeout(ctx, kTestTimeout);
    auto d = tester_(tctx, m, url_);
    cancel();
    if (d) {
      history_->Store(real, {std::chrono::system_clock::now(), *d});
      slog::Info("url test", "group", tag_, "outbound", real, "delay_ms", *d);
    } else {
      history_->Delete(real);
      slog::Info("url test failed", "group", tag_, "outbound", real, "err", d.error());
    }
  }

  // The member with the lowest delay, unless the current one is within the
  // tolerance of it.  Results are read under the members' real tags.
  void reselect() {
    auto mgr = mgr_.lock();
    std::vector<std::pair<std::string, std::optional<URLTestHistory>>> results;
    for (const auto& tag : members_) {
      auto m = mgr ? mgr->Get(tag) : nullptr;
      std::string real = m ? RealTag(mgr.get(), *m) : tag;
      results.emplace_back(tag, real.empty() ? std::nullopt : history_->Load(real));
    }
    std::lock_guard<std::mutex> l(mu_);
    std::string best;
    uint16_t bestDelay = 0;
    for (const auto& [tag, h] : results) {
      if (h && (best.empty() || h->delayMs < bestDelay)) {
        best = tag;
        bestDelay = h->delayMs;
      }
    }
    if (!selected_.empty()) {
      for (const auto& [tag, h] : results)
        if (tag == selected_ && h && h->delayMs <= static_cast<uint32_t>(bestDelay) + tolerance_) return;
    }
    selected_ = best;
  }

  std::string url_;
  uint16_t tolerance_;
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds idle_;
  std::shared_ptr<HistoryStore> history_;
  MemberTester tester_;
  mutable std::mutex scheduleMu_;
  std::optional<base::TimePoint> lastTest_;     // when the last round began
  std::optional<base::TimePoint> lastTestEnd_;  // when the last round ended
  std::optional<base::TimePoint> lastTouch_;  // none: never touched
  bool resting_ = false;
  bool nudged_ = false;
  base::Channel<bool> wake_{1};
};

std::mutex defaultURLMu;
std::string& defaultURLTestURL() {
  static std::string url = "http://cp.cloudflare.com/generate_204";  // guarded by defaultURLMu
  return url;
}

}  // namespace

std::string RealTag(const OutboundManager* mgr, const Outbound& o) {
  const auto* g = dynamic_cast<const Group*>(&o);
  if (!mgr) return g ? g->Now() : o.Tag();
  std::string tag = o.Tag();
  // Groups may not name each other in a loop; the bound holds if one does.
  for (int depth = 0; g && depth < 16; ++depth) {
    tag = g->Now();
    if (tag.empty()) return tag;
    auto next = mgr->Get(tag);
    if (!next) return tag;
    g = dynamic_cast<const Group*>(next.get());
  }
  return tag;
}

void SetDefaultURLTestURL(std::string url) {
  std::lock_guard<std::mutex> l(defaultURLMu);
  defaultURLTestURL() = std::move(url);
}

std::string DefaultURLTestURL() {
  std::lock_guard<std::mutex> l(defaultURLMu);
  return defaultURLTestURL();
}

std::shared_ptr<Selector> NewSelector(std::string tag, const SelectorOutbound& o, std::weak_ptr<OutboundManager> mgr) {
  return std::make_shared<SelectorGroup>(std::move(tag), o, std::move(mgr));
}

std::shared_ptr<URLTestGroup> NewURLTestGroup(std::string tag, const URLTestOutbound& o,
                                              std::weak_ptr<OutboundManager> mgr, std::shared_ptr<HistoryStore> history,
                                              MemberTester tester) {
  return std::make_shared<URLTestImpl>(std::move(tag), o, std::move(mgr), std::move(history), std::move(tester));
}

void StartURLTestLoop(const std::shared_ptr<URLTestGroup>& g, const base::Context& ctx) {
  std::weak_ptr<URLTestImpl> wg = std::static_pointer_cast<URLTestImpl>(g);
  auto done = ctx.Done();
  base::spawn("singbox-urltest", [wg, ctx, done] {
    bool first = true;
    for (;;) {
      auto g = wg.lock();
      if (!g || ctx.IsDone()) return;
      if (std::exchange(first, false) || g->testDue()) {
        g->CheckNow(ctx);
        continue;
      }
      const auto until = g->nextTest();
      g.reset();
      // Sleep until the next test falls due, a wake-up comes (a nudge, or a
      // touch while resting), or the instance closes.
      while (!ctx.IsDone() && (!until || base::Now() < *until)) {
        auto gg = wg.lock();
        if (!gg) return;
        const auto poll = base::Now() + std::chrono::milliseconds(200);
        if (gg->wake().RecvUntil(until ? std::min(*until, poll) : poll)) break;
      }
    }
  });
}

base::Result<uint16_t> HTTPMemberTest(const base::Context& ctx, Outbound& member, const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  if (url.rfind(kScheme, 0) != 0) return base::Errorf("url test: only http:// URLs are tested");
  std::string rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string host = hostport;
  if (hostport.find(':') == std::string::npos || (hostport.front() == '[' && hostport.back() == ']'))
    hostport += ":80";
  else
    host = hostport.substr(0, hostport.rfind(':'));
  const auto start = base::Now();
  auto c = member.DialContext(ctx, hostport);
  if (!c) return c.error();
  auto conn = *c;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  auto w = conn->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
  if (w.err) {
    conn->Close();
    return w.err;
  }
  // The reply within what is left of the test's time.
  base::TimePoint until = base::Now() + kTestTimeout;
  if (auto d = ctx.GetDeadline(); d && *d < until) until = *d;
  conn->SetReadDeadline(until);
  uint8_t buf[16];
  size_t got = 0;
  while (got < 8) {
    auto r = conn->Read({buf + got, sizeof(buf) - got});
    if (r.n == 0 && r.err) {
      conn->Close();
      return r.err;
    }
    got += r.n;
  }
  conn->Close();
  if (std::string_view(reinterpret_cast<const char*>(buf), 5) != "HTTP/") return base::NewError("url test: not HTTP");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::Now() - start).count();
  return static_cast<uint16_t>(std::clamp<int64_t>(ms, 1, 65535));
}

base::Result<std::chrono::nanoseconds> ReadDurationText(std::string_view s) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return base::NewError("invalid duration");
  uint64_t total = 0;
  bool outOfRange = false;
  while (!s.empty()) {
    // A whole part, a fraction, a unit: "1.5h".
    size_t i = 0;
    uint64_t v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      const uint64_t d = static_cast<uint64_t>(s[i] - '0');
      if (v > (kMax - d) / 10) outOfRange = true;
      else v = v * 10 + d;
      ++i;
    }
    const bool hasWhole = i > 0;
    uint64_t frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      const size_t from = i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        // Digits past the nanosecond's precision of an hour count no more.
        if (scale < 1000000000000000000ull) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      if (i == from && !hasWhole) return base::NewError("invalid duration");
    } else if (!hasWhole) {
      return base::NewError("invalid duration");
    }
    size_t k = i;
    while (k < s.size() && !std::isdigit(static_cast<unsigned char>(s[k])) && s[k] != '.') ++k;
    const std::string_view unit = s.substr(i, k - i);
    uint64_t ns = 0;
    if (unit == "ns") ns = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") ns = 1000;
    else if (unit == "ms") ns = 1000000;
    else if (unit == "s") ns = 1000000000;
    else if (unit == "m") ns = 60000000000;
    else if (unit == "h") ns = 3600000000000;
    else if (unit.empty()) return base::NewError("missing unit in duration");
    else return base::NewError("unknown unit in duration");
    if (!outOfRange && v > kMax / ns) outOfRange = true;
    if (!outOfRange) {
      v *= ns;
      // The fraction's share, without the product frac * ns overflowing.
      const long double part = static_cast<long double>(frac) * static_cast<long double>(ns) / scale;
      v += static_cast<uint64_t>(part);
      if (v > kMax || total > kMax - v) outOfRange = true;
      else total += v;
    }
    s.remove_prefix(k);
  }
  if (outOfRange) return base::NewError("duration out of range");
  const auto d = std::chrono::nanoseconds(static_cast<int64_t>(total));
  return negative ? -d : d;
}

std::optional<std::chrono::nanoseconds> ParseDurationText(std::string_view s) {
  auto d = ReadDurationText(s);
  if (!d) return std::nullopt;
  return *d;
}

}  // namespace singbox
