/*
 * Checks how a program's path and the system name decide the flags appleNativeDesktop and
 * macCatalystNE, and whether the program counts as the system extension. The detect functions take
 * the path through a callable, so the table tests can feed them made-up paths. The flags come from
 * the path of the running binary, so the last tests copy this binary into a temporary folder,
 * start the copy with a gtest filter and an environment variable, and read the result from its
 * exit status.
 */
#include "core/config/platformmode/platformmode.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace config {
namespace {

// The lambda holds its own copy of p, so the callable outlives the argument it was made from.
ExecutablePathFn pathIs(std::string p) {
  return [p] { return base::Result<std::string>(p); };
}

TEST(DetectAppleNativeDesktop, BundlePathAndSystemName) {
  const std::string ext = "/Applications/Zephlin.app/Contents/Library/SystemExtensions/"
                          "com.zephlin.macos.native.client.systemextension/Contents/MacOS/Wendrow";
  const std::string app = "/Applications/Zephlin.app/Contents/MacOS/Zephlin";
  const std::string appex = "/Applications/Zephlin.app/Contents/PlugIns/Tunnel.appex/Contents/MacOS/Tunnel";
  struct Case {
    std::string system, path;
    bool native, catalyst;
  } cases[] = {
      {"darwin", ext, true, false},
      {"ios", ext, true, false},
      {"linux", ext, false, false},
      {"darwin", app, false, false},
      {"darwin", appex, false, false},
      {"ios", appex, false, true},
      {"darwin", "/x/Thing.systemextension/Contents/Resources/Wendrow", false, false},
      {"darwin", "/x/Thing.systemextension/Contents/MacOS", false, false},  // no trailing separator
  };
  // Both detectors run on each row, so a row also shows that they do not overlap: on ios the
  // .systemextension path is native but not Catalyst, and the .appex path is the reverse.
  for (const auto& c : cases) {
    EXPECT_EQ(detectAppleNativeDesktop(c.system, pathIs(c.path)), c.native) << c.system << " " << c.path;
    EXPECT_EQ(detectMacCatalystNE(c.system, pathIs(c.path)), c.catalyst) << c.system << " " << c.path;
  }
}

TEST(DetectAppleNativeDesktop, FailingPathFunctionGivesFalse) {
  ExecutablePathFn failing = [] { return base::Result<std::string>(base::NewError("no path")); };
  EXPECT_FALSE(detectAppleNativeDesktop("darwin", failing));
  EXPECT_FALSE(detectMacCatalystNE("ios", failing));
  // A function made from nullptr has nothing to call and must give the same answer as one that
  // fails.
  EXPECT_FALSE(detectAppleNativeDesktop("darwin", nullptr));
}

TEST(InitPlatformFlags, TestBinaryIsNotTheExtension) {
  auto p = executablePath();
  ASSERT_TRUE(p.ok()) << p.error().Text();
  // Relies on the build placing this binary under a name or folder that contains "platformmode".
  EXPECT_NE(p->find("platformmode"), std::string::npos) << *p;
  initPlatformFlags();
  EXPECT_FALSE(appleNativeDesktop.load());
  EXPECT_FALSE(macCatalystNE.load());
}

TEST(DetectSystemExtensionHere, TheBundleOrTheExtensionProgram) {
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"/x/Thing.systemextension/Contents/MacOS/Tunnel", true},
      {"/usr/sbin/Wendrow", true},
      {"/work/build/extension/main/Wendrow", true},
      {"/usr/bin/Zephlin", false},
      {"/usr/bin/zephlin-invoke", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detectSystemExtensionHere(pathIs(c.path)), c.want) << c.path;
  ExecutablePathFn failing = [] { return base::Result<std::string>(base::NewError("no path")); };
  EXPECT_FALSE(detectSystemExtensionHere(failing));
  EXPECT_FALSE(detectSystemExtensionHere(nullptr));
}

// A copy of this test binary at `folder`/`name` computes the flag at load as
// `want` says.
void expectFlagOfCopyAt(const std::string& folder, const std::string& name, bool want) {
  namespace fs = std::filesystem;
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/zplatformmode-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = fs::path(tmpl) / folder;
  fs::create_directories(dir);
  auto self = executablePath();
  ASSERT_TRUE(self.ok());
  fs::copy_file(*self, dir / name);
  std::string exe = (dir / name).string();

  // The child replaces itself at once. If execl fails it leaves through _exit with 127, so it
  // neither goes on with the parent's tests nor runs its exit handlers, and the parent sees a
  // non-zero status.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("ZEPHLIN_TEST_FLAG_WANTED", want ? "1" : "0", 1);
    ::execl(exe.c_str(), exe.c_str(), "--gtest_filter=InitPlatformFlags.CopyComputesTheWantedFlag",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Removal comes before the status checks because a failing ASSERT leaves the function at once.
  // The error_code overload keeps a failed removal from throwing.
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << exe;
}

// Runs only in a copy started by expectFlagOfCopyAt.
TEST(InitPlatformFlags, CopyComputesTheWantedFlag) {
  const char* want = std::getenv("ZEPHLIN_TEST_FLAG_WANTED");
  if (!want) GTEST_SKIP() << "runs in a copy of this binary only";
  // The test does not call initPlatformFlags itself, so it reads what was computed before its body
  // began.
  EXPECT_EQ(appleNativeDesktop.load(), std::string(want) == "1");
  EXPECT_FALSE(macCatalystNE.load());
}

TEST(InitPlatformFlags, CopyInsideSystemExtensionBundleIsTheExtension) {
  expectFlagOfCopyAt("com.zephlin.tunnel.systemextension/Contents/MacOS", "Tunnel", true);
}

// On Linux the extension program is the system extension wherever it lies.
TEST(InitPlatformFlags, TheWendrowProgramIsTheExtension) {
  expectFlagOfCopyAt("usr/sbin", "Wendrow", true);
  expectFlagOfCopyAt("usr/sbin", "Wendrow-copy", false);
}

}  // namespace
}  // namespace config
