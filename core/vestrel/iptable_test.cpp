/*
 * Checks which inner dialer the prefix-table dialers pick and what they report when there is none.
 * The first two tests use recording dialers that note the request and then fail, so no network is
 * needed. The last one sends a real datagram over loopback to cover the path through a packet
 * listener.
 */
#include "core/vestrel/iptable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/sysnet.h"
#include "tests/support/text.h"

namespace vestrel {
namespace {

using testsupport::kBg;


// A stream dialer that records what it was asked to dial under its name.
struct Recorder {
  // One log serves all dialers made by a recorder, so it also shows the order of the calls.
  std::vector<std::string> log;
  config::StreamDialerPtr stream(const std::string& name) {
    auto d = std::make_shared<config::StreamDialer>();
    // The lambda keeps a pointer to the recorder, which must therefore outlive the dialers it
    // hands out.
    d->Dial = [this, name](const base::Context&, std::string_view a) -> base::Result<base::StreamConnPtr> {
      log.push_back(name + " " + std::string(a));
      // Failing on purpose avoids having to supply a connection; the tests look only at the log.
      return base::NewError("recorded");
    };
    return d;
  }
  config::PacketDialerPtr packet(const std::string& name) {
    auto d = std::make_shared<config::PacketDialer>();
    d->Dial = [this, name](const base::Context&, std::string_view a) -> base::Result<base::PacketConnPtr> {
      log.push_back(name + " " + std::string(a));
      return base::NewError("recorded");
    };
    return d;
  }
};

TEST(IPTableDialerTest, PicksByPrefixElseDefault) {
  Recorder rec;
  auto table = NewIPTable<config::StreamDialerPtr>();
  ASSERT_TRUE(table->AddPrefix(*base::Prefix::Parse("10.0.0.0/8"), rec.stream("wide")).ok());
  ASSERT_TRUE(table->AddPrefix(*base::Prefix::Parse("10.1.0.0/16"), rec.stream("narrow")).ok());
  ASSERT_TRUE(table->AddPrefix(*base::Prefix::Parse("fd00::/8"), rec.stream("v6")).ok());
  IPTableStreamDialer d(table, rec.stream("default"));

  for (const char* a : {"10.1.2.3:22", "10.9.9.9:22", "[fd00::1]:53", "10.1.2.3", "example.test:443",
                        "192.0.2.1:80", "[::ffff:10.1.2.3]:22"}) {
    (void)d.DialStream(kBg, a);
  }
  EXPECT_EQ(rec.log, (std::vector<std::string>{"narrow 10.1.2.3:22", "wide 10.9.9.9:22", "v6 [fd00::1]:53",
                                                "narrow 10.1.2.3",  // no port: the whole text is looked up
                                                "default example.test:443", "default 192.0.2.1:80",
                                                "narrow [::ffff:10.1.2.3]:22"}));

  rec.log.clear();
  // The default can be replaced on a live dialer, and the next dial uses the new one.
  d.SetDefault(rec.stream("other"));
  (void)d.DialStream(kBg, "example.test:443");
  EXPECT_EQ(rec.log, std::vector<std::string>{"other example.test:443"});
}

TEST(IPTableDialerTest, NoDialerAvailable) {
  Recorder rec;
  IPTableStreamDialer s(NewIPTable<config::StreamDialerPtr>(), nullptr);
  auto r1 = s.DialStream(kBg, "192.0.2.1:80");
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().Text(), "no dialer available for address 192.0.2.1:80");

  // Without a table too.
  IPTablePacketDialer p(nullptr, nullptr);
  // A null table is treated as having no entries, so the null default decides and the dial fails.
  auto r2 = p.DialPacket(kBg, "example.test:53");
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().Text(), "no dialer available for address example.test:53");
  p.SetDefault(rec.packet("default"));
  (void)p.DialPacket(kBg, "example.test:53");
  EXPECT_EQ(rec.log, std::vector<std::string>{"default example.test:53"});

  IPTablePacketListenerDialer l(NewIPTable<config::PacketListenerPtr>(), nullptr);
  auto r3 = l.DialPacket(kBg, "192.0.2.1:53");
  ASSERT_FALSE(r3.ok());
  // This form leaves the address out of its message, unlike the two above.
  EXPECT_EQ(r3.error().Text(), "no dialer available");
}

class LoopbackListener : public config::PacketSocketListener {
 public:
  base::Result<base::PacketSocketPtr> ListenPacket(const base::Context&) const override {
    // Port 0 lets the system pick a free port, so runs do not collide.
    return base::ListenUDP("127.0.0.1:0");
  }
};

TEST(IPTableDialerTest, PacketListenerFormBindsTheAddress) {
  auto server = base::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(server.ok());
  // The real port is known only after binding, so the address is read back from the socket.
  std::string addr = (*server)->LocalAddr().address;
  auto listener = std::make_shared<config::PacketListener>(config::ConnectionProviderInfo{},
                                                           std::make_shared<LoopbackListener>());
  auto table = NewIPTable<config::PacketListenerPtr>();
  ASSERT_TRUE(table->AddPrefix(*base::Prefix::Parse("127.0.0.0/8"), listener).ok());
  IPTablePacketListenerDialer d(table, nullptr);
  auto conn = d.DialPacket(kBg, addr);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  const std::string msg = "hi";
  ASSERT_TRUE((*conn)->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}).err.ok());
  uint8_t buf[16];
  (*server)->SetReadDeadline(base::Now() + base::seconds(5));
  // The read deadline set just before makes a lost datagram fail the test instead of hanging it.
  auto r = (*server)->ReadFrom(buf);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "hi");
  (*conn)->Close();
  (*server)->Close();
}

}  // namespace
}  // namespace vestrel
