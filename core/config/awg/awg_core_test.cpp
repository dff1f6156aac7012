#include "core/config/awg/awg_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/config/awg/awg_registry.h"
#include "core/config/awg/awg_uapi.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/epoch.h"
#include "core/configyaml/json.h"

namespace config {
namespace {

using namespace std::chrono_literals;

// 44 characters, the base64 length of a 32-byte key. The public key below has the same size but is
// written as 64 hex digits, so parse() covers both spellings.
const std::string kPriv = std::string(43, 'A') + "=";
const std::string kPubHex = std::string(62, '1') + "ab";

// The extra text is pasted right after the peers array, still inside the top-level object. It
// therefore has to be empty or begin with a comma, as in ,"mtu":1400.
awgConfig parse(const std::string& extra, const std::string& endpoint = "198.51.100.7:51820") {
  auto n = configyaml::ParseJSON(R"({"privateKey":")" + kPriv + R"(","address":["10.8.0.2/24"],"peers":[{"publicKey":")" +
                                 kPubHex + R"(","endpoint":")" + endpoint + R"("}])" + extra + "}");
  auto c = parseAWGConfig(*n);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return *c;
}

// Hands the policy the raw format and the arguments separately, as the device's logger does,
// because the policy chooses its rule by the unfilled format. The arguments are passed on as named
// variables that live until the call returns; format_args only refers to them.
template <typename... A>
std::pair<std::string, bool> verbose(awgLogPolicy& p, fmt::format_string<A...> f, A&&... a) {
  fmt::string_view sv = f;
  return p.verbose(std::string_view(sv.data(), sv.size()), fmt::make_format_args(a...));
}

// The policy carries its counters from line to line, so the order of these calls is part of the
// test: moving one changes what the later ones expect.
TEST(AWGLogPolicy, StandaloneAndLeg) {
  LogTime t0{};
  LogTime now = t0;
  awgLogPolicy core("", [&] { return now; });
  EXPECT_TRUE(verbose(core, "peer(x) - Sending handshake initiation").second);
  EXPECT_FALSE(verbose(core, "peer(x) - Sending handshake initiation").second);
  // No retry came before this response, so it passes only because it is the first completed
  // handshake of a standalone policy. The identical line after it finds the completed mark set and
  // is dropped.
  auto r = verbose(core, "peer(x) - Received handshake response");
  EXPECT_EQ(r, (std::pair<std::string, bool>{"peer(x) - Received handshake response (handshake completed)", true}));
  EXPECT_FALSE(verbose(core, "peer(x) - Received handshake response").second);
  // Retries at 0, 5, 10 and 31 s: the first and the fourth pass.
  const char* retry = "peer(x) - Handshake did not complete after 5 seconds, retrying (try 2)";
  // With the clock at 1000, 1005, 1010 and 1031 s, the first retry passes because it is number
  // one, the next two are held back, and the last passes because 31 s is at least 30 s after the
  // last line let through.
  std::vector<bool> passed;
  for (int s : {0, 5, 10, 31}) {
    now = t0 + std::chrono::seconds(1000 + s);
    passed.push_back(verbose(core, "peer(x) - Handshake did not complete after 5 seconds, retrying (try 2)").second);
  }
  EXPECT_EQ(passed, (std::vector<bool>{true, false, false, true}));
  // Only 1 s after the last line let through, so this fifth retry is held back. It still counts,
  // which is why the next response speaks of 5 retries.
  now += 1s;
  EXPECT_EQ(verbose(core, "peer(x) - Handshake did not complete after 5 seconds, retrying (try 2)").first, "");
  (void)retry;
  // A response after retries passes even though a handshake completed before. It also sets the
  // retry counter back to zero, so the line about giving up reports 0 retries.
  auto done = verbose(core, "peer(x) - Received handshake response");
  EXPECT_EQ(done.first, "peer(x) - Received handshake response (handshake completed after 5 retries)");
  auto give = verbose(core, "peer(x) - Handshake did not complete after 18 attempts, giving up");
  EXPECT_EQ(give.first, "peer(x) - Handshake did not complete after 18 attempts, giving up (after 0 retries)");
  // This format is not among those worth logging, so it is dropped before any counter or gate sees
  // it.
  EXPECT_FALSE(verbose(core, "peer(x) - Receiving keepalive packet").second);

  // A leg keeps its ordinary handshakes and the bind update to itself. Once a retry has been seen
  // the response passes again, with the singular "1 retry".
  awgLogPolicy leg("awg-1", [&] { return now; });
  EXPECT_FALSE(verbose(leg, "peer(x) - Sending handshake initiation").second);
  EXPECT_FALSE(verbose(leg, "peer(x) - Received handshake response").second);
  EXPECT_FALSE(verbose(leg, "UDP bind has been updated").second);
  verbose(leg, "peer(x) - Handshake did not complete after 5 seconds, retrying (try 2)");
  EXPECT_EQ(verbose(leg, "peer(x) - Received handshake response").first,
            "peer(x) - Received handshake response (handshake completed after 1 retry)");
  // Other worthy lines pass the gate once per 10 s.
  EXPECT_TRUE(verbose(leg, "Invalid MAC1 on handshake initiation from {}", "1.2.3.4:5").second);
  EXPECT_FALSE(verbose(leg, "Invalid MAC1 on handshake initiation from {}", "1.2.3.4:5").second);
}

