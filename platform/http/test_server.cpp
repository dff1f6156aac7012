/*
 * A small HTTP server on the loopback address for tests. One thread accepts connections and starts
 * a worker for each; the worker reads a single request, records it, lets the handler write the
 * reply and closes the connection. mu_ guards the connections, workers, recorded requests and
 * counter that these threads share with the test.
 */
#include "platform/http/test_server.h"

#include <fmt/format.h>
#include <strings.h>

#include <cstdlib>

namespace http {

std::vector<std::string> TestServer::Req::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    // The length check comes first, so strncasecmp, bounded by that length, stays inside a view
    // that need not end in NUL.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) out.push_back(v);
  }
  return out;
}

std::string TestServer::Req::Get(std::string_view name) const {
  auto v = Values(name);
  return v.empty() ? "" : v.front();
}

TestServer::TestServer(Handler handler) : handler_(std::move(handler)) {
  // Port 0 lets the system pick a free port, which Addr() then reports.
  auto l = base::ListenTCP("127.0.0.1:0");
  if (!l) std::abort();
  listener_ = std::move(*l);
  acceptor_ = std::thread([this] {
    for (;;) {
      auto c = listener_->Accept();
      if (!c) return;
      std::lock_guard lk(mu_);
      ++connections_;
      conns_.push_back(*c);
      workers_.emplace_back([this, conn = *c] { serve(conn); });
    }
  });
}

// The order matters. Closing the listener ends Accept, and joining the acceptor ensures no further
// worker appears. Closing the connections then wakes workers waiting in Read. The workers are
// joined after mu_ is released, since serve takes it to record a request and would otherwise
// deadlock.
TestServer::~TestServer() {
  listener_->Close();
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->Close();
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string TestServer::Addr() const { return listener_->Addr().String(); }

std::string TestServer::URL(std::string_view path) const { return fmt::format("http://{}{}", Addr(), path); }

std::vector<TestServer::Req> TestServer::Requests() const {
  std::lock_guard lk(mu_);
  return reqs_;
}

int TestServer::Connections() const {
  std::lock_guard lk(mu_);
  return connections_;
}

void TestServer::Reply(base::StreamConn& c, std::string_view raw) {
  c.Write({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
}

void TestServer::serve(base::StreamConnPtr conn) {
  std::string data;
  uint8_t buf[4096];
  size_t headEnd;
  // Searches all the data again after each read, so a blank line split between two reads is still
  // found.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    auto r = conn->Read(buf);
    if (r.n == 0) {
      conn->Close();
      return;
    }
    data.append(reinterpret_cast<char*>(buf), r.n);
  }
  Req req;
  req.head = data.substr(0, headEnd + 4);
  size_t lineEnd = req.head.find("\r\n");
  std::string line = req.head.substr(0, lineEnd);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  req.method = line.substr(0, sp1);
  // The target lies between the first and last space: in "GET /a HTTP/1.1" these are at 3 and 6,
  // giving two characters, "/a".
  if (sp1 != std::string::npos && sp2 > sp1) req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = lineEnd + 2;
  // headEnd is where the last header line ends, so the loop stops after that line and does not run
  // at all without headers.
  while (pos < headEnd) {
    size_t e = req.head.find("\r\n", pos);
    std::string h = req.head.substr(pos, e - pos);
    size_t colon = h.find(':');
    std::string v = colon == std::string::npos ? "" : h.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    req.headers.emplace_back(h.substr(0, colon), v);
    pos = e + 2;
  }
  // Reading the head may already have brought in the start of the body.
  req.body = data.substr(headEnd + 4);
  // Without a Content-Length the text is empty and strtoull gives 0, so nothing more is read.
  size_t want = static_cast<size_t>(std::strtoull(req.Get("Content-Length").c_str(), nullptr, 10));
  while (req.body.size() < want) {
    auto r = conn->Read(buf);
    if (r.n == 0) break;
    req.body.append(reinterpret_cast<char*>(buf), r.n);
  }
  {
    std::lock_guard lk(mu_);
    // Recorded before the handler runs, so a client that has its reply will find the request in
    // Requests().
    reqs_.push_back(req);
  }
  handler_(req, *conn);
  conn->Close();
}

}  // namespace http
