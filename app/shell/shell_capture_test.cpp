/*
 * Runs real shell scripts, written to a folder of this process, through `captureProgramOutput`,
 * and offers `shellCapture` paths on and off its list. Where a deadline matters the test also
 * measures the time taken, since a null answer alone does not tell which limit ended the capture.
 */
#include "app/shell/shell_capture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/shell/shell_log.h"
#include "platform/base/runtime.h"
#include "platform/base/task.h"

namespace appshell {
namespace {

namespace fs = std::filesystem;

class ShellCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zshell-capture-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A small tool: a shell script in the test's folder.
  std::string tool(const std::string& name, const std::string& body) {
    auto p = (dir_ / name).string();
    // The stream is a temporary and closes at the end of this statement; Linux refuses to execute
    // a file still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  static double secondsOf(const std::function<void()>& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  fs::path dir_;
};

// The first case passes shell syntax as an argument: it comes back as text, because it reaches the
// script as one word, "$1". In the environment case `HOME` is empty, as the tool gets only `PATH`
// and `LC_ALL`.
TEST_F(ShellCaptureTest, AnswersTheToolsOutput) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> args;
    std::optional<std::string> want;
  } cases[] = {
      {"plain output", "echo \"gateway: $1\"", {"10.0.0.1; rm -rf /"}, "gateway: 10.0.0.1; rm -rf /\n"},
      {"a failing tool still answers its output", "echo partial; exit 3", {}, "partial\n"},
      {"invalid UTF-8 is an empty text", "printf 'ok\\377'", {}, ""},
      {"standard input is empty", "cat", {}, ""},
      {"standard error is not captured", "echo err >&2; echo out", {}, "out\n"},
      {"a fixed environment", "echo \"$LC_ALL|$HOME\"", {}, "C|\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(captureProgramOutput(tool("t.sh", c.body), c.args, 5), c.want) << c.name;
  }
  EXPECT_FALSE(captureProgramOutput((dir_ / "missing").string(), {}, 1));
  EXPECT_FALSE(captureProgramOutput("t.sh", {}, 1));  // only absolute paths
}

TEST_F(ShellCaptureTest, ATimeOutEndsTheTool) {
  ShellLogCapture log;
  // Starts with a value, so that the check below proves the call returned nullopt.
  std::optional<std::string> out = "unset";
  // It ends at the termination request.
  double took = secondsOf([&] { out = captureProgramOutput(tool("slow.sh", "echo started; exec sleep 30"), {}, 0.2); });
  EXPECT_FALSE(out);
  // The 0.2 s time-out plus a prompt exit; the limit also leaves room for the 0.5 s grace.
  EXPECT_LT(took, 1.0);
  // The message rounds to whole seconds, so 0.2 reads "0s".
  EXPECT_TRUE(log.has("[webview] metrics: " + (dir_ / "slow.sh").string() + " timed out after 0s, killed"));
  // One that ignores it is killed half a second later, with what it started.
  auto stubborn = tool("stubborn.sh", "trap '' TERM; sleep 30 & sleep 30");
  took = secondsOf([&] { out = captureProgramOutput(stubborn, {}, 0.2); });
  EXPECT_FALSE(out);
  // 0.2 s time-out and 0.5 s grace make 0.7 s, less a little slack.
  EXPECT_GE(took, 0.65);
  EXPECT_LT(took, 2.0);
}

// A capture runs on a task of the pool: while the tool works it waits
// through the kit, holding no pool thread in the system.
TEST_F(ShellCaptureTest, ACaptureInATaskHoldsNoPoolThread) {
  if (!base::PooledTasks()) GTEST_SKIP() << "tasks run on threads of their own (ZEPHLIN_TASKS=threads)";
  const std::string slow = tool("slow.sh", "sleep 0.4; echo done");
  // An empty task runs to its end before the count is taken, so what the first spawn may add is
  // not charged to the capture.
  base::spawn("capture-start", [] {}).Join();
  const size_t before = base::BlockingWaitsFlagged();
  std::optional<std::string> out;
  base::spawn("capture", [&] { out = captureProgramOutput(slow, {}, 5); }).Join();
  EXPECT_EQ(out, "done\n");
  EXPECT_EQ(base::BlockingWaitsFlagged(), before);
}

TEST_F(ShellCaptureTest, OutputMustEndAndStayBounded) {
  CaptureLimits limits;
  limits.readGrace = 0.2;
  limits.maxOutput = 1000;
  // The tool exits but leaves a process holding its output open.
  double took = 0;
  std::optional<std::string> out = "unset";
  // The shell exits at once while its background sleep keeps the pipe open, so the 0.2 s read
  // grace ends this, well before the 5 s time-out.
  took = secondsOf([&] { out = captureProgramOutput(tool("left.sh", "sleep 30 &\necho done"), {}, 5, limits); });
  EXPECT_FALSE(out);
  EXPECT_LT(took, 2.0);
  EXPECT_FALSE(captureProgramOutput(tool("big.sh", "head -c 5000 /dev/zero"), {}, 5, limits));
  // Exactly 1000 bytes still pass: only a total above `maxOutput` overflows.
  EXPECT_EQ(captureProgramOutput(tool("fits.sh", "head -c 1000 /dev/zero | tr '\\0' x"), {}, 5, limits),
            std::string(1000, 'x'));
}

TEST_F(ShellCaptureTest, OnlyTheSystemToolsRun) {
  // Created only if a refused command ran after all; a null answer could also come from a failed
  // start.
  auto marker = dir_ / "ran";
  auto t = tool("other.sh", "touch " + marker.string());
  EXPECT_FALSE(shellCapture(t, {}, 1));
  EXPECT_FALSE(shellCapture("/bin/sh", {"-c", "touch " + marker.string()}, 1));
  EXPECT_FALSE(fs::exists(marker));
  for (const char* ip : kSystemTools) {
    // The list holds possible places for one tool, so the first one present is enough.
    if (::access(ip, X_OK) != 0) continue;
    auto v = shellCapture(ip, {"-V"}, 5);
    ASSERT_TRUE(v);
    EXPECT_NE(v->find("iproute2"), std::string::npos) << *v;
    return;
  }
  GTEST_SKIP() << "no ip tool installed (iproute2)";
}

}  // namespace
}  // namespace appshell
