#include "platform/http/openssl_errors.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/sysnet.h"
#include "platform/http/tls.h"

namespace http {
namespace {

// What the openssl program (a process that loads OpenSSL's texts itself)
// gives for each code, one line per code; empty when it cannot run.
std::vector<std::string> errstrOfOpenSSLProgram(const std::vector<unsigned long>& codes) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < codes.size(); at += 8000) {
    std::string cmd = "openssl errstr";
    for (size_t i = at; i < codes.size() && i < at + 8000; ++i) {
      char hex[24];
      std::snprintf(hex, sizeof hex, " %lX", codes[i]);
      cmd += hex;
    }
    FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p) return {};
    std::string line;
    for (int c; (c = std::fgetc(p)) != EOF;) {
      if (c != '\n') {
        line += char(c);
        continue;
      }
      lines.push_back(line);
      line.clear();
    }
    if (::pclose(p) != 0) return {};
  }
  return lines.size() == codes.size() ? lines : std::vector<std::string>{};
}

// Every text, once loaded on demand, reads as OpenSSL's own: all libraries,
// the reasons each defines and the common ones, and codes it has no text for.
TEST(OpenSSLErrorsTest, TextsReadAsOpenSSLsOwn) {
  std::vector<unsigned long> codes;
  for (int lib = 1; lib <= 64; ++lib) {
    for (int reason = 1; reason <= 1200; ++reason) codes.push_back(ERR_PACK(lib, 0, reason));
  }
  auto want = errstrOfOpenSSLProgram(codes);
  if (want.empty()) GTEST_SKIP() << "the openssl program did not run";
  int named = 0;
  for (size_t i = 0; i < codes.size(); ++i) {
    std::string got = OpenSSLErrorText(codes[i]);
    ASSERT_EQ(got, want[i]);
    named += got.find("::reason(") == std::string::npos;
  }
  // Not a comparison of two empty tables: most defined codes have a text.
  EXPECT_GT(named, 1000);
}

// A real failure: a TLS handshake with a server that answers in plain text.
// Its error carries OpenSSL's text for the queued error, as OpenSSL's own
// program words it.
TEST(OpenSSLErrorsTest, HandshakeFailureCarriesOpenSSLsText) {
  ::signal(SIGPIPE, SIG_IGN);
  auto l = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::thread server([&] {
    auto c = (*l)->Accept();
    if (!c) return;
    std::vector<uint8_t> hello(512);
    (*c)->Read(hello);
    const std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    (*c)->Write({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
    (*c)->Close();
  });
  auto raw = base::DialTCP({}, (*l)->Addr().String());
  ASSERT_TRUE(raw.ok());
  TLSClientConfig cfg;
  cfg.serverName = "server.test";
  auto conn = TLSClient({}, *raw, cfg);
  server.join();
  ASSERT_FALSE(conn.ok());
  const std::string text = conn.error().Text();
  const std::string prefix = "tls: handshake failed: error:";
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  unsigned long code = std::stoul(text.substr(prefix.size(), 8), nullptr, 16);
  auto want = errstrOfOpenSSLProgram({code});
  if (want.empty()) GTEST_SKIP() << "the openssl program did not run";
  EXPECT_EQ(text.substr(std::string("tls: handshake failed: ").size(), want[0].size()), want[0]);
  EXPECT_EQ(want[0].find("reason("), std::string::npos) << want[0];
}

}  // namespace
}  // namespace http
