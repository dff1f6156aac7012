#include "platform/vpnservice/service.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>

#include "platform/base/log.h"

#include "platform/vpnservice/client.h"
#include "platform/vpnservice/protocol.h"

namespace vpnservice {
namespace {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zvpnd-XXXXXX";
    dir_ = mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    svc_.reset();
    std::filesystem::remove_all(dir_);
  }
  void start(bool consent, std::optional<uid_t> allowUid = std::nullopt, const std::string& wendrow = "/bin/false") {
    ServiceConfig cfg;
    cfg.allowUid = allowUid;
    cfg.socketPath = dir_ + "/vpnd.sock";
    cfg.stateDir = dir_ + "/state";
    cfg.pkcheck = dir_ + "/no-pkcheck";  // polkit cannot be asked: the setting answers
    cfg.consentWithoutPolkit = consent;
    cfg.wendrow = wendrow;
    svc_ = std::make_unique<Service>(cfg);
    ASSERT_FALSE(svc_->Start());
  }
  nlohmann::json ask(const nlohmann::json& req) {
    nlohmann::json answer;
    auto store = ServiceProfiles::Make(dir_ + "/vpnd.sock");
    auto err = store->request(req, answer);
    if (err) return {{"code", err->code}};
    return answer;
  }
  // One request line as it is written, and the service's answer line.
  nlohmann::json askLine(const std::string& line) {
    int fd = connectTo(dir_ + "/vpnd.sock");
    if (fd < 0) return "no connection";
    (void)!::write(fd, (line + "\n").data(), line.size() + 1);
    std::string buf;
    auto answer = ReadLine(fd, buf, 5000);
    ::close(fd);
    return answer.ok() ? nlohmann::json::parse(*answer, nullptr, false) : nlohmann::json("no answer");
  }
  static int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static nlohmann::json profile() {
    return {{"enabled", true},
            {"protocol", {{"providerConfiguration", {{"id", "t1"}, {"transport", "secret"}}}, {"includeAllNetworks", true}}}};
  }
  std::string dir_;
  std::unique_ptr<Service> svc_;
};

TEST_F(ServiceTest, FirstSaveNeedsConsent) {
  start(false);
  EXPECT_EQ(ask({{"op", "save"}, {"profile", profile()}}), (nlohmann::json{{"code", kPermissionDenied}}));
  EXPECT_TRUE(ask({{"op", "list"}})["profiles"].empty());
}

TEST_F(ServiceTest, ProfilesAreKeptPrivateAndStaleSavesRefused) {
  start(true);
  auto saved = ask({{"op", "save"}, {"profile", profile()}});
  ASSERT_TRUE(saved.contains("profile")) << saved;
  auto p = saved["profile"];
  struct stat st{};
  ASSERT_EQ(::stat((dir_ + "/state/profiles.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto again = ask({{"op", "save"}, {"profile", p}});
  ASSERT_TRUE(again.contains("profile")) << again;
  // `p` is the older copy now.
  EXPECT_EQ(ask({{"op", "save"}, {"profile", p}}), (nlohmann::json{{"code", kConfigurationStale}}));
  // A disabled profile does not start.
  auto off = again["profile"];
  off["enabled"] = false;
  ASSERT_TRUE(ask({{"op", "save"}, {"profile", off}}).contains("profile"));
  EXPECT_EQ(ask({{"op", "start"}, {"uuid", off["uuid"]}}), (nlohmann::json{{"code", kConfigurationDisabled}}));
}

TEST_F(ServiceTest, OtherUsersAreClosedUnread) {
  start(true);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir_ + "/vpnd.sock").c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
    WriteLine(fd, {{"op", "list"}});
    std::string buf;
    _exit(ReadLine(fd, buf, 5000).ok() ? 1 : 0);
  }
  int st = 0;
  ::waitpid(child, &st, 0);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 3) GTEST_SKIP() << "cannot change user here";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "an unlisted user got an answer";
}

