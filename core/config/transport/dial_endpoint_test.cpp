/*
 * Checks the address rules, the endpoint built on top of a dialer, and the TCP/UDP pair, mostly by
 * exact error text. No network is used: a fake dialer parser records the addresses dialled and
 * refuses each dial. That record shows both that parsing dials nothing and which address a later
 * Connect asks for.
 */
#include "core/config/transport/dial_endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "tests/support/text.h"

namespace config {
namespace {

using testsupport::kBg;


// Covers text and mapping nodes, and then the ways in which address, port or node type can be
// wrong.
TEST(EndpointConfigTest, AddressRules) {
  struct Case {
    ConfigNode node;
    const char* err;  // nullptr: accepted
  };
  // The strings turn into text nodes. An IPv6 address needs brackets, since otherwise its own
  // colons cannot be told from the one before the port. A sign is no digit, so "-1" and "+1" are
  // syntax errors rather than range errors. Mapping keys are matched by case: "address" is known
  // and "Address" is not.
  const Case cases[] = {
      {"server.test:443", nullptr},
      {"[2001:db8::1]:8443", nullptr},
      {"server.test:00443", nullptr},
      {ConfigNode::Map({{"address", "server.test:65535"}}), nullptr},
      {"2001:db8::1:8443", "invalid address format: address 2001:db8::1:8443: too many colons in address"},
      {"server.test", "invalid address format: address server.test: missing port in address"},
      {":443", "host must not be empty"},
      {"server.test:", "port must not be empty"},
      {"server.test:0", "port must not be zero"},
      {"server.test:000", "port must not be zero"},
      {"server.test:70000", "invalid port number: parsing \"70000\": value out of range"},
      {"server.test:-1", "invalid port number: parsing \"-1\": invalid syntax"},
      {"server.test:+1", "invalid port number: parsing \"+1\": invalid syntax"},
      {ConfigNode(5), "endpoint config of type int is not supported"},
      {ConfigNode(), "endpoint config of type nil is not supported"},
      {ConfigNode::List({"a:1"}), "endpoint config of type list is not supported"},
      {ConfigNode::Map({{"Address", "server.test:443"}}),
       "error decoding YAML: field \"Address\" not found in type DialEndpointConfig"},
  };
  for (const auto& c : cases) {
    auto r = parseEndpointConfig(c.node);
    if (!c.err) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(EndpointConfigTest, AddressStaysAsWritten) {
  // Upper case and leading zeros must survive, although the port was parsed for the check. The
  // "$comment" key is accepted, unlike other unknown keys.
  auto r = parseEndpointConfig(ConfigNode::Map({{"address", "Server.Test:00443"}, {"$comment", "x"}}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Address, "Server.Test:00443");
  // An absent dialer stays an empty node, which the dialer parser then interprets.
  EXPECT_TRUE(r->Dialer.IsNull());
}

// A dialer parser that answers a direct dialer for the empty node, a
// tunneled one (first hop "proxy.test:1") for the text "proxy", and fails
// otherwise.  It records every dial.
struct FakeDialers {
  // Addresses in the order they were dialled, over all dialers made by this object.
  std::vector<std::string> dialed;
  // The parser and the dialers it makes keep a pointer to this object, so it must outlive them.
  ParseFunc<StreamDialerPtr> parse() {
    return [this](const base::Context&, const ConfigNode& n) -> base::Result<StreamDialerPtr> {
      // Left as constructed, this is the direct dialer; only the "proxy" branch changes it.
      auto d = std::make_shared<StreamDialer>();
      if (n.IsString() && n.AsString() == "proxy") {
        d->ConnType = ConnType::kTunneled;
        d->FirstHop = "proxy.test:1";
      } else if (!n.IsNull()) {
        return base::NewError("bad dialer");
      }
      // Records first and then fails, so the tests see the address without needing a connection.
      d->Dial = [this](const base::Context&, std::string_view a) -> base::Result<base::StreamConnPtr> {
        dialed.emplace_back(a);
        return base::NewError("refused");
      };
      return StreamDialerPtr(d);
    };
  }
};

TEST(DirectDialerEndpointTest, DirectEndpointHasItsAddressAsFirstHop) {
  FakeDialers dialers;
  auto ep = parseDirectDialerEndpoint<base::StreamConnPtr>(kBg, "server.test:443", dialers.parse());
  ASSERT_TRUE(ep.ok()) << ep.error().Text();
  EXPECT_EQ((*ep)->ConnType, ConnType::kDirect);
  // With a direct dialer the first machine reached is the server itself, so its address is the
  // first hop.
  EXPECT_EQ((*ep)->FirstHop, "server.test:443");
  EXPECT_TRUE(dialers.dialed.empty());  // nothing dialled while parsing

  auto c = (*ep)->Connect(kBg);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "refused");  // the dialer's error, unchanged
  (void)(*ep)->Connect(kBg);
  // Two entries for two Connect calls: the endpoint dials anew instead of remembering the first
  // result.
  EXPECT_EQ(dialers.dialed, (std::vector<std::string>{"server.test:443", "server.test:443"}));
}

TEST(DirectDialerEndpointTest, TunneledDialerKeepsItsFirstHop) {
  FakeDialers dialers;
  auto ep = parseDirectDialerEndpoint<base::StreamConnPtr>(
      kBg, ConfigNode::Map({{"address", "server.test:443"}, {"dialer", "proxy"}}), dialers.parse());
  ASSERT_TRUE(ep.ok()) << ep.error().Text();
  EXPECT_EQ((*ep)->ConnType, ConnType::kTunneled);
  // Traffic first reaches the proxy, so the dialer's own first hop is passed up. The dialer is
  // still asked for the server's address, as the record below shows.
  EXPECT_EQ((*ep)->FirstHop, "proxy.test:1");
  (void)(*ep)->Connect(kBg);
  EXPECT_EQ(dialers.dialed, std::vector<std::string>{"server.test:443"});
}

TEST(DirectDialerEndpointTest, Errors) {
  FakeDialers dialers;
  // The empty node is caught before parseEndpointConfig, which would otherwise report it as an
  // unsupported type nil.
  auto nil = parseDirectDialerEndpoint<base::StreamConnPtr>(kBg, ConfigNode(), dialers.parse());
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.error().Text(), "endpoint config cannot be nil");

  // An empty mapping does decode, but leaves the address empty, so the failure comes from
  // splitting host and port.
  auto empty = parseDirectDialerEndpoint<base::StreamConnPtr>(kBg, ConfigNode::Map({}), dialers.parse());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "invalid address format: missing port in address");

  // The address is valid here, so parsing gets as far as the dialer node, which the fake refuses.
  auto badDialer = parseDirectDialerEndpoint<base::StreamConnPtr>(
      kBg, ConfigNode::Map({{"address", "s:1"}, {"dialer", 7}}), dialers.parse());
  ASSERT_FALSE(badDialer.ok());
  EXPECT_EQ(badDialer.error().Text(), "failed to create sub-dialer: bad dialer");
  // The wrapped error keeps the original one reachable, not just its text.
  EXPECT_EQ(badDialer.error().Cause().Text(), "bad dialer");
}

TEST(TCPUDPTest, BuildsFromBothParsersAndWrapsTheirErrors) {
  FakeDialers dialers;
  // Accepts only the empty node, so a successful pair proves that an absent "udp" arrives as one.
  auto listeners = [](const base::Context&, const ConfigNode& n) -> base::Result<PacketListenerPtr> {
    if (!n.IsNull()) return base::NewError("parser not specified");
    return PacketListenerPtr(std::make_shared<PacketListener>());
  };
  // Only "tcp" is given: the stream side comes from the fake proxy dialer, the packet side from
  // the empty node.
  auto pair = parseTCPUDPTransportPair(kBg, ConfigNode::Map({{"tcp", "proxy"}}), dialers.parse(), listeners);
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  EXPECT_EQ((*pair)->StreamDialer->ConnType, ConnType::kTunneled);
  EXPECT_EQ((*pair)->PacketListener->ConnType, ConnType::kDirect);

  struct Case {
    ConfigNode node;
    const char* err;
  } cases[] = {
      {ConfigNode::Map({{"tcp", 1}}), "failed to parse StreamDialer: bad dialer"},
      {ConfigNode::Map({{"udp", "ss://x"}}), "failed to parse PacketListener: parser not specified"},
      {ConfigNode::Map({{"quic", 1}}),
       "invalid config format: error decoding YAML: field \"quic\" not found in type TCPUDPConfig"},
  };
  // The first two mappings fail in one parser each, and the prefix tells which. The unknown key
  // "quic" fails while the mapping is decoded, before either parser runs.
  for (const auto& c : cases) {
    auto r = parseTCPUDPTransportPair(kBg, c.node, dialers.parse(), listeners);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace config
