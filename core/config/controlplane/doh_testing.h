// A DNS-over-HTTPS responder for tests: an HTTPS server on loopback (test
// PKI) that answers GET /dns-query?dns=… from a table of names, and points
// the core's resolver table, port and trust roots at itself.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/controlplane/apienc.h"
#include "core/config/controlplane/control_tls.h"
#include "core/config/controlplane/dnsmsg.h"
#include "core/config/controlplane/doh.h"
#include "core/config/controlplane/mirror_testing.h"
#include "platform/http/test_server.h"
#include "platform/http/tls_test_server.h"

namespace config::testing {

class dohResponder {
 public:
  struct reply {
    int status = 200;
    int rcode = 0;
    std::vector<dnsRR> answers = {};
    std::string rawBody = {};  // replaces the DNS message when set
  };

  explicit dohResponder(std::string host = "doh.test")
      : host_(std::move(host)),
        pki_({host_}),
        server_([this](const http::TestServer::Req& r, base::StreamConn& c) { serve(r, c); }),
        front_(pki_, server_.Addr()) {}

  // Points the core's DoH settings at this responder (one resolver entry
  // per given IP, all on this port).
  void install(const std::vector<std::string>& ips = {"127.0.0.1"}) {
    std::vector<dohResolver> table;
    for (const auto& ip : ips) table.push_back({ip, host_});
    setDoHResolvers(table);
    setDoHPort(front_.Port());
    setControlPlaneRootsPEM(pki_.RootPEM());
  }

  void set(const std::string& name, reply r) {
    std::lock_guard lk(mu_);
    table_[name] = std::move(r);
  }
  // Names asked, in order (fully qualified, as in the query).
  std::vector<std::string> asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  const http::TestPKI& pki() const { return pki_; }
  http::TLSTestFront& front() { return front_; }

 private:
  static std::string nameOf(const std::string& q) {
    std::string out;
    size_t i = 12;
    while (i < q.size() && q[i] != 0) {
      size_t n = static_cast<uint8_t>(q[i]);
      out += q.substr(i + 1, n) + ".";
      i += n + 1;
    }
    return out;
  }

  void serve(const http::TestServer::Req& r, base::StreamConn& c) {
    auto pos = r.target.find("?dns=");
    std::optional<std::string> q;
    if (pos != std::string::npos) q = apiEncB64Dec(r.target.substr(pos + 5));
    if (!q || q->size() < 12) {
      http::TestServer::Reply(c, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    std::string name = nameOf(*q);
    reply rep;
    {
      std::lock_guard lk(mu_);
      asked_.push_back(name);
      auto it = table_.find(name);
      if (it != table_.end()) {
        rep = it->second;
      } else {
        rep.rcode = 3;
      }
    }
    std::string body = rep.rawBody.empty() ? dnsReply(*q, rep.rcode, rep.answers) : rep.rawBody;
    http::TestServer::Reply(c, "HTTP/1.1 " + std::to_string(rep.status) +
                                   " X\r\nContent-Type: application/dns-message\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  std::string host_;
  http::TestPKI pki_;
  http::TestServer server_;
  http::TLSTestFront front_;
  std::mutex mu_;
  std::map<std::string, reply> table_;
  std::vector<std::string> asked_;
};

}  // namespace config::testing
