/*
 * Runs lists of accepted and refused texts through the host check, naming the failing text in the
 * message.
 */
#include "core/config/supervision/host_check.h"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(HostCheck, AcceptsHostsAndLiterals) {
  for (const char* ok : {"api.example.com", "api.example.com:8443", "localhost", "a-b.example.", "10.0.0.1",
                         "127.0.0.1:80", "[::1]", "[2001:db8::1]:443", "xn--bcher-kva.example", "1host.example"}) {
    EXPECT_TRUE(isValidHostPort(ok)) << ok;
  }
}

TEST(HostCheck, RefusesAnythingThatChangesAURL) {
  // Covers URL delimiters, white space and line breaks, unbracketed or broken IPv6, ports outside
  // 1 to 65535, misplaced hyphens, empty labels and incomplete IPv4 forms.
  for (const char* bad :
       {"", "evil.example/path", "user@evil.example", "evil.example#x", "evil.example?x=1", "a b.example",
        "2001:db8::1", "[2001:db8::1", "[nothost]", "a.example:", "a.example:0", "a.example:65536", "a.example:80x",
        "-a.example", "a-.example", "a..example", "1.2.3.999", "1.2.3", "http://a.example", "a.example\r\nX: y",
        "[::1]x", "a_b.example", "é.example"}) {
    EXPECT_FALSE(isValidHostPort(bad)) << bad;
  }
  EXPECT_FALSE(isValidHostPort(std::string(64, 'a') + ".example")) << "label over 63";
}

}  // namespace
}  // namespace config