TEST(AWGDeviceBuild, SmallServices) {
  // The first interval stands before any public_key line and so stays in the main text. The second
  // belongs to peer K and moves to a text of its own, which names the peer again and marks the
  // change as update only.
  auto [main, keep] = awgSplitKeepalive("private_key=aa\npersistent_keepalive_interval=1\npublic_key=K\n"
                                        "persistent_keepalive_interval=25\n");
  EXPECT_EQ(main, "private_key=aa\npersistent_keepalive_interval=1\npublic_key=K\n");
  EXPECT_EQ(keep, "public_key=K\nupdate_only=true\npersistent_keepalive_interval=25\n");

  // The expected seconds are twice the upper rekey bound plus one, kept within 11 to 30. So 3
  // gives 7 and is raised to 11, 10 gives 21, "8-12" gives 2*12+1 = 25, and 40 is cut to 30. Zero
  // and "x" count as the default of 5, which gives 11.
  const std::vector<std::pair<std::string, int>> settle = {
      {"", 11}, {R"(,"rekeyTimeout":0)", 11}, {R"(,"rekeyTimeout":3)", 11}, {R"(,"rekeyTimeout":10)", 21},
      {R"(,"rekeyTimeout":"8-12")", 25}, {R"(,"rekeyTimeout":40)", 30}, {R"(,"rekeyTimeout":"x")", 11}};
  for (const auto& [extra, want] : settle) {
    awgConfig c = parse(extra);
    EXPECT_EQ(awgRebuildSettleFor(&c).count(), want) << extra;
  }
  EXPECT_EQ(awgRebuildSettleFor(nullptr).count(), 11);

  awgConfig c = parse("");
  // This configuration names no particular address inside the tunnel and no DNS server, so the
  // target falls through to the first default resolver.
  EXPECT_EQ(awgKickTarget(c)->String(), "1.1.1.1");
  // The catch-all entry has an unspecified address and is skipped. The second is trimmed first,
  // and its network address is taken as the target.
  c.Peers[0].AllowedIPs = {"0.0.0.0/0", " 10.8.0.0/24"};
  EXPECT_EQ(awgKickTarget(c)->String(), "10.8.0.0");
  c.Peers[0].AllowedIPs = {"::/0", "10.8.0.1"};
  EXPECT_EQ(awgKickTarget(c)->String(), "10.8.0.1");
  auto v4 = *base::IPAddr::Parse("10.8.0.2"), v6 = *base::IPAddr::Parse("fd00::2");
  // The local address has to be of the target's family. When there is none, as in the next check,
  // the first local address is used instead of failing.
  EXPECT_EQ(awgKickLocal({v4, v6}, *base::IPAddr::Parse("fd00::1")), v6);
  EXPECT_EQ(awgKickLocal({v4}, *base::IPAddr::Parse("fd00::1")), v4);

  // Neither entry is a plain IP address: one has a prefix length, the other is a name. The size of
  // 2 is that of the default list; had one entry been accepted it would be 1.
  c.DNS = {"10.0.0.53/32", "dns.test"};
  EXPECT_EQ(awgDNSServers(c).size(), 2u);
  c.DNS = {" 10.8.0.1 "};
  EXPECT_EQ(awgDNSServers(c)[0].String(), "10.8.0.1");

  // Splitting at ": " gives four parts, of which the last two are kept. The peer's name and the
  // "write udp" layer fall away.
  EXPECT_EQ(awgUplinkReason("peer(x) - Failed to send data packets: write udp: sendmmsg: network is unreachable"),
            "sendmmsg: network is unreachable");
  awgUplinkNote note;
  // The argument is taken by value so that it is a named variable, which the format arguments can
  // refer to for the whole call.
  auto saw = [&](std::string_view f, std::string arg) { note.saw(f, fmt::make_format_args(arg)); };
  saw("{} - Failed to send data packets: i/o timeout", "peer(x)");
  // A time-out is a failed send as well, but it does not say that the local network is
  // unreachable, so the note stays empty.
  EXPECT_FALSE(note.localSince(std::chrono::system_clock::now() - 10s).second);
  saw("{} - Failed to send handshake initiation: sendmmsg: network is unreachable", "peer(x)");
  auto [why, ok] = note.localSince(std::chrono::system_clock::now() - 10s);
  EXPECT_TRUE(ok);
  EXPECT_EQ(why, "sendmmsg: network is unreachable");
}

