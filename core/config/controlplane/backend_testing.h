// A test backend of the service: HTTPS on loopback with a test PKI, sealed
// requests opened with the test key pair and replies sealed back, the
// configuration refetch and the statistics upload.  It can be told to drop
// connections, to stall, or to answer with a given status and body.
//
//   testing::testBackend be("backend.test");
//   be.setConfig(R"({"$type":"xray", ...})");
//   // point the core at it: be.installTrust(); host be.hostPort()
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/controlplane/apienc.h"
#include "core/config/controlplane/apienc_testing.h"
#include "core/config/controlplane/control_tls.h"
#include "platform/http/test_server.h"
#include "platform/http/tls_test_server.h"

namespace config::testing {

class testBackend {
 public:
  struct seen {
    std::string method;
    std::string target;  // as sent on the wire
    std::string path;    // the sealed payload's "p" (or the target's path)
    std::string query;   // the sealed GET's query object (JSON) or raw query
    std::string body;    // the sealed POST's "__b" (or the raw body)
    bool sealed = false;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string& name) const {
      for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
      }
      return "";
    }
  };

  explicit testBackend(std::string host, const backendKeys* keys = nullptr)
      : host_(std::move(host)),
        keys_(keys),
        pki_({host_, "127.0.0.1"}),
        server_([this](const http::TestServer::Req& r, base::StreamConn& c) { serve(r, c); }),
        front_(pki_, server_.Addr()) {}

  std::string host() const { return host_; }
  // "host:port" of the HTTPS front (the name resolves only through a dial
  // that maps it; tests dial 127.0.0.1:port).
  std::string hostPort() const { return host_ + ":" + std::to_string(front_.Port()); }
  int port() const { return front_.Port(); }
  const http::TestPKI& pki() const { return pki_; }

  void setConfig(std::string plain, int status = 200) {
    std::lock_guard lk(mu_);
    config_ = std::move(plain);
    status_ = status;
  }
  void setRaw(std::optional<std::string> raw, int status = 200) {
    std::lock_guard lk(mu_);
    raw_ = std::move(raw);
    status_ = status;
  }
  void setStatsStatus(int s) { statsStatus_ = s; }
  void setDrop(bool d) { drop_ = d; }
  void setDelay(std::chrono::milliseconds d) { delay_ = d; }

  std::vector<seen> requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  int count() {
    std::lock_guard lk(mu_);
    return static_cast<int>(seen_.size());
  }

 private:
  void serve(const http::TestServer::Req& r, base::StreamConn& c) {
    if (drop_) return;
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    seen s;
    s.method = r.method;
    s.target = r.target;
    s.headers = r.headers;
    auto qpos = r.target.find('?');
    s.path = r.target.substr(0, qpos);
    s.query = qpos == std::string::npos ? "" : r.target.substr(qpos + 1);
    s.body = r.body;
    std::optional<openedEnvelope> env;
    if (keys_) {
      std::string envText;
      if (r.method == "GET") {
        auto q = s.query.find("q=");
        if (s.query.rfind("e=1&", 0) == 0 && q != std::string::npos) envText = s.query.substr(q + 2);
      } else if (s.query == "e=1") {
        envText = r.body;
      }
      if (!envText.empty()) env = openEnvelope(*keys_, envText);
      if (env) {
        s.sealed = true;
        auto nl = env->payload.find('\n');
        auto head = nlohmann::json::parse(env->payload.substr(0, nl));
        s.path = head["p"].get<std::string>();
        std::string rest = env->payload.substr(nl + 1);
        if (r.method == "POST") {
          auto b = nlohmann::json::parse(rest);
          s.body = b["__b"].get<std::string>();
          s.query = b["__q"].dump();
        } else {
          s.query = rest;
        }
      }
    }
    std::string plain;
    int status;
    std::optional<std::string> raw;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
      plain = config_;
      status = status_;
      raw = raw_;
    }
    if (s.path == "/app/v1/stats") {
      status = statsStatus_;
      plain.clear();
      raw = "";
    }
    std::string body;
    if (raw) {
      body = *raw;
    } else if (env) {
      body = sealReply(*keys_, env->clientPub, plain);
    } else {
      body = plain;
    }
    http::TestServer::Reply(c, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }

  std::string host_;
  const backendKeys* keys_;
  http::TestPKI pki_;
  http::TestServer server_;
  http::TLSTestFront front_;
  std::mutex mu_;
  std::string config_;
  int status_ = 200;
  std::optional<std::string> raw_;
  std::atomic<int> statsStatus_{204};
  std::atomic<bool> drop_{false};
  std::chrono::milliseconds delay_{0};
  std::vector<seen> seen_;
};

}  // namespace config::testing
