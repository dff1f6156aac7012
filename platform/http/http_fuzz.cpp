// Fuzz target: a server's answer to the client, with a cookie jar on disk.
//
// Input: one byte reserved for options (ignored today), then the bytes every connection the client opens reads; the
// client follows redirects with the same answer, stores its cookies, and the
// jar must then save and reload whatever it holds.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/base/errors.h"
#include "platform/http/client.h"
#include "platform/http/cookiejar.h"
#include "platform/http/transport.h"
#include "tests/support/reply_conn.h"

namespace {

std::string jarDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/zephlin-http-fuzz-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (d == nullptr) std::abort();
    return std::string(d);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string path = jarDir() + "/cookies.json";
  ::unlink(path.c_str());
  auto jar = http::PersistentCookieJar::Open(path);
  if (!jar) std::abort();
  http::TransportOptions topts;
  topts.dial = [reply](const base::Context&, std::string_view) -> base::Result<base::StreamConnPtr> {
    return base::StreamConnPtr(std::make_shared<testsupport::ReplyConn>(reply));
  };
  topts.maxResponseHeaderBytes = 64 << 10;
  http::ClientOptions copts;
  copts.transport = std::make_shared<http::Transport>(topts);
  copts.jar = *jar;
  http::Client client(copts);
  auto req = http::NewRequest(base::Context::Background(), "GET", "http://www.example.test/a/b?c=d");
  if (!req) std::abort();
  if (auto resp = client.Do(std::move(*req))) (*resp)->ReadBody(64 << 10);
  // Whatever the jar took in, it must write out and read back.
  if (base::Error err = (*jar)->Save()) {
    std::fprintf(stderr, "cookie jar save failed: %s\n", err.Text().c_str());
    std::abort();
  }
  auto again = http::PersistentCookieJar::Open(path);
  if (!again || (*again)->Size() != (*jar)->Size()) {
    std::fprintf(stderr, "cookie jar did not read back what it saved\n");
    std::abort();
  }
  return 0;
}
