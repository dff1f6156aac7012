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
  void Touch() override {
    bool resting = false;
    {
      std::lock_guard<std::mutex> l(scheduleMu_);
      lastTouch_ = base::Now();
      resting = resting_;
    }
    if (resting) wake_.TrySend(true);
  }
  void Nudge() override {
    {
      std::lock_guard<std::mutex> l(scheduleMu_);
      lastTouch_ = base::Now();
      nudged_ = true;
    }
    wake_.TrySend(true);
  }

  void CheckNow(const base::Context& ctx) override {
    {
      std::lock_guard<std::mutex> l(scheduleMu_);
      lastTest_ = base::Now();
    }
    for (const auto& tag : members_) {
      if (ctx.IsDone()) return;
      auto m = sbMember(mgr_, tag);
      if (!m) return;
      auto [tctx, cancel] = base::WithTimeout(ctx, kTestTimeout);
      auto d = tester_(tctx, *m, url_);
      cancel();
      if (d) {
        history_->Store(tag, {std::chrono::system_clock::now(), *d});
      } else {
        history_->Delete(tag);
      }
    }
    reselect();
  }

  // Whether the loop tests now: nudged, or in use with the interval passed
  // since the last test.  A test due while not in use begins a rest.
  bool testDue() {
    std::lock_guard<std::mutex> l(scheduleMu_);
    const auto now = base::Now();
    if (std::exchange(nudged_, false)) {
      resting_ = false;
      return true;
    }
    if (lastTest_ && now - *lastTest_ < interval_) return false;
    resting_ = !lastTouch_ || now - *lastTouch_ > idle_;
    return !resting_;
  }
  // When the next test falls due; none while resting (a touch wakes it).
  std::optional<base::TimePoint> nextTest() const {
    std::lock_guard<std::mutex> l(scheduleMu_);
    if (resting_ || !lastTest_) return std::nullopt;
    return *lastTest_ + std::chrono::duration_cast<base::Duration>(interval_);
  }
  base::Channel<bool>& wake() { return wake_; }

 private:
  // The selection, or the first member before any test answered.
  std::string dialTag() const override {
    std::string s = Now();
    return s.empty() ? members_.front() : s;
  }

  void reselect() {
    std::lock_guard<std::mutex> l(mu_);
    std::string best;
    uint16_t bestDelay = 0;
    for (const auto& tag : members_) {
      auto h = history_->Load(tag);
      if (h && (best.empty() || h->delayMs < bestDelay)) {
        best = tag;
        bestDelay = h->delayMs;
      }
    }
    if (!selected_.empty()) {
      auto cur = history_->Load(selected_);
      if (cur && cur->delayMs <= static_cast<uint32_t>(bestDelay) + tolerance_) return;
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
  std::optional<base::TimePoint> lastTest_;   // when the last test began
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
  conn->SetReadDeadline(base::Now() + kTestTimeout);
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
