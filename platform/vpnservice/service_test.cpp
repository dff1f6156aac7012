#include "platform/vpnservice/service.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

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
  void start(bool consent) {
    ServiceConfig cfg;
    cfg.socketPath = dir_ + "/vpnd.sock";
    cfg.stateDir = dir_ + "/state";
    cfg.pkcheck = dir_ + "/no-pkcheck";  // polkit cannot be asked: the setting answers
    cfg.consentWithoutPolkit = consent;
    cfg.wendrow = "/bin/false";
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

}  // namespace
}  // namespace vpnservice