TEST(AWGDeviceBuild, EndpointResolution) {
  auto saved = awgResolveHost;
  std::map<std::string, std::string> answers = {{"v6.test", "2001:db8::7"}, {"v4.test", "203.0.113.9"}};
  awgResolveHost = [&](std::string_view h) {
    auto it = answers.find(std::string(h));
    return it == answers.end() ? std::string() : it->second;
  };
  // An empty result without an error means that there is nothing to replace: the endpoint is an IP
  // literal already.
  EXPECT_EQ(*awgResolveEndpoint("198.51.100.1:51820", ""), "");
  EXPECT_EQ(*awgResolveEndpoint("v6.test:51820", ""), "[2001:db8::7]:51820");
  EXPECT_EQ(*awgResolveEndpoint("gone.test:51820", "203.0.113.1:9"), "203.0.113.1:51820");
  // Here the last-known endpoint is a name too and gives no usable address, so the error is all
  // that is left.
  auto e = awgResolveEndpoint("gone.test:51820", "other.test:9");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Text(),
            "awg: cannot resolve peer endpoint \"gone.test:51820\" (the AmneziaWG bind accepts only IP literals)");
  // Of these three only the first is stored. The second has a literal where a name belongs, and
  // the third gives a name where an address belongs.
  awgRememberResolved("v4.test", "203.0.113.9:51820");
  awgRememberResolved("198.51.100.1", "203.0.113.9:51820");
  awgRememberResolved("name.test", "other.test:1");
  // The memory is looked up by host alone. Port 1 in the question is ignored, and the stored
  // endpoint comes back with its own port.
  EXPECT_EQ(awgLastResolvedFor("v4.test:1"), "203.0.113.9:51820");
  EXPECT_EQ(awgLastResolvedFor("203.0.113.9:51820"), "");
  EXPECT_EQ(awgLastResolvedFor("name.test:1"), "");
  awgResolveHost = saved;
}

