/*
 * Resolves host names with hand-built DNS messages over UDP, a static host table and the system
 * resolver. Build turns the settings into hosts_ and servers_. Lookup tries a literal, then the
 * table, then the servers in order; for a server with an address it calls ask, which sends what
 * BuildDNSQuery makes and reads replies with ParseDNSAnswer. The random id drawn in ask ties a
 * reply to its query.
 */
#include "platform/engine/dns.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/base/sysnet.h"
#include "platform/engine/random.h"

namespace engine {

using nlohmann::json;

base::Result<std::string> BuildDNSQuery(uint16_t id, std::string_view name, uint16_t type) {
  std::string q;
  q.push_back(static_cast<char>(id >> 8));
  q.push_back(static_cast<char>(id));
  // Flags with recursion desired, one question and three zero counts. The explicit length keeps
  // the zero bytes, at which a plain C string would end.
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return base::NewError("dns: bad name");
  size_t start = 0;
  // Writes the labels, length byte first: "a.bc" becomes 1 a 2 b c. The <= lets an empty last
  // label in, so that "a..", already cut to "a.", is refused by the length check.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return base::NewError("dns: bad name");
    q.push_back(static_cast<char>(len));
    q.append(name.substr(start, len));
    start = dot + 1;
  }
  q.push_back('\0');
  q.push_back(static_cast<char>(type >> 8));
  q.push_back(static_cast<char>(type));
  q += std::string("\x00\x01", 2);
  return q;
}

namespace {

// Skips a (possibly compressed) name at `at`; false when it runs off the
// message or loops.
bool skipName(std::span<const uint8_t> m, size_t& at) {
  for (int labels = 0; labels < 128; ++labels) {
    if (at >= m.size()) return false;
    uint8_t l = m[at];
    // Two set top bits mark a compression pointer. It is two bytes long and ends the name, so it
    // is stepped over without being followed.
    if ((l & 0xc0) == 0xc0) {
      if (at + 2 > m.size()) return false;
      at += 2;
      return true;
    }
    if (l & 0xc0) return false;
    // This may land beyond the message; the next round or the caller's own bounds check catches
    // that.
    at += 1 + l;
    if (l == 0) return true;
  }
  return false;
}

const base::Error& errOtherQuery() {
  static const base::Error* e = new base::Error(base::errors::Sentinel("dns: answer to another query"));
  return *e;
}

uint16_t u16(std::span<const uint8_t> m, size_t at) { return static_cast<uint16_t>(m[at] << 8 | m[at + 1]); }

}  // namespace

base::Result<std::vector<base::IPAddr>> ParseDNSAnswer(std::span<const uint8_t> m, uint16_t id, uint16_t type) {
  if (m.size() < 12) return base::NewError("dns: short message");
  // Checked before the other header fields, so that ask can tell a stray reply, which it reads
  // past, from a real failure.
  if (u16(m, 0) != id) return errOtherQuery();
  if (!(m[2] & 0x80)) return base::NewError("dns: not a response");
  if ((m[3] & 0x0f) != 0) return base::Errorf("dns: server answered rcode {}", m[3] & 0x0f);
  uint16_t qd = u16(m, 4), an = u16(m, 6);
  size_t at = 12;
  for (int i = 0; i < qd; ++i) {
    if (!skipName(m, at) || at + 4 > m.size()) return base::NewError("dns: bad question");
    at += 4;
  }
  std::vector<base::IPAddr> out;
  for (int i = 0; i < an; ++i) {
    if (!skipName(m, at) || at + 10 > m.size()) return base::NewError("dns: bad answer");
    uint16_t t = u16(m, at), rdlen = u16(m, at + 8);
    at += 10;
    if (at + rdlen > m.size()) return base::NewError("dns: bad answer");
    // Records of other types, such as a CNAME ahead of the address, are stepped over, so a reply
    // without a match gives an empty list, not an error.
    if (t == type && type == 1 && rdlen == 4) out.push_back(base::IPAddr::V4(m[at], m[at + 1], m[at + 2], m[at + 3]));
    if (t == type && type == 28 && rdlen == 16) out.push_back(base::IPAddr::V6(m.data() + at));
    at += rdlen;
  }
  return out;
}

