/*
 * Resolves names and TXT values over DNS-over-HTTPS or plain DNS, and races the two for one name.
 * The HTTPS lookups share one exchange that packs a query, connects to the resolver's IP whatever
 * the URL's host is, and turns a failure into a status text; the A and TXT lookups then pick what
 * they need from its answer. The race gets its lookups as callbacks and reads no settings itself.
 * The settings sit in one process-wide struct behind a mutex, which is held while a value is
 * copied or replaced, not during a lookup.
 */
#include "core/config/controlplane/doh.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sodium.h>

#include <atomic>
#include <mutex>

#include "core/config/controlplane/apienc.h"
#include "core/config/controlplane/control_tls.h"
#include "core/config/controlplane/dnsmsg.h"
#include "core/config/supervision/statefile.h"
#include "platform/base/netaddr.h"
#include "platform/base/sync.h"
#include "platform/base/sysnet.h"
#include "platform/base/task.h"
#include "platform/http/client.h"
#include "platform/http/transport.h"

namespace config {
namespace {

constexpr auto kLookupDialLimit = base::seconds(3);
constexpr auto kExchangeLimit = base::seconds(5);
constexpr size_t kABodyLimit = 4096;
constexpr size_t kTXTBodyLimit = 16384;

// mu guards the other fields. It is not recursive, so code that holds it must not call the getters
// below, which lock it again.
struct lookupSettings {
  std::mutex mu;
  std::vector<dohResolver> resolvers = {
      {"77.88.8.8", "common.dot.dns.yandex.net"},
      {"94.140.14.14", "dns.adguard-dns.com"},
      {"1.1.1.1", "cloudflare-dns.com"},
      {"8.8.8.8", "dns.google"},
  };
  int dohPort = 443;
  std::vector<std::string> plainServers = {"77.88.8.8", "1.1.1.1", "8.8.8.8"};
  int plainPort = 53;
  // Empty until a caller sets it; lookupTXTPlain then uses systemTXT.
  systemTXTLookupFn system;
};
lookupSettings& lookupSettingsNow() {
  // Allocated once and never freed, so a lookup still running at process exit finds the mutex and
  // the settings alive.
  static auto* s = new lookupSettings();
  return *s;
}

int plainPort() {
  std::lock_guard lk(lookupSettingsNow().mu);
  return lookupSettingsNow().plainPort;
}

// The system resolver's TXT answer.
std::optional<std::vector<std::string>> systemTXT(const base::Context&, std::string_view name) {
  // A resolver state of its own keeps concurrent calls apart. The time taken is set by the
  // resolver's timeouts, not by the context.
  struct __res_state st {};
  if (res_ninit(&st) != 0) return std::nullopt;
  std::vector<unsigned char> buf(65535);
  std::string n(name);
  int len = res_nquery(&st, n.c_str(), ns_c_in, ns_t_txt, buf.data(), static_cast<int>(buf.size()));
  res_nclose(&st);
  // res_nquery also returns -1 when the name does not exist or has no TXT record, so these cases
  // end as none, like a failure.
  if (len <= 0) return std::nullopt;
  auto a = dnsParseAnswer(std::string_view(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(len)));
  if (!a) return std::nullopt;
  return a->txt;
}

// One DNS-over-HTTPS exchange; the answer, or the status text of its
// failure.
struct dohExchange {
  std::optional<dnsAnswer> answer;
  std::string status;
};

// On return either answer is set and status is empty, or answer is none and status names the step
// that failed. An empty `dial` falls back to preTunnelResolveDial.
dohExchange dohExchangeVia(const base::Context& ctx, std::string_view resolverIP, std::string_view resolverHost,
                           std::string_view name, uint16_t type, const http::DialFunc& dial, size_t limit) {
  dohExchange out;
  // The HTTP exchange already pairs the answer with its query, so no random ID is needed; with a
  // fixed 0 the same question gives the same URL, which HTTP caches can reuse.
  auto query = dnsPackQuery(name, type, 0);
  if (!query) {
    out.status = "packerr";
    return out;
  }
  const std::string target = base::JoinHostPort(resolverIP, std::to_string(dohPort()));
  http::DialFunc base = dial ? dial : http::DialFunc(preTunnelResolveDial);
  // Ignores the address the transport asks for and connects to the resolver's IP, so the
  // resolver's own host name never has to be looked up. The captures are copies because the
  // transports keep the function.
  http::DialFunc dialler = [base, target](const base::Context& c, std::string_view) { return base(c, target); };
  http::TransportOptions plainOpts;
  plainOpts.dial = dialler;
  http::ClientOptions co;
  co.transport = newControlPlaneTransport(dialler, std::make_shared<http::Transport>(plainOpts));
  co.timeout = kExchangeLimit;
  http::Client client(co);
  auto req = http::NewRequest(ctx, "GET",
                              "https://" + std::string(resolverHost) + "/dns-query?dns=" + apiEncB64Enc(*query));
  if (!req) {
    out.status = "reqerr";
    return out;
  }
  req->header.Set("Accept", "application/dns-message");
  auto resp = client.Do(std::move(*req));
  if (!resp) {
    out.status = "unreachable";
    return out;
  }
  if ((*resp)->statusCode != 200) {
    (*resp)->body->Close();
    out.status = "http" + std::to_string((*resp)->statusCode);
    return out;
  }
  auto body = (*resp)->ReadBody(limit);
  (*resp)->body->Close();
  if (body.err) {
    out.status = "readerr";
    return out;
  }
  out.answer = dnsParseAnswer(body.data);
  if (!out.answer) out.status = "badresp";
  return out;
}

}  // namespace

std::vector<dohResolver> dohResolvers() {
  std::lock_guard lk(lookupSettingsNow().mu);
  return lookupSettingsNow().resolvers;
}

void setDoHResolvers(std::vector<dohResolver> r) {
  std::lock_guard lk(lookupSettingsNow().mu);
  lookupSettingsNow().resolvers = std::move(r);
}

std::vector<dohResolver> dohRefreshOrder() {
  auto t = dohResolvers();
  // The fixed indexes fit only a table of four: A, B, C, D becomes C, D, B, A. A table of another
  // size keeps its own order.
  if (t.size() != 4) return t;
  return {t[2], t[3], t[1], t[0]};
}

void setDoHPort(int port) {
  std::lock_guard lk(lookupSettingsNow().mu);
  lookupSettingsNow().dohPort = port;
}

int dohPort() {
  std::lock_guard lk(lookupSettingsNow().mu);
  return lookupSettingsNow().dohPort;
}

std::vector<std::string> plainDNSServers() {
  std::lock_guard lk(lookupSettingsNow().mu);
  return lookupSettingsNow().plainServers;
}

void setPlainDNSServers(std::vector<std::string> s, int port) {
  std::lock_guard lk(lookupSettingsNow().mu);
  lookupSettingsNow().plainServers = std::move(s);
  lookupSettingsNow().plainPort = port;
}

void setSystemTXTLookup(systemTXTLookupFn fn) {
  std::lock_guard lk(lookupSettingsNow().mu);
  lookupSettingsNow().system = std::move(fn);
}

// The limit covers connecting alone and sits inside the caller's own deadline, so a resolver that
// does not accept the connection costs 3 seconds, not the exchange's 5.
base::Result<base::StreamConnPtr> preTunnelResolveDial(const base::Context& ctx, std::string_view address) {
  auto [c, cancel] = base::WithTimeout(ctx, kLookupDialLimit);
  auto conn = base::DialTCP(c, address);
  cancel();
  return conn;
}

std::string dohLookupAVia(const base::Context& ctx, std::string_view resolverIP, std::string_view resolverHost,
                          std::string_view name, const http::DialFunc& dial) {
  auto ex = dohExchangeVia(ctx, resolverIP, resolverHost, name, kDNSTypeA, dial, kABodyLimit);
  // A failed exchange and an answer without A records both give "", so the caller cannot tell them
  // apart; the TXT lookup keeps the status for that.
  if (!ex.answer || ex.answer->a.empty()) return "";
  return ex.answer->a.front();
}

std::string resolveServerDomainIfNeeded(std::string_view host) {
  if (host.empty()) return "";
  std::string_view bare = host;
  // Brackets are removed only for the literal test: "[::1]" is parsed as "::1" but returned as
  // "[::1]". The size check keeps a lone "[" from being cut.
  if (bare.size() > 1 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (base::IPAddr::Parse(bare)) return std::string(host);
  // The resolvers are asked one after another under a context nobody can cancel, so the
  // per-exchange limit is the only bound: four that time out can take up to 4 x 5 = 20 seconds.
  for (const auto& r : dohResolvers()) {
    std::string ip = dohLookupAVia(base::Context::Background(), r.ip, r.host, host, preTunnelResolveDial);
    if (!ip.empty()) return ip;
  }
  return "";
}

txtLookup dohLookupTXTVia(const base::Context& ctx, std::string_view resolverIP, std::string_view resolverHost,
                          std::string_view name, const http::DialFunc& dial) {
  txtLookup out;
  auto ex = dohExchangeVia(ctx, resolverIP, resolverHost, name, kDNSTypeTXT, dial, kTXTBodyLimit);
  if (!ex.answer) {
    out.status = ex.status;
    return out;
  }
  out.values = ex.answer->txt;
  // Values are counted, not looked into: a single empty TXT string still gives "ok:1".
  if (!out.values.empty()) {
    out.status = "ok:" + std::to_string(out.values.size());
  } else {
    // Response code 3 means that the name does not exist. Any other code without TXT values, a
    // server failure (2) included, becomes "norecord".
    out.status = ex.answer->rcode == 3 ? "nxdomain" : "norecord";
  }
  return out;
}

// Asks over UDP, and over TCP only after a truncated UDP answer; a UDP timeout ends the lookup.
// The response code is not checked, so a name that does not exist gives an empty list, not none.
std::optional<std::vector<std::string>> dnsQueryTXT(const base::Context& ctx, std::string_view server,
                                                    std::string_view name) {
  uint16_t id = static_cast<uint16_t>(randombytes_uniform(65536));
  auto query = dnsPackQuery(name, kDNSTypeTXT, id);
  if (!query) return std::nullopt;
  const std::string addr = base::JoinHostPort(server, std::to_string(plainPort()));

  auto [uctx, ucancel] = base::WithTimeout(ctx, kExchangeLimit);
  std::optional<dnsAnswer> answer;
  if (auto pc = base::DialUDP(uctx, addr)) {
    auto conn = *pc;
    // Closes the socket when the context ends, so a blocked Read returns at once on a cancel
    // instead of waiting for the deadline.
    auto stop = base::AfterFunc(uctx, [conn] { conn->Close(); });
    conn->SetDeadline(base::Now() + kExchangeLimit);
    auto wr = conn->Write(std::span(reinterpret_cast<const uint8_t*>(query->data()), query->size()));
    std::vector<uint8_t> buf(65535);
    // Datagrams that do not parse or carry another ID are dropped and reading goes on, so a stray
    // reply does not end the lookup; the deadline does.
    while (!wr.err) {
      auto rd = conn->Read(buf);
      if (rd.err) break;
      auto a = dnsParseAnswer(std::string_view(reinterpret_cast<char*>(buf.data()), rd.n));
      if (a && a->id == id) {
        answer = std::move(a);
        break;
      }
    }
    stop();
    conn->Close();
  }
  ucancel();
  if (answer && answer->truncated) {
    // Drops the partial answer first: if the TCP attempt fails, the result is none, not a cut-off
    // list.
    answer.reset();
    auto [tctx, tcancel] = base::WithTimeout(ctx, kExchangeLimit);
    if (auto tc = base::DialTCP(tctx, addr)) {
      auto conn = *tc;
      auto stop = base::AfterFunc(tctx, [conn] { conn->Close(); });
      conn->SetDeadline(base::Now() + kExchangeLimit);
      // DNS over TCP puts a two-byte big-endian length before each message: a 27-byte query is
      // preceded by 00 1B.
      std::string framed;
      framed.push_back(static_cast<char>(query->size() >> 8));
      framed.push_back(static_cast<char>(query->size() & 0xff));
      framed += *query;
      // TCP may deliver a message in pieces, so this reads on until n bytes are there. Bytes that
      // arrive together with an error still count.
      auto readFull = [&](std::string& into, size_t n) {
        into.resize(n);
        size_t got = 0;
        while (got < n) {
          auto r = conn->Read(std::span(reinterpret_cast<uint8_t*>(into.data()) + got, n - got));
          if (r.n == 0 && r.err) return false;
          got += r.n;
        }
        return true;
      };
      if (!conn->Write(std::span(reinterpret_cast<const uint8_t*>(framed.data()), framed.size())).err) {
        std::string lenBytes, msg;
        if (readFull(lenBytes, 2)) {
          size_t n = (static_cast<uint8_t>(lenBytes[0]) << 8) | static_cast<uint8_t>(lenBytes[1]);
          if (readFull(msg, n)) {
            auto a = dnsParseAnswer(msg);
            if (a && a->id == id) answer = std::move(a);
          }
        }
      }
      stop();
      conn->Close();
    }
    tcancel();
  }
  if (!answer) return std::nullopt;
  return answer->txt;
}

// Merges the values of the answers seen until one satisfies `stop`, which is shown each answer
// alone and unfiltered, not the values gathered so far. Without a `stop`, the first answer holding
// any value ends the search.
std::vector<std::string> lookupTXTPlainWith(const base::Context& ctx, std::string_view name, const txtStopFn& stop,
                                            const systemTXTLookupFn& system, const txtServerQueryFn& query,
                                            const std::vector<std::string>& servers) {
  std::vector<std::string> kept;
  auto keep = [&](const std::vector<std::string>& vals) {
    for (const auto& v : vals) {
      if (!v.empty() && std::find(kept.begin(), kept.end(), v) == kept.end()) kept.push_back(v);
    }
  };
  if (system) {
    if (auto vals = system(ctx, name)) {
      keep(*vals);
      if (!vals->empty() && (!stop || stop(*vals))) return kept;
    }
  }
  for (const auto& s : servers) {
    // A cancel is noticed between servers, and the values kept so far are still returned. The
    // system lookup above runs even when the context is already done.
    if (ctx.IsDone()) break;
    auto vals = query(ctx, s, name);
    if (!vals) continue;
    keep(*vals);
    if (!vals->empty() && (!stop || stop(*vals))) break;
  }
  return kept;
}

std::vector<std::string> lookupTXTPlain(const base::Context& ctx, std::string_view name, const txtStopFn& stop) {
  systemTXTLookupFn sys;
  {
    // The copy lets the lock go before the lookups start. The block must end before
    // plainDNSServers() is called, since that locks the same mutex.
    std::lock_guard lk(lookupSettingsNow().mu);
    sys = lookupSettingsNow().system ? lookupSettingsNow().system : systemTXTLookupFn(systemTXT);
  }
  return lookupTXTPlainWith(ctx, name, stop, sys, dnsQueryTXT, plainDNSServers());
}

// Returns only after every started query has ended, so `query` must heed its context for a quick
// stop. `accept` may run in several tasks at the same time, and again after it has returned true.
void mirrorTXTResolveName(const base::Context& ctx, std::string_view nameView,
                          const std::vector<dohResolver>& resolvers, bool plainFallback, base::Duration stagger,
                          base::Duration plainDelay, const dohTXTQueryFn& query, const plainTXTLookupFn& plain,
                          const txtAcceptFn& accept) {
  auto [rctx, cancel] = base::WithCancel(ctx);
  const std::string name(nameView);
  // Each query sends at most one token, so with this capacity TrySend never finds the channel
  // full.
  auto failures = std::make_shared<base::Channel<int>>(resolvers.size() + 1);
  auto dohDone = base::Signal::Make();
  // Closing the channel on a cancel wakes the fan-out from its stagger wait; the IsDone check
  // there then ends the loop.
  auto stopFailures = base::AfterFunc(rctx, [failures] { failures->Close(); });

  base::Task fanout = base::spawn("mirror-txt", [&, rctx = rctx, cancel = cancel] {
    std::vector<base::Task> queries;
    for (size_t i = 0; i < resolvers.size(); ++i) {
      // Waits for the stagger or for one failure token, whichever comes first. Each token is used
      // up by one wait, so two failures bring two later queries forward.
      if (i > 0) failures->RecvUntil(base::Now() + stagger);
      if (rctx.IsDone()) break;
      const dohResolver r = resolvers[i];
      queries.push_back(base::spawn("mirror-txt-q", [&, r, rctx, cancel] {
        txtLookup res = query(rctx, r.ip, r.host, name);
        if (accept(res.values, false)) {
          cancel();
        } else {
          failures->TrySend(1);
        }
      }));
    }
    // Fires only after the queries have ended; with an empty table that is at once, which starts
    // the plain lookup without its delay.
    for (auto& q : queries) q.Join();
    dohDone->Fire();
  });

  if (plainFallback) {
    base::waitAny({dohDone, rctx.Done()}, base::Now() + plainDelay);
    // The wait also ends when an answer was accepted or the caller cancelled; in both cases the
    // plain lookup is skipped.
    if (!rctx.IsDone()) {
      if (accept(plain(rctx, name), true)) cancel();
    }
  }
  // The tasks hold references to this function's locals and parameters, so they must be joined
  // before it returns.
  fanout.Join();
  stopFailures();
  cancel();
}

}  // namespace config