TEST(AWGCore, SummaryBlockAndReuseKey) {
  struct Case {
    std::string extra, version, features;
  };
  // The newest feature in use decides the version. A present s1 counts as padding even at 0,
  // whereas jc has to be above 0 to count as junk. A blank i2 is not a signature packet, and
  // rekeyTimeout raises the version to 3.0 without adding to the feature list.
  const std::vector<Case> cases = {
      {"", "plain WireGuard", "no obfuscation"},
      {R"(,"randomTrailers":true)", "3.1", "random trailers"},
      {R"(,"s1":0)", "1.5", "padding"},
      {R"(,"jc":0)", "plain WireGuard", "no obfuscation"},
      {R"(,"jc":3,"jmin":1,"jmax":2,"h1":5)", "1.5", "junk, custom headers"},
      {R"(,"i1":"<r 2>","i2":" ")", "2.0", "1 signature pkts"},
      {R"(,"rekeyTimeout":3)", "3.0", "no obfuscation"},
  };
  for (const auto& c : cases) {
    auto s = awgSummarize(parse(c.extra));
    EXPECT_EQ(s.Version, c.version) << c.extra;
    EXPECT_EQ(s.features(), c.features) << c.extra;
  }
  auto s = awgSummarize(parse(""));
  // The configuration sets no mtu, so the 1280 in this text is the default the parser filled in.
  EXPECT_EQ(awgRouteSelectionBlock("198.51.100.7:51820", "vpn.test", s),
            "━━━━━ VPN route selection ━━━━━\n✓ Connected via: AmneziaWG plain WireGuard → 198.51.100.7:51820  "
            "(resolved from vpn.test)  [peer]  (no obfuscation, mtu 1280)\n  reason: single configured route (no "
            "alternatives offered — this core dials exactly one peer)\n━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n");

  awgConfig base = parse("");
  // The key is made from the configuration and its UAPI text with no resolved endpoint, so the
  // comparisons below depend on no name lookup.
  auto key = [](const awgConfig& c) { return awgReuseKey(c, *awgIPC(c, "")); };
  std::string k0 = key(base);
  EXPECT_EQ(k0, key(parse("")));
  EXPECT_EQ(k0.find(std::string(64, '0')), std::string::npos) << "the private key must not be part of the key";
  // A change to any of these has to give another key, or a device with the old settings would be
  // shared. The key is stricter than the summary: "jc":0 is still summarized as plain WireGuard,
  // yet its key differs.
  for (const std::string& extra : {std::string(R"(,"mtu":1400)"), std::string(R"(,"dns":["10.8.0.1"])"),
                                   std::string(R"(,"jc":0)"), std::string(R"(,"uapi":{"k":1})")}) {
    EXPECT_NE(key(parse(extra)), k0) << extra;
  }
}

TEST(AWGDial, FamiliesAndNameCache) {
  auto v4 = *base::IPAddr::Parse("10.8.0.2"), v6 = *base::IPAddr::Parse("fd00::2");
  // The middle answer is no address and has to be skipped. An answer is chosen by the families of
  // the local addresses, so an IPv4 local passes over the first answer and takes the third;
  // without locals the first valid one is taken.
  std::vector<std::string> answers = {"2001:db8::1", "bogus", "203.0.113.5"};
  EXPECT_EQ(awgPickFamily(answers, {v4})->String(), "203.0.113.5");
  EXPECT_EQ(awgPickFamily(answers, {v6})->String(), "2001:db8::1");
  EXPECT_FALSE(awgPickFamily({"203.0.113.5"}, {v6}));
  EXPECT_EQ(awgPickFamily(answers, {})->String(), "2001:db8::1");
  // A name target needs both a host that is not an IP literal and a port, so "nohost" does not
  // qualify.
  EXPECT_TRUE(awgIsNameTarget("host.test:80"));
  EXPECT_FALSE(awgIsNameTarget("10.0.0.1:80"));
  EXPECT_FALSE(awgIsNameTarget("nohost"));

  auto saved = awgNameCacheNow;
  auto t = std::chrono::steady_clock::now();
  // The cache's clock is replaced by t, so five minutes pass at once. The entry is still valid at
  // exactly 300 s and gone at 301 s. The hook refers to a local variable and is put back below.
  awgNameCacheNow = [&] { return t; };
  awgNameCachePut("cache.test", v4);
  t += 300s;
  EXPECT_TRUE(awgNameCacheGet("cache.test"));
  t += 1s;
  EXPECT_FALSE(awgNameCacheGet("cache.test"));
  awgNameCachePut("cache.test", v4);
  awgNameCacheDrop("cache.test");
  EXPECT_FALSE(awgNameCacheGet("cache.test"));
  awgNameCacheNow = saved;

  // A caller with only 500 ms left does not count as waiting for the answer, while one without a
  // deadline does.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
  EXPECT_FALSE(awgDoHAskerWaiting(ctx));
  cancel();
  EXPECT_TRUE(awgDoHAskerWaiting(base::Context::Background()));
  EXPECT_TRUE(awgLookupTimedOut(base::ErrTimeout()));
  EXPECT_FALSE(awgLookupTimedOut(base::NewError("no such host")));
}

