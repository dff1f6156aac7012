/*
 * Drives the log through its public calls and compares the finished lines, with Capture standing
 * in as the sink. The log's sink and level are global to the process, so each test creates its own
 * Capture, whose destructor puts both back for the next one. Last serves the tests that compare
 * exact text, since the time stamp changes from run to run; the others match a pattern or pick out
 * the level.
 */
#include "platform/base/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Captures lines for the test's lifetime, then restores stderr and the
// default level.
class Capture {
 public:
  Capture() {
    slog::SetSink([this](std::string_view line) {
      // The log's own lock only orders the writers; mu_ also covers a Lines() call made while
      // another thread logs.
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~Capture() {
    // The sink holds this object's address, so it must go before the members do. SetSink takes the
    // lock under which sinks run, so no call into lines_ is left once it returns.
    slog::SetSink(nullptr);
    slog::SetLevel(slog::Level::Info);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The line without its time stamp (and trailing newline).
  std::string Last() {
    auto l = Lines();
    if (l.empty()) return "";
    std::string s = l.back();
    auto sp = s.find(' ');
    EXPECT_EQ(s.back(), '\n');
    // The 2 stands for the space after the time stamp and the final newline: in "time=T level=INFO
    // msg=x\n", sp is 6 and the size 24, which leaves the 16 characters "level=INFO msg=x".
    return s.substr(sp + 1, s.size() - sp - 2);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(Slog, LineFormat) {
  Capture cap;
  slog::Info("tunnel connected", "count", 3, "ok", true, "name", "leg-1");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The raw string runs over the line end on purpose: regex_match must cover the whole line,
  // including its newline.
  static const std::regex re(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=INFO msg="tunnel connected" count=3 ok=true name=leg-1
)");
  EXPECT_TRUE(std::regex_match(lines[0], re)) << lines[0];
}

TEST(Slog, ValueQuoting) {
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"a\nb", R"("a\nb")"},
      {"a\r\tb", R"("a\r\tb")"},
      {"k=v", R"("k=v")"},
      {"\x01", R"("\x01")"},
      {"del\x7f", R"("del\x7f")"},
      {R"(back\slash)", R"(back\slash)"},      // a lone backslash needs no quotes
      {R"(a b\c)", R"("a b\\c")"},             // but is escaped inside quotes
      {"caf\xc3\xa9", "caf\xc3\xa9"},          // UTF-8 passes through
  };
  Capture cap;
  for (const Case& c : cases) {
    slog::Info("m", "v", c.value);
    EXPECT_EQ(cap.Last(), "level=INFO msg=m v=" + c.want) << "value: " << c.value;
  }
}

TEST(Slog, MessageAndErrorValues) {
  Capture cap;
  slog::Warn("dial failed", "err", base::Wrap("dial tcp 127.0.0.1:1", base::NewError("connection refused")),
             "none", base::Error());
  EXPECT_EQ(cap.Last(), R"(level=WARN msg="dial failed" err="dial tcp 127.0.0.1:1: connection refused" none=<nil>)");
  slog::Error("x");
  EXPECT_EQ(cap.Last(), "level=ERROR msg=x");
}

TEST(Slog, LevelFiltering) {
  Capture cap;
  struct Case {
    slog::Level min;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {slog::Level::Debug, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {slog::Level::Info, {"INFO", "WARN", "ERROR"}},
      {slog::Level::Warn, {"WARN", "ERROR"}},
      {slog::Level::Error, {"ERROR"}},
  };
  // The capture keeps lines across the cases, so each round starts after those already checked:
  // the Debug round leaves 4, and the Info round reads from index 4.
  size_t seen = 0;
  for (const Case& c : cases) {
    slog::SetLevel(c.min);
    EXPECT_EQ(slog::GetLevel(), c.min);
    slog::Debug("d");
    slog::Info("i");
    slog::Warn("w");
    slog::Error("e");
    auto lines = cap.Lines();
    std::vector<std::string> got;
    for (size_t i = seen; i < lines.size(); ++i) {
      auto p = lines[i].find("level=");
      got.push_back(lines[i].substr(p + 6, lines[i].find(' ', p) - p - 6));
    }
    seen = lines.size();
    EXPECT_EQ(got, c.want);
  }
}

TEST(Slog, ConcurrentLinesStayWhole) {
  Capture cap;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) slog::Info("line", "t", t, "i", i, "pad", std::string(100, 'x'));
    });
  }
  for (auto& th : ts) th.join();
  auto lines = cap.Lines();
  // 4 threads of 200 lines each: a lost line changes the count, a torn one fails the pattern
  // below.
  ASSERT_EQ(lines.size(), 800u);
  static const std::regex re(R"(time=\S+ level=INFO msg=line t=\d i=\d+ pad=x{100}
)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, re)) << l;
}

}  // namespace