// The app's client of the service follows a restart: while the service is
// away its observers hear "nothing known" (0); once it is back the watch is
// open again and every status reaches them, the dispatcher's included.
TEST_F(ServiceTest, TheStatusWatchComesBackAfterARestart) {
  start(true);
  auto store = ServiceProfiles::Make(dir_ + "/vpnd.sock");
  auto saved = ask({{"op", "save"}, {"profile", profile()}});
  ASSERT_TRUE(saved.contains("profile")) << saved;
  const std::string uuid = saved["profile"]["uuid"];
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> heard, dispatched;
  store->observeAllStatus([&](const vpnprofiles::ProfilePtr& p) {
    std::lock_guard<std::mutex> g(mu);
    dispatched.push_back(p->connection()->status());
    cv.notify_all();
  });
  auto waitFor = [&](std::vector<int>& seen, std::vector<int> want) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return seen == want; });
  };
  // The watch's first lines: the profile is disconnected.
  EXPECT_TRUE(waitFor(dispatched, {1}));
  store->observe(uuid, [&] {
    int st = store->statusOf(uuid);
    std::lock_guard<std::mutex> g(mu);
    heard.push_back(st);
    cv.notify_all();
  });
  // (The first status may still reach the observer just registered.)
  auto waitLast = [&](int want) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return !heard.empty() && heard.back() == want; });
  };
  svc_.reset();
  EXPECT_TRUE(waitLast(0)) << "the service's end went unnoticed";
  EXPECT_EQ(store->statusOf(uuid), vpnprofiles::kInvalid);
  start(true);
  EXPECT_TRUE(waitLast(1)) << "the watch did not come back";
  {
    std::lock_guard<std::mutex> g(mu);
    heard.clear();
    dispatched.clear();
  }
  // A start after the restart is followed (Wendrow is /bin/false here: it
  // ends at once).
  EXPECT_TRUE(ask({{"op", "start"}, {"uuid", uuid}}).value("ok", false));
  EXPECT_TRUE(waitFor(heard, {2, 1}));
  EXPECT_TRUE(waitFor(dispatched, {2, 1}));
  store->Close();
}

// A stop with nothing running runs `Wendrow down`, and its answer says
// whether that worked.
TEST_F(ServiceTest, AnIdleStopAnswersWhatWendrowDownDid) {
  const struct {
    const char* wendrow;
    nlohmann::json answer;
  } cases[] = {
      {"/bin/true", {{"ok", true}}},
      {"/bin/false", ErrorAnswer(kConfigurationInvalid, "`Wendrow down` failed (exit status 1)")},
      {"/nonexistent/Wendrow", ErrorAnswer(kConfigurationInvalid, "`Wendrow down` could not be run")},
  };
  for (const auto& c : cases) {
    start(true, std::nullopt, c.wendrow);
    EXPECT_EQ(askLine(R"({"op":"stop","uuid":"A"})"), c.answer) << c.wendrow;
    svc_.reset();
  }
}