// A rebuild swaps the device; a dial still on the old one fails as that
// device closes.  Its error neither logs nor takes the slot, so the first
// dial error through the new device is logged.
TEST(AWGDial, DialErrorOfARetiredDeviceTakesNoLogSlot) {
  const auto local = *base::IPAddr::Parse("10.8.0.2");
  // Both networks have the same address and exist at the same time, so only the identity of the
  // network passed along with an error tells the two dials apart.
  auto oldNet = awg::Net::CreateNetTUNTuned({local}, {}, 1280, {});
  auto newNet = awg::Net::CreateNetTUNTuned({local}, {}, 1280, {});
  ASSERT_TRUE(oldNet.ok() && newNet.ok());
  auto t = std::make_shared<awgTransport>();
  t->tnet = *newNet;  // as a rebuild leaves it
  (void)drainRouteLog();
  t->noteDialError(base::NewError("late failure on the retired device"), oldNet->get());
  // Zero means that no dial error has been logged yet. Were the slot taken here, the error of the
  // new device that follows could be held back.
  EXPECT_EQ(t->lastErrLog.load(), 0) << "the retired device's dial took the new device's slot";
  t->noteDialError(base::NewError("first failure on the new device"), newNet->get());
  EXPECT_NE(t->lastErrLog.load(), 0);
  const std::string log = drainRouteLog();
  EXPECT_EQ(log.find("late failure on the retired device"), std::string::npos) << log;
  EXPECT_NE(log.find("[awg] dial failed: first failure on the new device"), std::string::npos) << log;
  (*oldNet)->Close();
  (*newNet)->Close();
}

// A rebuild whose device turns out not to be needed (the connection moved
// on or the session closed while it was building) closes that device on a
// task of the transport's; the transport's end waits for it.  The device's
// close takes a while here, so it is still closing when the rebuild returns.
TEST(AWGRebuild, TheTransportsEndWaitsForTheDeviceItBuiltInVain) {
  struct Case {
    const char* name;
    void (*duringBuild)();
  };
  const Case cases[] = {
      {"the connection changed during the build", [] { (void)nextConnEpoch(); }},
      {"the session closed during the build", [] { closeAbandonedBox(); }},
  };
  const auto savedBuild = awgBuildDevice;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    awgBuildDevice = [&](const awgConfig&, int64_t, std::string_view) -> base::Result<awgBuild> {
      c.duringBuild();
      awgBuild b;
      b.closer = std::make_shared<awgCloser>(nullptr);
      // The release function replaces the real close, as there is no device behind this closer. It
      // shares ownership of the flag, so the flag is still valid however late the close runs.
      b.closer->release = [closed] {
        std::this_thread::sleep_for(300ms);
        closed->store(true);
      };
      return b;
    };
    auto t = std::make_shared<awgTransport>();
    t->rebuildCfg = *configyaml::ParseJSON(R"({"privateKey":")" + kPriv +
                                           R"(","address":["10.8.0.2/24"],"peers":[{"publicKey":")" + kPubHex +
                                           R"(","endpoint":"198.51.100.7:51820"}]})");
    // The previous round ended with closeAbandonedBox(), so an instance has to be retained again
    // before the next rebuild.
    retainAndCloseStale(std::make_shared<awgInstance>(std::make_shared<awgCloser>(nullptr)));
    EXPECT_FALSE(t->rebuild("", currentConnEpoch()));
    // The close was handed to a task and did not run within the rebuild. Without this check, a
    // rebuild that closes the device itself would pass the test as well.
    EXPECT_EQ(t->retiring.Started("awg-retire"), 1u);
    // Drops the test's reference to the transport. If its end did not wait for the task, the 300
    // ms sleep would still be running and the flag would be false.
    t.reset();
    EXPECT_TRUE(closed->load()) << "the device built in vain is still closing after the transport is gone";
    closeAbandonedBox();
  }
  awgBuildDevice = savedBuild;
}

