/*
 * Checks the route log from stamping a line to where it lands: in memory while no directory is
 * set, in the file afterwards. The directory, buffer, clock and extension-log root are shared by
 * the whole process, so the fixture clears the first three around its cases, and cases that change
 * the root put it back. A fake clock makes each expected stamp exact. The extension-log anchor is
 * taken only at the first directory call of a process, so its case starts the test program again
 * when an earlier case has used that call up.
 */
#include "core/config/routelog/routelog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/config/routelog/testclock.h"
#include "platform/locations/locations.h"
#include "tests/support/text.h"

namespace config {
namespace {

using testsupport::ReadFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fakeClock;
using testing::fakeNow;
using testing::localTime;

// Each test starts with no log directory, an empty buffer and a fixed clock.
class RouteLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only unset a directory left behind: the first call of the process
    // anchors the extension log, which one case checks.
    if (!singboxLogDirGet().empty()) SetSingboxLogDir("");
    (void)drainRouteLog();
    fakeNow() = localTime(9, 5, 7);
    setLogClock(fakeClock);
    // mkdtemp writes the final name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/zroutelog-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    // The parent name "Group" matters: neLogsDirFor builds the extension folder from it, and the
    // anchor case puts its files in <root>/Group.
    dir_ = top_ + "/Group/Logs";
    fs::create_directories(dir_);
    // Sets the mode outright so that the umask has no say; appends into a 0777 directory are
    // dropped, as a later case shows.
    fs::permissions(dir_, fs::perms(0700));
  }
  // The directory is unset while the temporary folder still exists. The error code overload of
  // remove_all keeps a failed cleanup from throwing.
  void TearDown() override {
    SetSingboxLogDir("");
    (void)drainRouteLog();
    setLogClock(nullptr);
    std::error_code ec;
    fs::remove_all(top_, ec);
  }
  std::string logFile() const { return dir_ + "/roska-singbox.log"; }

  std::string top_;
  std::string dir_;
};

TEST(LogStampOf, LocalTimeTwoDigitsEach) {
  EXPECT_EQ(logStampOf(localTime(9, 5, 7)), "09:05:07");
  // The fraction of a second is cut, not rounded; rounding 23:59:59.999 would give 00:00:00.
  EXPECT_EQ(logStampOf(localTime(23, 59, 59) + 999ms), "23:59:59");
  EXPECT_EQ(logStampOf(localTime(0, 0, 0)), "00:00:00");
}

// Only the exact eleven characters "[dd:dd:dd] ", blank included, count as a stamp already
// present. Text made of line breaks alone has nothing to stamp and comes back unchanged.
TEST(StampRouteLine, Table) {
  const LogTime t = localTime(9, 5, 7);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"hello", "[09:05:07] hello"},
      {"[12:00:00] already", "[12:00:00] already"},
      {"[12:00:00] ", "[12:00:00] "},
      {"\n\nhello", "\n\n[09:05:07] hello"},
      {"\n[12:00:00] x", "\n[12:00:00] x"},
      {"[1:00:00] one digit", "[09:05:07] [1:00:00] one digit"},
      {"[12:00:00]", "[09:05:07] [12:00:00]"},  // no blank after the stamp
      {"[12:00:00]x", "[09:05:07] [12:00:00]x"},
      {"[12:0a:00] x", "[09:05:07] [12:0a:00] x"},
      {"[12-00-00] x", "[09:05:07] [12-00-00] x"},
      {"", ""},
      {"\n\n", "\n\n"},
      {"[reconnect] x", "[09:05:07] [reconnect] x"},
  };
  for (const auto& c : cases) EXPECT_EQ(stampRouteLine(c.in, t), c.want) << c.in;
}

// An empty line still gains its line break, while text that already ends in one gains no second:
// "" gives one break and "\n\n" stays at two.
TEST_F(RouteLogTest, MemoryBufferUntilADirectoryIsSet) {
  EXPECT_EQ(routeLogFile(), "");
  appendRouteLog("[reconnect] one");
  appendRouteLog("two\n");
  appendRouteLog("");
  appendRouteLog("\n\n");
  // Moving the clock between appends shows that a line is stamped when it is appended, not when it
  // is drained: the earlier lines keep 09:05:07.
  fakeNow() = localTime(10, 0, 1);
  appendRouteLog("[08:00:00] three");
  appendRouteLog("four");
  EXPECT_EQ(drainRouteLog(),
            "[09:05:07] [reconnect] one\n"
            "[09:05:07] two\n"
            "\n"
            "\n\n"
            "[08:00:00] three\n"
            "[10:00:01] four\n");
  EXPECT_EQ(drainRouteLog(), "");
}