// A field of the wrong type gets an error answer naming it; the service
// lives on and nothing is stored.
TEST_F(ServiceTest, WrongTypedFieldsGetAnErrorAnswer) {
  start(true);
  const struct {
    const char* request;
    const char* message;
  } cases[] = {
      {R"({"op":5})", R"("op" must be text)"},
      {R"({"op":null})", R"("op" must be text)"},
      {R"({"uuid":"x"})", R"("op" is missing)"},
      {R"({"op":"remove","uuid":7})", R"("uuid" must be text)"},
      {R"({"op":"stop","uuid":{"a":1}})", R"("uuid" must be text)"},
      {R"({"op":"start","uuid":["x"]})", R"("uuid" must be text)"},
      {R"({"op":"start","uuid":"x","options":"yes"})", R"("options" must be an object or null)"},
      {R"({"op":"message","uuid":"x","data":12})", R"("data" must be text)"},
      {R"({"op":"save","profile":"p"})", R"("profile" must be an object)"},
      {R"({"op":"save","profile":{"enabled":"yes"}})", R"("profile.enabled" must be true or false)"},
      {R"({"op":"save","profile":{"onDemandEnabled":1}})", R"("profile.onDemandEnabled" must be true or false)"},
      {R"({"op":"save","profile":{"localizedDescription":false}})", R"("profile.localizedDescription" must be text)"},
      {R"({"op":"save","profile":{"uuid":3}})", R"("profile.uuid" must be text)"},
      {R"({"op":"save","profile":{"uuid":"u","revision":"1"}})", R"("profile.revision" must be a whole number)"},
      {R"({"op":"save","profile":{"revision":1.5}})", R"("profile.revision" must be a whole number)"},
      {R"({"op":"save","profile":{"protocol":"x"}})", R"("profile.protocol" must be an object or null)"},
      {R"({"op":"save","profile":{"protocol":{"serverAddress":1}}})", R"("profile.protocol.serverAddress" must be text)"},
      {R"({"op":"save","profile":{"protocol":{"providerBundleIdentifier":[]}}})",
       R"("profile.protocol.providerBundleIdentifier" must be text)"},
      {R"({"op":"save","profile":{"protocol":{"includeAllNetworks":1}}})",
       R"("profile.protocol.includeAllNetworks" must be true or false)"},
      {R"({"op":"save","profile":{"protocol":{"excludeLocalNetworks":"no"}}})",
       R"("profile.protocol.excludeLocalNetworks" must be true or false)"},
      {R"({"op":"save","profile":{"protocol":{"providerConfiguration":"x"}}})",
       R"("profile.protocol.providerConfiguration" must be an object or null)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(askLine(c.request), ErrorAnswer(kConfigurationInvalid, c.message)) << c.request;
  }
  // Still serving, nothing saved; the right types are taken.
  EXPECT_EQ(askLine(R"({"op":"list"})"), (nlohmann::json{{"ok", true}, {"profiles", nlohmann::json::array()},
                                                          {"statuses", nlohmann::json::object()}}));
  auto saved = askLine(R"({"op":"save","profile":{"enabled":true,"protocol":null,"localizedDescription":"Z"}})");
  EXPECT_EQ(saved.value("ok", false), true) << saved;
}

// A request nested deeper than the service's own documents is refused as
// it is read, whatever field holds it; nothing is stored, and the service
// goes on answering.  profiles.json is one line.
TEST_F(ServiceTest, DeeplyNestedRequestsAreRefused) {
  start(true);
  auto deep = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string refused = "the request is nested deeper than 16 levels";
  const std::string cases[] = {
      R"({"op":"save","profile":{"enabled":true,"protocol":{"providerConfiguration":{"id":"t","x":)" + deep(400000) +
          "}}}}",
      R"({"op":"start","uuid":"x","options":{"o":)" + deep(100000) + "}}",
      R"({"op":"list","pad":)" + deep(17) + "}",
      deep(10000),
  };
  for (const auto& c : cases) {
    EXPECT_EQ(askLine(c), ErrorAnswer(kConfigurationInvalid, refused)) << c.substr(0, 60);
  }
  EXPECT_EQ(askLine(R"({"op":"list"})"), (nlohmann::json{{"ok", true}, {"profiles", nlohmann::json::array()},
                                                          {"statuses", nlohmann::json::object()}}));
  // The service's own documents fit: a provider configuration a few levels
  // deep is kept as it came, in a file of one line.
  nlohmann::json p = profile();
  p["protocol"]["providerConfiguration"]["extra"] = {{"a", {{"b", {1, 2}}}}};
  auto saved = ask({{"op", "save"}, {"profile", p}});
  ASSERT_TRUE(saved.contains("profile")) << saved;
  EXPECT_EQ(saved["profile"]["protocol"]["providerConfiguration"]["extra"], p["protocol"]["providerConfiguration"]["extra"]);
  std::ifstream in(dir_ + "/state/profiles.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(nlohmann::json::parse(text)[0]["protocol"]["providerConfiguration"]["extra"]["a"]["b"][1], 2);
}

// profiles.json is read with the same checks: a damaged one is refused at
// start, naming the profile and the field.
TEST_F(ServiceTest, ADamagedProfilesFileIsRefusedAtStart) {
  ::mkdir((dir_ + "/state").c_str(), 0700);
  std::ofstream(dir_ + "/state/profiles.json") << R"([{"uuid":"A","enabled":true},{"uuid":"B","enabled":"yes"}])";
  ServiceConfig cfg;
  cfg.socketPath = dir_ + "/vpnd.sock";
  cfg.stateDir = dir_ + "/state";
  Service svc(cfg);
  auto err = svc.Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("profiles.json, profile 2: \"enabled\" must be true or false"), std::string::npos) << err.Text();
}

// Connections the service refuses are logged once per interval however
// many come; the desktop user's connections are capped without closing the
// door on root.
TEST_F(ServiceTest, RefusalsAreLoggedSparinglyAndRootGetsInUnderTheCap) {
  std::mutex mu;
  std::vector<std::string> lines;
  slog::SetSink([&](std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(l);
  });
  start(true, uid_t(65534));
  auto refusals = [&](const char* why) {
    std::lock_guard<std::mutex> g(mu);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(why) != std::string::npos; });
  };
  // As the served user: 40 connections held open, then 200 connects as
  // another user.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const std::string path = dir_ + "/vpnd.sock";
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    std::vector<int> held;
    for (int i = 0; i < 40; ++i) held.push_back(connectTo(path));
    (void)!::write(ready[1], "r", 1);
    char c;
    (void)!::read(done[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  if (::read(ready[0], &c, 1) != 1) {
    slog::SetSink(nullptr);
    GTEST_SKIP() << "cannot change user here";
  }
  pid_t other = ::fork();
  if (other == 0) {
    if (::setgid(65533) != 0 || ::setuid(65533) != 0) _exit(3);
    for (int i = 0; i < 200; ++i) ::close(connectTo(path));
    _exit(0);
  }
  int st = 0;
  ::waitpid(other, &st, 0);
  // Root is served while the user holds every one of theirs.
  EXPECT_EQ(askLine(R"({"op":"list"})").value("ok", false), true);
  (void)!::write(done[1], "d", 1);
  ::waitpid(child, &st, 0);
  slog::SetSink(nullptr);
  // The user's 33rd connection is the first refused; the 207 refusals
  // after it fall inside the interval.
  EXPECT_EQ(refusals("zephlin-vpnd: refused a client"), 1);
  EXPECT_EQ(refusals("too many connections at once"), 1);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
}  // namespace vpnservice