TEST(AWGRegistry, ShareReplaceAndFail) {
  int builds = 0, closes = 0;
  // Counts the builds and closes of the registry. The release function takes the place of a real
  // close, since these builds contain no device.
  auto build = [&]() -> base::Result<awgBuild> {
    builds++;
    awgBuild b;
    b.closer = std::make_shared<awgCloser>(nullptr);
    b.closer->release = [&] { closes++; };
    return b;
  };
  const std::string key = awgKeyDigest(std::string(64, '1'));
  EXPECT_NE(key, std::string(64, '1'));
  // The first claim builds the device; the second has the same key and configuration and joins it.
  // Only the first is fresh and has to start the handshake, hence one build and one kick for two
  // claims.
  auto a = awgKeyClaimAs(false, key, "cfg-1", build);
  auto b = awgKeyClaimAs(false, key, "cfg-1", build);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE((*a)->fresh);
  EXPECT_FALSE((*b)->fresh);
  EXPECT_EQ(builds, 1);
  EXPECT_TRUE((*a)->needKick());
  EXPECT_FALSE((*b)->needKick());
  // Another configuration for the key replaces the device.
  auto c = awgKeyClaimAs(false, key, "cfg-2", build);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(builds, 2);
  // The old device is closed as soon as it is replaced, although two claims still hold it. Those
  // holders learn of it through alive(), with the reason.
  EXPECT_EQ(closes, 1);
  EXPECT_EQ((*a)->alive(), (std::pair<bool, std::string>{false, "replaced"}));
  (*a)->release();
  (*b)->release();
  // Both holders of the replaced device have let go, and the count is still 1: their releases
  // neither close the old device again nor touch the new one.
  EXPECT_EQ(closes, 1);
  // The last release closes (in the background for a leg's device).
  (*c)->release();
  // Gives the background close up to 100 times 10 ms, about one second, and stops waiting as soon
  // as it is counted.
  for (int i = 0; i < 100 && closes < 2; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(closes, 2);
  // A failing build reaches its own claimer only; the next claim builds again.
  auto bad = awgKeyClaimAs(true, key, "cfg-3", [] { return base::Result<awgBuild>(base::NewError("boom")); });
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "boom");
  // A build that reports success but carries nothing is turned into an error, so a claimer does
  // not end up with an empty device.
  auto none = awgKeyClaimAs(true, key, "cfg-3", [] { return base::Result<awgBuild>(awgBuild{}); });
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "awg: the device build returned nothing");
  // The stage given with the error decides. A failed handshake means that the leg is down, a
  // failed dial to a target does not, and "closed" marks an end the leg brought about itself.
  EXPECT_TRUE(xrayAWGLegDown(base::Error(std::make_shared<xrayAWGLegError>("t", "handshake", "no handshake", base::Error()))));
  EXPECT_FALSE(xrayAWGLegDown(base::Error(std::make_shared<xrayAWGLegError>("t", "dial", "no target", base::Error()))));
  EXPECT_TRUE(awgLegOwnAbort(base::Error(std::make_shared<xrayAWGLegError>("t", "closed", "closed", base::Error()))));
}

}  // namespace
}  // namespace config

