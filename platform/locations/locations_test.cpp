/*
 * Checks the path functions against fixed expected strings, so the exact joining of roots, names
 * and suffixes is pinned down. The three system roots are settings that outlive a single test, so
 * the fixture saves them before each test and restores them afterwards. The per-user and temporary
 * folders come from environment variables instead, which the tests override through scoped
 * objects. The remaining tests work with a real network namespace and real folders.
 */
#include "platform/locations/locations.h"

#include <sched.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace locations {
namespace {

// Puts the three roots back as they were.
class Locations : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = StateRoot();
    runtime_ = RuntimeDir();
    logs_ = LogRoot();
  }
  // GoogleTest runs this even after a failed ASSERT in the test body, so a failing test does not
  // leave moved roots to the next one.
  void TearDown() override {
    SetStateRoot(state_);
    SetRuntimeDir(runtime_);
    SetLogRoot(logs_);
  }
  std::string state_, runtime_, logs_;
};

// This holds only while the roots still have their start-up values, which is why tests that move
// them must use the fixture.
TEST_F(Locations, SystemPlacesFollowLinuxConventionsByDefault) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {StateRoot(), "/var/lib/wendrow"},
      {RuntimeDir(), "/run/wendrow"},
      {LogRoot(), "/var/log"},
      {CoreFolder(), "/var/lib/wendrow/core"},
      {ApplicationSupport(), "/var/lib/wendrow/data"},
      {GroupContainer("group.com.zephlin.client"), "/var/lib/wendrow/groups/group.com.zephlin.client"},
      // The product's suites are named without its macOS bundle identifier.
      {PreferencesFile("com.zephlin.macos.native.client.Wendrow"), "/var/lib/wendrow/preferences/Wendrow.json"},
      {PreferencesFile("com.zephlin.macos.native.client"), "/var/lib/wendrow/preferences/zephlin.json"},
      {PreferencesFile("group.com.zephlin.client"), "/var/lib/wendrow/preferences/group.com.zephlin.client.json"},
      {ExtensionLogFolder(), "/var/log/wendrow"},
      {MessageSocket(), "/run/wendrow/app.sock"},
      {StatusFile(), "/run/wendrow/netns-" + std::to_string(NetworkNamespaceId()) + ".status.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(Locations, DerivedPlacesMoveWithTheirRoot) {
  // The trailing slashes are part of the check: "/tmp/st/" must give "/tmp/st/core" and
  // "/tmp/lg//" must give "/tmp/lg/wendrow", so one or several slashes at the end of a root must
  // not reach the joined path.
  SetStateRoot("/tmp/st/");
  SetRuntimeDir("/tmp/rt");
  SetLogRoot("/tmp/lg//");
  EXPECT_EQ(CoreFolder(), "/tmp/st/core");
  EXPECT_EQ(GroupContainer("g"), "/tmp/st/groups/g");
  EXPECT_EQ(PreferencesFile("p"), "/tmp/st/preferences/p.json");
  EXPECT_EQ(MessageSocket(), "/tmp/rt/app.sock");
  EXPECT_TRUE(StatusFile().starts_with("/tmp/rt/netns-")) << StatusFile();
  EXPECT_EQ(ExtensionLogFolder(), "/tmp/lg/wendrow");
  // Every row of the table shows the current settings.
  bool sawCore = false;
  for (const auto& row : Table()) {
    EXPECT_FALSE(row.macos.empty() || row.here.empty() || row.holds.empty());
    // Looks for the core row by its path and not by its position, so rows can be added or
    // reordered without breaking the test.
    sawCore = sawCore || row.here == "/tmp/st/core";
  }
  EXPECT_TRUE(sawCore);
}