base::Result<std::shared_ptr<DNSClient>> DNSClient::Build(const json* dns) {
  // A missing section gives a null client and no error, so callers must test the pointer.
  if (!dns || dns->is_null()) return std::shared_ptr<DNSClient>();
  if (!dns->is_object()) return base::NewError("dns: must be an object");
  auto c = std::make_shared<DNSClient>();
  if (auto it = dns->find("hosts"); it != dns->end() && it->is_object()) {
    for (const auto& [name, v] : it->items()) {
      std::vector<std::string> texts;
      if (v.is_string()) texts.push_back(v.get<std::string>());
      if (v.is_array()) {
        for (const auto& e : v) {
          if (e.is_string()) texts.push_back(e.get<std::string>());
        }
      }
      for (const auto& t : texts) {
        auto ip = base::IPAddr::Parse(t);
        if (!ip) continue;  // a host mapped to another name: not ours to follow
        std::string key = name;
        // Lookup lowers its key the same way, so matching ignores case; names that differ only in
        // case add to one list.
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return std::tolower(ch); });
        c->hosts_[key].push_back(*ip);
      }
    }
  }
  if (auto it = dns->find("servers"); it != dns->end() && it->is_array()) {
    for (const json& s : *it) {
      std::string addr;
      int port = 53;
      if (s.is_string()) {
        addr = s.get<std::string>();
      } else if (s.is_object()) {
        addr = s.value("address", std::string());
        if (auto p = s.find("port"); p != s.end() && p->is_number_integer()) port = p->get<int>();
      }
      if (addr == "localhost") {
        c->servers_.push_back({true, {}});
        continue;
      }
      std::optional<base::AddrPort> ap = base::AddrPort::Parse(addr);
      if (!ap) {
        // `port` applies only to a bare address; one that parses with its own port keeps it. The
        // cast can wrap, 65589 to 53, but the range check below drops such an entry.
        if (auto ip = base::IPAddr::Parse(addr)) ap = base::AddrPort{*ip, static_cast<uint16_t>(port)};
      }
      // Other kinds (DNS over HTTPS or TCP, fake DNS, ...) are skipped, not
      // refused: a whole instance must not fail over its DNS section.
      if (!ap || port <= 0 || port > 65535) continue;
      c->servers_.push_back({false, *ap});
    }
  }
  if (c->servers_.empty()) c->servers_.push_back({true, {}});
  return c;
}

base::Result<std::vector<base::IPAddr>> DNSClient::ask(const base::Context& ctx, const base::AddrPort& server,
                                                       std::string_view host, uint16_t type) const {
  uint16_t id = static_cast<uint16_t>(RandomUint64());
  auto q = BuildDNSQuery(id, host, type);
  if (!q) return q.error();
  auto [qctx, cancel] = base::WithTimeout(ctx, dnsQueryTimeout);
  auto pc = base::DialUDP(qctx, server.String());
  if (!pc) {
    cancel();
    return pc.error();
  }
  // Closing the socket is what wakes a blocked Read when the time runs out or the caller cancels.
  auto stop = base::AfterFunc(qctx, [c = *pc] { c->Close(); });
  base::Result<std::vector<base::IPAddr>> res = base::NewError("dns: no answer");
  if (!(*pc)->Write({reinterpret_cast<const uint8_t*>(q->data()), q->size()}).err) {
    std::vector<uint8_t> buf(4096);
    // Goes round again only for a reply with another id; any other result, even a malformed reply,
    // ends the query.
    for (;;) {
      auto r = (*pc)->Read(buf);
      if (r.err) {
        res = qctx.IsDone() ? base::Wrap("dns: " + server.String(), base::ErrTimeout()) : r.err;
        break;
      }
      auto a = ParseDNSAnswer({buf.data(), r.n}, id, type);
      if (!a && base::errors::Is(a.error(), errOtherQuery())) continue;  // a stray answer
      res = std::move(a);
      break;
    }
  }
  // The watcher is stopped first because cancel ends the very context it waits on.
  stop();
  cancel();
  (*pc)->Close();
  return res;
}

base::Result<std::vector<base::IPAddr>> DNSClient::Lookup(const base::Context& ctx, std::string_view host) const {
  if (auto ip = base::IPAddr::Parse(host)) return std::vector<base::IPAddr>{*ip};
  std::string key(host);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (auto it = hosts_.find(key); it != hosts_.end()) return it->second;
  base::Error last = base::Errorf("dns: no address for {}", host);
  for (const auto& s : servers_) {
    if (s.system) {
      auto r = base::LookupHost(ctx, host);
      if (r && !r->empty()) return r;
      if (!r) last = r.error();
      continue;
    }
    // Type 28 (AAAA) is asked only after an A reply without addresses. If that is empty too, the
    // next server is tried and `last` keeps its earlier error.
    for (uint16_t type : {uint16_t(1), uint16_t(28)}) {
      auto r = ask(ctx, s.addr, host, type);
      if (r && !r->empty()) return r;
      if (!r) {
        last = r.error();
        break;  // a server that fails is not asked for AAAA
      }
    }
    // Ends the walk with the caller's own error rather than the last server's.
    if (ctx.IsDone()) return ctx.Err();
  }
  return last;
}

}  // namespace engine