namespace config {
namespace {

TEST(AWGLazyDeadline, AppliesOnlyWhatTightensOrFired) {
  std::vector<base::Deadline> applied;
  // Stands in for the socket: it records each deadline that would reach it and reports success.
  // The length of the list therefore shows how many socket calls were made.
  awgLazyDeadline::Apply apply = [&](base::Deadline d) {
    applied.push_back(d);
    return base::Error();
  };
  awgLazyDeadline lazy;
  const auto now = base::Clock::now();
  EXPECT_FALSE(lazy.set(now + 1s, apply));
  EXPECT_FALSE(lazy.set(now + 30s, apply));  // later: remembered only
  EXPECT_FALSE(lazy.set(now + 40s, apply));
  // Three deadlines were set but only the first was applied. Those at 30 and 40 s lie after the
  // armed one, which will fire first and give the chance to move on.
  EXPECT_EQ(applied, std::vector<base::Deadline>{now + 1s});
  EXPECT_FALSE(lazy.set(now + 500ms, apply));  // earlier than the armed one
  EXPECT_EQ(applied.back(), base::Deadline(now + 500ms));
  EXPECT_FALSE(lazy.set(now + 40s, apply));
  // The armed one fired before the wanted one: moved on, resume.
  EXPECT_TRUE(lazy.rearm(apply));
  // A true result from rearm() means that the wait goes on. The deadline applied is the last one
  // wanted, 40 s, not the 500 ms that was armed.
  EXPECT_EQ(applied.back(), base::Deadline(now + 40s));
  // Cleared: nothing applied now; the next fire clears the socket's.
  size_t before = applied.size();
  EXPECT_FALSE(lazy.set(std::nullopt, apply));
  EXPECT_EQ(applied.size(), before);
  EXPECT_TRUE(lazy.rearm(apply));
  // A default Deadline holds no time, so the socket is now left without one.
  EXPECT_EQ(applied.back(), base::Deadline());
  // A wanted deadline that has passed makes the time-out real.
  awgLazyDeadline past;
  EXPECT_FALSE(past.set(base::Clock::now() - 1ms, apply));
  // The wanted time itself has passed, so there is nothing to move on to, and false lets the
  // time-out reach the caller.
  EXPECT_FALSE(past.rearm(apply));
}

// Deadlines of a UDP connection in the device's network are applied
// lazily: pushing one later costs the socket nothing, and a socket deadline
// that fires before the wanted one moves on to it.
TEST(AWGPacketConn, LazyDeadlines) {
  // This network has no device attached, so no packet arrives. A read can end only through its
  // deadline or through the close of the connection.
  auto net = awg::Net::CreateNetTUNTuned({*base::IPAddr::Parse("10.9.0.2")}, {}, 1420, {});
  ASSERT_TRUE(net.ok());
  auto open = [&] {
    auto c = newAWGPacketConn(**net, {*base::IPAddr::Parse("10.9.0.2")});
    EXPECT_TRUE(c.ok());
    return *c;
  };
  std::vector<uint8_t> buf(64);
  auto elapsedOf = [&](const base::PacketSocketPtr& c, base::ReadFromResult& r) {
    auto t0 = base::Clock::now();
    r = c->ReadFrom(buf);
    return base::Clock::now() - t0;
  };
  {
    // Pushed later before it fires: a time-out only once the later one passed.
    auto c = open();
    auto t0 = base::Clock::now();
    c->SetReadDeadline(t0 + 150ms);
    c->SetReadDeadline(t0 + 600ms);
    base::ReadFromResult r;
    auto took = elapsedOf(c, r);
    EXPECT_TRUE(base::IsTimeout(r.err)) << r.err.Text();
    // The lower bound leaves 50 ms of slack below 600 ms but lies far above 150 ms, so a read
    // ended by the first deadline would fail here.
    EXPECT_GE(took, 550ms);
    c->Close();
  }
  {
    // An earlier deadline is applied at once.
    auto c = open();
    c->SetReadDeadline(base::Clock::now() + 20s);
    c->SetReadDeadline(base::Clock::now() + 100ms);
    base::ReadFromResult r;
    auto took = elapsedOf(c, r);
    EXPECT_TRUE(base::IsTimeout(r.err)) << r.err.Text();
    // The bound lies well between 100 ms and 20 s: a slow machine still passes, while a read that
    // kept the old deadline does not.
    EXPECT_LT(took, 10s);
  }
  {
    // Cleared while armed: the armed one fires once, the read goes on
    // without a deadline (here until the connection closes).
    auto c = open();
    c->SetReadDeadline(base::Clock::now() + 100ms);
    c->SetReadDeadline(std::nullopt);
    // With the deadline cleared nothing else would end the read, so another thread closes the
    // connection after 600 ms.
    std::thread closer([c] {
      std::this_thread::sleep_for(600ms);
      c->Close();
    });
    base::ReadFromResult r;
    auto took = elapsedOf(c, r);
    closer.join();
    EXPECT_TRUE(r.err);
    // The read has to end with the error of the close. A time-out here would mean that the cleared
    // 100 ms deadline had reached the caller.
    EXPECT_FALSE(base::IsTimeout(r.err)) << r.err.Text();
    EXPECT_GE(took, 550ms);
    EXPECT_FALSE(c->Close());  // the second close does nothing
  }
  (*net)->Close();
}

}  // namespace
}  // namespace config