TEST_F(RouteLogTest, ResetEmptiesBufferAndAdvancesGeneration) {
  appendRouteLog("x");
  int64_t gen = routeLogGeneration();
  fakeNow() = localTime(11, 0, 0);
  resetRouteLog();
  EXPECT_EQ(routeLogGeneration(), gen + 1);
  // The reset time must come from the installed log clock, so it can be compared exactly with the
  // fake time.
  EXPECT_EQ(routeLogResetAt(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(localTime(11, 0, 0).time_since_epoch()).count());
  EXPECT_EQ(drainRouteLog(), "");
  bumpRouteLogGeneration();
  // One step for the reset and one for the bump, counted from the value read first, since the
  // generation carries over between cases.
  EXPECT_EQ(routeLogGeneration(), gen + 2);
}

TEST_F(RouteLogTest, LinesGoToTheFileOnceADirectoryIsSet) {
  appendRouteLog("before");
  // The blanks in front and the line break behind must be trimmed, or the paths checked below
  // would not match.
  SetSingboxLogDir("  " + dir_ + "\n");
  EXPECT_EQ(singboxLogDirGet(), dir_);
  EXPECT_EQ(singboxLogPath(), logFile());
  EXPECT_EQ(routeLogFile(), logFile());
  // With a directory set, names carry no brand suffix; the next case shows the suffix without one.
  EXPECT_EQ(stateFilePath("roska-reconnect-state"), dir_ + "/roska-reconnect-state");

  // A fixed umask makes the 0644 check below independent of the environment; it is process-wide,
  // so it is put back after the writes.
  mode_t old = ::umask(022);
  appendRouteLog("[mem] first");
  appendRouteLog("second\n");
  ::umask(old);
  EXPECT_EQ(ReadFile(logFile()), "[09:05:07] [mem] first\n[09:05:07] second\n");
  struct stat st {};
  ASSERT_EQ(::stat(logFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Lines written before the directory stay in memory for the collection.
  EXPECT_EQ(drainRouteLog(), "[09:05:07] before\n");
}

TEST_F(RouteLogTest, PathsWithoutADirectoryUseTheBrandSuffix) {
  const char* old = std::getenv("TMPDIR");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", top_.c_str(), 1);
  // The suffix goes before the extension, not at the end of the name.
  EXPECT_EQ(singboxLogPath(), top_ + "/roska-singbox-quolt.log");
  EXPECT_EQ(stateFilePath("roska-reconnect-state"), top_ + "/roska-reconnect-state-quolt");
  // singboxLogPath names a file even without a directory, but routeLogFile stays empty, and that
  // keeps lines in memory.
  EXPECT_EQ(routeLogFile(), "");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(stateFilePath("roska-traffic"), "/tmp/roska-traffic-quolt");
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}

TEST_F(RouteLogTest, UnsafeFilesLoseTheLineAndAreNeverWrittenThrough) {
  SetSingboxLogDir(dir_);
  std::string victim = top_ + "/victim";
  std::ofstream(victim) << "v";
  // The log's own name is now a link to another file; the append must neither follow it nor change
  // the target's single "v".
  ASSERT_EQ(::symlink(victim.c_str(), logFile().c_str()), 0);
  appendRouteLog("through a link");
  EXPECT_EQ(ReadFile(victim), "v");
  ASSERT_EQ(::unlink(logFile().c_str()), 0);

  fs::permissions(dir_, fs::perms(0777));
  appendRouteLog("open directory");
  EXPECT_FALSE(fs::exists(logFile()));
  fs::permissions(dir_, fs::perms(0700));

  // A refused append leaves no lasting state: once the directory mode is back, the next line
  // creates the file.
  appendRouteLog("fine again");
  EXPECT_EQ(ReadFile(logFile()), "[09:05:07] fine again\n");
  EXPECT_EQ(drainRouteLog(), "");  // dropped lines do not fall back to memory
}

// Each thread fills its lines with a letter of its own, so a torn or mixed line shows up as a
// wrong length or a foreign letter.
TEST_F(RouteLogTest, ConcurrentAppendsKeepLinesWhole) {
  SetSingboxLogDir(dir_);
  constexpr int kThreads = 6, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string body(300, char('a' + t));
      for (int i = 0; i < kLines; ++i) appendRouteLog("[t" + std::to_string(t) + "] " + body);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(ReadFile(logFile()));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // The prefix is 16 characters, 11 for the stamp and 5 for "[t0] ", so each line has 316. The
    // assertion also rules out an empty line before back() is called.
    ASSERT_EQ(line.size(), std::string("[09:05:07] [t0] ").size() + 300) << line.substr(0, 40);
    char c = line.back();
    // The last letter names the writer: 'c' must come with "[t2] ".
    EXPECT_EQ(line.substr(11, 5), std::string("[t") + char('0' + (c - 'a')) + "] ");
    EXPECT_EQ(line.find_first_not_of(c, 16), std::string::npos);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(RouteLogTest, LocalNetRetryNote) {
  localNetRetryNote("retrying after a local-network error");
  EXPECT_EQ(drainRouteLog(), "[09:05:07] [connect] retrying after a local-network error\n");
}

// The path is normalised before its parent is taken: "/a/b/x/../c" becomes "/a/b/c" and gives "b",
// and a trailing slash does not count as a level.
TEST(NELogsDirFor, ParentFolderNameUnderTheRoot) {
  struct Case {
    std::string dir, want;
  } cases[] = {
      {"/Users/u/Library/Group Containers/com.zephlin.macos.native.client/Logs",
       "/Library/Logs/com.zephlin.macos.native.client"},
      {"/a/b/c/", "/Library/Logs/b"},
      {"/a/b/./c", "/Library/Logs/b"},
      {"/a/b/x/../c", "/Library/Logs/b"},
      {"//a//b", "/Library/Logs/a"},
      {"", ""},
      {"/logs", ""},   // parent is "/"
      {"logs", ""},    // parent is "."
      {"/", ""},
      {"../x", ""},    // parent is ".."
      {"rel/logs", "/Library/Logs/rel"},
  };
  setNELogsRoot("/Library/Logs");
  for (const auto& c : cases) EXPECT_EQ(neLogsDirFor(c.dir), c.want) << c.dir;
  // Back to the platform's root, which the next case expects to find.
  setNELogsRoot("");
}

// Unset, the root is the platform's: the core folder's extension log folder
// is the one the extension writes.
TEST(NELogsDirFor, TheCoreFolderMapsToTheExtensionLogFolder) {
  EXPECT_EQ(neLogsRoot(), locations::LogRoot());
  EXPECT_EQ(neLogsDirFor(locations::CoreFolder()), locations::ExtensionLogFolder());
}

TEST_F(RouteLogTest, FirstDirectoryCallAnchorsTheNewestExtensionLog) {
  // The variable marks the child process, so that it can never start another child.
  if (singboxLogDirWasSet() && std::getenv("ZEPHLIN_ROUTELOG_CHILD") == nullptr) {
    // The anchor is taken once per process; run this case in a fresh one.
    std::string self = fs::read_symlink("/proc/self/exe");
    std::string cmd = "ZEPHLIN_ROUTELOG_CHILD=1 '" + self +
                      "' --gtest_filter=RouteLogTest.FirstDirectoryCallAnchorsTheNewestExtensionLog >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "the case failed in a fresh process";
    return;
  }
  std::string root = top_ + "/LibraryLogs";
  std::string folder = root + "/Group";
  fs::create_directories(folder);
  // Sets each file's modification time `age` seconds into the past, so the order does not hang on
  // how fast the files are written.
  auto write = [&](const std::string& name, const std::string& data, int age) {
    std::ofstream(folder + "/" + name) << data;
    auto t = fs::file_time_type::clock::now() - std::chrono::seconds(age);
    fs::last_write_time(folder + "/" + name, t);
  };
  write("old.log", "old", 100);
  write("newest.log", "newest-content", 10);
  // The youngest file lacks the ".log" ending, and the folder below has the ending but is a
  // directory; neither may become the anchor.
  write("newer.txt", "not a log", 1);
  fs::create_directories(folder + "/dir.log");
  setNELogsRoot(root);
  int snapshots = 0;
  setSnapshotSingboxLogAtLaunch([&] { ++snapshots; });

  SetSingboxLogDir(dir_);
  auto a = extensionLogAnchor();
  EXPECT_EQ(a.path, folder + "/newest.log");
  // The 14 bytes of "newest-content".
  EXPECT_EQ(a.size, 14);
  EXPECT_EQ(snapshots, 1);

  // Later calls take the launch snapshot again but never move the anchor.
  write("latest.log", "x", 0);
  SetSingboxLogDir(dir_);
  EXPECT_EQ(extensionLogAnchor().path, folder + "/newest.log");
  EXPECT_EQ(snapshots, 2);

  // The hook refers to the local `snapshots`, and TearDown calls SetSingboxLogDir again, so it
  // must be removed before this function returns.
  setSnapshotSingboxLogAtLaunch(nullptr);
  setNELogsRoot("");
}

}  // namespace
}  // namespace config
