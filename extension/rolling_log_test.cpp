/*
 * Drives RollingLogFiles in a temporary folder with a clock turned by hand, and checks which files
 * exist and what they hold. The fixture supplies small limits, and its time point t stands still
 * until a test moves it. Tests write lines, advance t, then compare the contents in the order of
 * Files(), which they expect to run from oldest to newest.
 */
#include "extension/rolling_log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/support.h"

namespace extlog {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

class RollingLog : public ::testing::Test {
 protected:
  RollingLogOptions options() {
    RollingLogOptions o;
    o.folder = dir.File("logs");
    o.name = "com.example.Ext";
    o.maxFileSize = 100;
    o.maxAge = 60s;
    o.maxFiles = 3;
    o.maxTotalSize = 1000;
    // Reads t through the fixture at each call, so moving t also reaches logs already constructed.
    o.now = [this] { return t; };
    return o;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> contents(const RollingLogFiles& f) {
    std::vector<std::string> out;
    for (const auto& p : f.Files()) out.push_back(read(p));
    return out;
  }
  testsupport::TempDir dir;
  Clock::time_point t = Clock::from_time_t(1'800'000'000);
};

const std::string k40(39, 'a');  // 40 bytes with the line end

TEST_F(RollingLog, ANewFileBeginsAtTheSizeLimit) {
  RollingLogFiles f(options());
  // Two lines make 80 bytes; the third would make 120, past the limit of 100, so it opens a second
  // file.
  for (int i = 0; i < 3; ++i) {
    f.Write(k40 + "\n");
    t += 1ms;
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(contents(f), (V{k40 + "\n" + k40 + "\n", k40 + "\n"}));
  // A line longer than the limit still gets written, alone in its file.
  f.Write(std::string(150, 'b'));
  EXPECT_EQ(contents(f).back(), std::string(150, 'b'));
  const std::string name = f.CurrentPath().substr(f.CurrentPath().find_last_of('/') + 1);
  EXPECT_TRUE(name.starts_with("com.example.Ext-")) << name;
  EXPECT_EQ(name.find(' '), std::string::npos) << name;
  EXPECT_TRUE(name.ends_with(".log")) << name;
}

TEST_F(RollingLog, ANewFileBeginsAtTheAgeLimit) {
  RollingLogFiles f(options());
  f.Write("one\n");
  t += 59s;
  f.Write("two\n");
  // Exactly 60 seconds counts as too old, measured from the file's beginning and not from its
  // latest write, one second ago.
  t += 1s;
  f.Write("three\n");
  using V = std::vector<std::string>;
  EXPECT_EQ(contents(f), (V{"one\ntwo\n", "three\n"}));
}

TEST_F(RollingLog, ARestartContinuesTheNewestFileWhileItIsYoungAndSmall) {
  struct Case {
    const char* what;
    std::chrono::seconds later;
    std::string first;
    size_t files;
  } cases[] = {
      {"young and small: continued", 30s, "start\n", 1},
      {"begun too long ago", 61s, "start\n", 2},
      {"full", 1s, std::string(99, 'x') + "\n", 2},
  };
  for (const auto& c : cases) {
    testsupport::TempDir d;
    auto o = options();
    o.folder = d.File("logs");
    {
      // The first log is gone before the second one opens the same folder, as after a restart.
      RollingLogFiles f(o);
      f.Write(c.first);
    }
    t += c.later;
    RollingLogFiles f(o);
    f.Write("again\n");
    EXPECT_EQ(f.Files().size(), c.files) << c.what;
    EXPECT_TRUE(read(f.CurrentPath()).ends_with("again\n")) << c.what;
  }
}

TEST_F(RollingLog, OldFilesGoBeyondTheCountAndTheTotalSize) {
  ASSERT_EQ(::mkdir(dir.File("logs").c_str(), 0755), 0);
  dir.Write("logs/unrelated.log", "kept");
  dir.Write("logs/com.example.Ext notes.txt", "kept");
  {
    RollingLogFiles f(options());
    for (int i = 0; i < 6; ++i) {
      // Each line is 92 bytes, so two never fit in 100 and every write opens its own file; of 0 to
      // 5 the newest three stay.
      f.Write(std::to_string(i) + std::string(90, 'x') + "\n");
      t += 1s;
    }
    auto files = contents(f);
    ASSERT_EQ(files.size(), 3u) << "the count";
    EXPECT_EQ(files.front()[0], '3');
    EXPECT_EQ(files.back()[0], '5');
  }
  // A total of 200 bytes keeps the newest two 92-byte files.
  auto o = options();
  o.maxTotalSize = 200;
  o.maxFiles = 10;
  RollingLogFiles f(o);
  for (int i = 6; i < 9; ++i) {
    t += 1s;
    f.Write(std::to_string(i) + std::string(90, 'x') + "\n");
    t += 1s;
    f.Write(std::string(20, 'y') + "\n");  // begins the next file
  }
  auto files = contents(f);
  // Counted back from the newest, the sizes are 21, 92, 21 and 92: three files make 134 bytes, a
  // fourth would make 226.
  ASSERT_GE(files.size(), 2u);
  uint64_t total = 0;
  for (const auto& c : files) total += c.size();
  EXPECT_LE(total, 200u);
  EXPECT_EQ(files.back(), std::string(20, 'y') + "\n");
  EXPECT_EQ(read(dir.File("logs/unrelated.log")), "kept");
  EXPECT_EQ(read(dir.File("logs/com.example.Ext notes.txt")), "kept");
}

TEST_F(RollingLog, FilesBegunInOneMillisecondGetTheirOwnNames) {
  auto o = options();
  // Four bytes fill a file, so the second write must open another while the clock stands still; a
  // name made from the time alone would collide.
  o.maxFileSize = 4;
  RollingLogFiles f(o);
  f.Write("1234");
  f.Write("5678");  // same clock reading
  auto files = f.Files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(files[0], files[1]);
  EXPECT_EQ(contents(f), (std::vector<std::string>{"1234", "5678"}));
}

}  // namespace
}  // namespace extlog