namespace config {
namespace {

// A rebuild with a fresh configuration whose device does not handshake
// within the settle time: the new device stays in place, the rebuild is a
// failure, and the fresh configuration is parked, not trusted.  The next
// same-configuration rebuild (its device still never handshook) goes back to
// the last-known-good configuration and the swap drops the parked one.
// A new connection during the build aborts the rebuild with its line.
TEST(AWGRebuild, AFreshConfigWithoutAHandshakeIsParkedAndTheEpochAbortIsSaid) {
  const auto savedBuild = awgBuildDevice;
  // Shows which configuration each rebuild used, since the two differ only in their peer's
  // endpoint.
  std::vector<std::string> builtFor;  // each build's peer endpoint
  // Does nothing at first and is replaced for the last rebuild. The builder refers to this
  // variable, so a later assignment takes effect in it.
  std::function<void()> duringBuild = [] {};
  awgBuildDevice = [&](const awgConfig& c, int64_t, std::string_view) -> base::Result<awgBuild> {
    builtFor.push_back(c.Peers.empty() ? "" : c.Peers[0].Endpoint);
    duringBuild();
    awgBuild b;
    b.closer = std::make_shared<awgCloser>(nullptr);  // no device: it never handshakes
    return b;
  };
  auto node = [](const std::string& endpoint) {
    return R"({"privateKey":")" + kPriv + R"(","address":["10.8.0.2/24"],"peers":[{"publicKey":")" + kPubHex +
           R"(","endpoint":")" + endpoint + R"("}]})";
  };
  auto t = std::make_shared<awgTransport>();
  t->rebuildCfg = *configyaml::ParseJSON(node("198.51.100.7:51820"));
  retainAndCloseStale(std::make_shared<awgInstance>(std::make_shared<awgCloser>(nullptr)));
  (void)drainRouteLog();

  // This call waits the full settle time of about 11 s: the configuration sets no rekeyTimeout, so
  // it is 2*5+1.
  EXPECT_FALSE(t->rebuild(node("203.0.113.9:51820"), currentConnEpoch()));
  std::string log = drainRouteLog();
  EXPECT_NE(log.find("[reconnect] awg device rebuilt but the peer has NOT completed a handshake within 11s"),
            std::string::npos)
      << log;
  {
    // The transport's lock guards both configurations. The fresh one is only parked, and the one
    // that rebuilds fall back on still has the old endpoint.
    std::shared_lock lk(t->mu);
    ASSERT_TRUE(t->pendingCfg.has_value());
    EXPECT_NE(configyaml::WriteJSON(*t->pendingCfg).value_or("").find("203.0.113.9"), std::string::npos);
    EXPECT_NE(configyaml::WriteJSON(*t->rebuildCfg).value_or("").find("198.51.100.7"), std::string::npos);
  }

  // The rest needs no real settle time.
  awgRebuildSettleMs.store(200);
  EXPECT_FALSE(t->rebuild("", currentConnEpoch()));
  // The empty text asks for a rebuild with the configuration at hand, and the second build went to
  // the old endpoint, not to the parked one.
  EXPECT_EQ(builtFor, (std::vector<std::string>{"203.0.113.9:51820", "198.51.100.7:51820"}));
  {
    std::shared_lock lk(t->mu);
    EXPECT_FALSE(t->pendingCfg.has_value()) << "the swap drops the parked configuration";
  }

  duringBuild = [] { (void)nextConnEpoch(); };
  // Read before the rebuild starts. The builder then moves the epoch on, so the number handed in
  // is out of date by the time the device is ready.
  const int64_t epoch = currentConnEpoch();
  EXPECT_FALSE(t->rebuild("", epoch));
  log = drainRouteLog();
  EXPECT_NE(log.find("[reconnect] in-core re-dial ABORTED: connection changed during rebuild (no re-dial after disconnect)"),
            std::string::npos)
      << log;
  t.reset();
  closeAbandonedBox();
  awgRebuildSettleMs.store(0);
  awgBuildDevice = savedBuild;
}

}  // namespace
}  // namespace config
