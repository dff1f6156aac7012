#include "core/tun2socks/dnsfallback.h"

#include <vector>

#include "platform/base/log.h"
#include "platform/base/task.h"

namespace tun2socks::dnsfallback {

std::atomic<int64_t> idleTimeMs{5000};

namespace {

std::atomic<uint64_t> nonDNSDropCount{0};
std::atomic<bool> nonDNSLogged{false};

base::Duration idleTime() { return std::chrono::milliseconds(idleTimeMs.load()); }

const base::Error& errNonDNS() {
  static const base::Error* e = new base::Error(base::NewError("Cannot handle non-DNS packet"));
  return *e;
}

}  // namespace

uint64_t nonDNSDrops() { return nonDNSDropCount.load(); }

bool rewriteAsTruncated(std::span<uint8_t> msg) {
  if (msg.size() < 12) return false;
  msg[2] |= 0x82;  // QR = response, TC = truncated
  msg[3] &= 0xF0;  // RCODE = no error
  // No answer or authority records follow the question (the query's own
  // additional records, an EDNS OPT say, stay as they are).  Counting the
  // questions as answers made every reply malformed: a parser took the OPT
  // record for the answer and then ran out of bytes.
  msg[6] = msg[7] = 0;  // ANCOUNT
  msg[8] = msg[9] = 0;  // NSCOUNT
  return true;
}

udpHandler::~udpHandler() {
  std::lock_guard lk(mu_);
  for (auto& [k, e] : idle_) e->timer.Stop();
}

void udpHandler::arm(core::UDPConn* key, const std::shared_ptr<udpFallbackIdleEntry>& entry, base::Duration after) {
  std::weak_ptr<udpHandler> self = weak_from_this();
  std::weak_ptr<udpFallbackIdleEntry> weakEntry = entry;
  entry->timer = base::Timer::After(after, [self, key, weakEntry] {
    auto h = self.lock();
    auto e = weakEntry.lock();
    if (h && e) h->expire(key, e);
  });
}

void udpHandler::touch(const core::UDPConnPtr& conn, bool own) {
  std::lock_guard lk(mu_);
  const base::TimePoint deadline = base::Now() + idleTime();
  auto it = idle_.find(conn.get());
  if (it != idle_.end()) {
    it->second->deadline = deadline;
    if (own) it->second->own = true;
    return;
  }
  auto entry = std::make_shared<udpFallbackIdleEntry>();
  entry->deadline = deadline;
  entry->own = own;
  entry->flow = conn;
  idle_.emplace(conn.get(), entry);
  arm(conn.get(), entry, idleTime());
}

void udpHandler::expire(core::UDPConn* key, std::shared_ptr<udpFallbackIdleEntry> entry) {
  core::UDPConnPtr flow;
  bool own = false;
  {
    std::lock_guard lk(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second != entry) return;
    const base::TimePoint now = base::Now();
    if (entry->deadline > now) {
      arm(key, entry, entry->deadline - now);
      return;
    }
    idle_.erase(it);
    flow = std::move(entry->flow);
    own = entry->own;
  }
  if (!own && active_ && !active_()) return;  // UDP is back: the flow belongs to the proxy side
  if (flow) (void)flow->Close();
}

base::Error udpHandler::Connect(const core::UDPConnPtr& conn, const base::AddrPort& target) {
  if (target.port != 53) return errNonDNS();
  touch(conn, true);
  return {};
}

base::Error udpHandler::ReceiveTo(const core::UDPConnPtr& conn, std::span<const uint8_t> data,
                                  const base::AddrPort& dst) {
  touch(conn, false);
  if (dst.port != 53) {
    // A borrowed flow's datagram to some other service: never echo it back.
    nonDNSDropCount.fetch_add(1);
    bool expected = false;
    if (nonDNSLogged.compare_exchange_strong(expected, true)) {
      slog::Warn("DNS fallback: dropped a non-DNS datagram of a flow moved to the fallback", "dst", dst.String());
    }
    return errNonDNS();
  }
  if (data.size() < 12) return base::NewError("Received malformed DNS query");
  std::vector<uint8_t> reply(data.begin(), data.end());
  rewriteAsTruncated(reply);
  base::TaskOptions opts;
  opts.stackSize = 64 * 1024;
  base::Task t = base::spawn(
      "t2s-dns-reply", [conn, dst, reply = std::move(reply)] { (void)conn->WriteFrom(reply, dst); }, opts);
  t.Detach();
  return {};
}

bool udpHandler::tracks(const core::UDPConnPtr& conn) const {
  std::lock_guard lk(mu_);
  return idle_.count(conn.get()) > 0;
}

std::shared_ptr<udpHandler> NewUDPHandlerWithActive(std::function<bool()> active) {
  return std::make_shared<udpHandler>(std::move(active));
}

}  // namespace tun2socks::dnsfallback
