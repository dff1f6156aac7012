#include "extension/main/status.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "tests/support/support.h"

namespace wendrowcli {
namespace {

TunnelStatus sample() {
  TunnelStatus s;
  s.pid = 4242;
  s.sinceUnixMs = 1'800'000'000'000;
  s.server = "203.0.113.7:8388";
  s.tun = "wendrow0";
  s.killSwitch = true;
  s.excludeLocalNetworks = true;
  s.udp = true;
  s.messageSocket = "/run/wendrow/app.sock";
  s.bytesUp = 1536;
  s.bytesDown = 5u << 20;
  return s;
}

TEST(Status, TheFileRoundTripsAndABadOneReadsAsNone) {
  testsupport::TempDir dir;
  ASSERT_FALSE(WriteStatusFile(dir.File("s.json"), sample()));
  auto back = ReadStatusFile(dir.File("s.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(StatusToJSON(*back), StatusToJSON(sample()));

  for (const char* bad : {"", "not json", "[]", R"({"pid":1})", R"({"pid":"x","since":0})"}) {
    dir.Write("bad.json", bad);
    EXPECT_FALSE(ReadStatusFile(dir.File("bad.json"))) << bad;
  }
  auto zeroPid = StatusToJSON(sample());
  zeroPid["pid"] = 0;
  EXPECT_FALSE(StatusFromJSON(zeroPid));
  EXPECT_FALSE(ReadStatusFile(dir.File("missing.json")));
}

TEST(Status, TextAndJSONOfUpAndDown) {
  const LastErrorText err{"ERR_PROXY_SERVER_UNREACHABLE", R"({"code":"ERR_PROXY_SERVER_UNREACHABLE","message":"no"})"};
  const std::string up = StatusText(sample(), std::nullopt);
  for (const char* want : {"Wendrow: up (pid 4242, since ", "  server:      203.0.113.7:8388\n", "  TUN:         wendrow0\n",
                           "  kill switch: on (local networks pass)\n", "  UDP:         on\n",
                           "  traffic:     1.5 KiB sent, 5.0 MiB received\n", "  last error:  none\n"}) {
    EXPECT_NE(up.find(want), std::string::npos) << want << "\n" << up;
  }
  EXPECT_EQ(StatusText(std::nullopt, err), "Wendrow: down\n  last error:  ERR_PROXY_SERVER_UNREACHABLE: no\n");

  auto j = StatusJSON(sample(), err);
  EXPECT_EQ(j["state"], "up");
  EXPECT_EQ(j["server"], "203.0.113.7:8388");
  EXPECT_EQ(j["bytesDown"], 5u << 20);
  EXPECT_EQ(j["lastError"], (nlohmann::json{{"code", "ERR_PROXY_SERVER_UNREACHABLE"}, {"message", "no"}}));
  auto down = StatusJSON(std::nullopt, std::nullopt);
  EXPECT_EQ(down, (nlohmann::json{{"state", "down"}, {"lastError", nullptr}}));
}

TEST(Status, HumanBytes) {
  struct Case {
    uint64_t n;
    const char* want;
  } cases[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"},
               {uint64_t(3) << 30, "3.0 GiB"}, {uint64_t(2048) << 40, "2048.0 TiB"}};
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
}

TEST(Status, TheRecorderRefreshesTheBytesAndRemovesTheFile) {
  testsupport::TempDir dir;
  const std::string path = dir.File("status.json");
  std::atomic<uint64_t> down{0};
  {
    StatusRecorder rec(path, sample(), [&] { return std::pair<uint64_t, uint64_t>(7, down.load()); },
                       std::chrono::milliseconds(10));
    auto first = ReadStatusFile(path);
    ASSERT_TRUE(first) << "written at once";
    EXPECT_EQ(first->bytesUp, 7u);
    down = 1000;
    EXPECT_TRUE(testsupport::Eventually([&] {
      auto s = ReadStatusFile(path);
      return s && s->bytesDown == 1000;
    }));
  }
  EXPECT_FALSE(ReadStatusFile(path)) << "removed with the recorder";
}

TEST(Status, OnlyALiveWendrowCounts) {
  EXPECT_FALSE(WendrowRuns(::getpid())) << "this test program is not Wendrow";
  EXPECT_FALSE(WendrowRuns(0));
  EXPECT_FALSE(WendrowRuns(-1));
  EXPECT_FALSE(WendrowRuns(999'999'999));

  // A program named Wendrow counts while it runs.
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::Run("cp /bin/sleep " + dir.File("Wendrow")).ok());
  testsupport::Process p({dir.File("Wendrow"), "30"});
  EXPECT_TRUE(testsupport::Eventually([&] { return WendrowRuns(p.pid()); }));
  p.Stop();
  EXPECT_FALSE(WendrowRuns(p.pid()));
}

}  // namespace
}  // namespace wendrowcli
