// A small loopback HTTP/1.1 server for tests of the HTTP client and of the
// packages that send through it.
//
//   http::TestServer srv([](const http::TestServer::Req& r, base::StreamConn& c) {
//     http::TestServer::Reply(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
//   });
//   auto url = srv.URL("/path");
//
// Each connection is served on its own thread: the request head is read up
// to the blank line, the body by its Content-Length, the request is
// recorded, and the handler writes whatever raw bytes it wants.  The
// connection is closed after the handler returns.  The destructor closes the
// listener and every open connection, then joins the threads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/sysnet.h"

namespace http {

class TestServer {
 public:
  struct Req {
    std::string method;
    std::string target;
    std::string head;  // the whole head as received
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Values of a header (name compared without regard to case), in order.
    std::vector<std::string> Values(std::string_view name) const;
    std::string Get(std::string_view name) const;
  };
  using Handler = std::function<void(const Req&, base::StreamConn&)>;

  explicit TestServer(Handler handler);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "127.0.0.1:<port>"
  std::string Addr() const;
  // "http://127.0.0.1:<port>" + path
  std::string URL(std::string_view path = "/") const;
  std::vector<Req> Requests() const;
  // Connections accepted so far.
  int Connections() const;

  static void Reply(base::StreamConn& c, std::string_view raw);

 private:
  void serve(base::StreamConnPtr conn);

  Handler handler_;
  std::unique_ptr<base::TCPListener> listener_;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<base::StreamConnPtr> conns_;
  std::vector<Req> reqs_;
  int connections_ = 0;
};

}  // namespace http