TEST_F(Locations, UserFoldersFollowXdgThenHome) {
  {
    // The block confines these objects to the first half, so the second half can give the same
    // three variables other values.
    testsupport::ScopedEnv data("XDG_DATA_HOME", "/x/data");
    testsupport::ScopedEnv config("XDG_CONFIG_HOME", "/x/config");
    testsupport::ScopedEnv st("XDG_STATE_HOME", "/x/state");
    EXPECT_EQ(UserDataFolder(), "/x/data/zephlin");
    EXPECT_EQ(UserConfigFolder(), "/x/config/zephlin");
    EXPECT_EQ(UserStateFolder(), "/x/state/zephlin");
    // The web view's data and the standard defaults of an app, by bundle id.
    EXPECT_EQ(WebKitDataFolder("com.zephlin.macos.native.client"), "/x/data/zephlin/webkit/com.zephlin.macos.native.client");
    EXPECT_EQ(AppDefaultsFile("com.zephlin.mac.client"), "/x/config/zephlin/com.zephlin.mac.client.json");
  }
  testsupport::ScopedEnv home("HOME", "/home/alice");
  // Unset, and relative (which the base-directory rules ignore).
  testsupport::ScopedEnv data("XDG_DATA_HOME", nullptr);
  // A relative value must be passed over entirely, giving /home/alice/.config/zephlin and not a
  // path below the working directory.
  testsupport::ScopedEnv config("XDG_CONFIG_HOME", "relative/config");
  testsupport::ScopedEnv st("XDG_STATE_HOME", "");
  EXPECT_EQ(UserDataFolder(), "/home/alice/.local/share/zephlin");
  EXPECT_EQ(UserConfigFolder(), "/home/alice/.config/zephlin");
  EXPECT_EQ(UserStateFolder(), "/home/alice/.local/state/zephlin");
}

TEST_F(Locations, EachNetworkNamespaceHasItsOwnStatusFile) {
  const unsigned long here = NetworkNamespaceId();
  EXPECT_NE(here, 0u);
  unsigned long there = 0;
  // unshare moves only the calling thread into a new network namespace, so it runs on a thread of
  // its own and the rest of the test process stays where it was. The join makes the write to
  // `there` visible before it is read.
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) == 0) there = NetworkNamespaceId();
  });
  t.join();
  if (there == 0) GTEST_SKIP() << "cannot make a network namespace here (needs root)";
  EXPECT_NE(there, here);
}

TEST_F(Locations, TemporaryFolderTakesAnAbsoluteTmpdirOnly) {
  {
    // An absolute value is taken, but without its trailing slash.
    testsupport::ScopedEnv tmp("TMPDIR", "/var/tmp/");
    EXPECT_EQ(TemporaryFolder(), "/var/tmp");
  }
  testsupport::ScopedEnv tmp("TMPDIR", "tmp");
  EXPECT_EQ(TemporaryFolder(), "/tmp");
}

TEST_F(Locations, TheExtensionProgramIsTheSystemExtension) {
  // Only the last path component counts, and it must match exactly, including case.
  // "/opt/Wendrow/zephlin-invoke" has the name only as a folder, and "Wendrow.old" merely begins
  // with it, so both are refused.
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"/usr/sbin/Wendrow", true},
      {"/work/build/extension/main/Wendrow", true},
      {"Wendrow", true},
      {"/usr/bin/Zephlin", false},
      {"/usr/sbin/Wendrow.old", false},
      {"/opt/Wendrow/zephlin-invoke", false},
      {"/usr/sbin/wendrow", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSystemExtensionProgram(c.path), c.want) << c.path;
}

TEST_F(Locations, MakeFoldersMakesParentsAndRefusesAFile) {
  testsupport::TempDir dir;
  const std::string deep = dir.File("a/b/c");
  ASSERT_TRUE(MakeFolders(deep, 0700));
  struct stat st{};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  // 0700 has no group or other bits, so a common umask such as 022 takes nothing away and the mode
  // can be compared exactly.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(MakeFolders(deep, 0700)) << "an existing folder is fine";
  dir.Write("file", "x");
  EXPECT_FALSE(MakeFolders(dir.File("file"), 0700));
  // A plain file in the middle of the path cannot serve as a parent, so this fails as well as the
  // file itself.
  EXPECT_FALSE(MakeFolders(dir.File("file/sub"), 0700));
  EXPECT_FALSE(MakeFolders("", 0700));
}

}  // namespace
}  // namespace locations
