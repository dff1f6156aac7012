/*
 * Tests the scheme handler on real files and links in a temporary folder. Two hand-run queues take
 * the place of the I/O and main runners, so a test decides what happens between request, read and
 * delivery. `fetch` runs a request through both queues, while the tests on stopping and on a lost
 * handler drain them step by step. The recording task keeps the last answer and a count, which
 * tells silence from one answer and from two.
 */
#include "app/shell/scheme_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/shell/shell_testing.h"

namespace appshell {
namespace {

namespace fs = std::filesystem;

// `respond` and `fail` raise the same counter, so a task answered both ways would show 2.
class RecordingTask : public SchemeTask {
 public:
  explicit RecordingTask(std::optional<std::string> u) : url_(std::move(u)) {}
  std::optional<std::string> url() const override { return url_; }
  void respond(const SchemeResponse& r) override {
    ++answers;
    response = r;
  }
  void fail(const std::string& domain, int code) override {
    ++answers;
    failure = domain + ":" + std::to_string(code);
  }
  std::optional<std::string> url_;
  int answers = 0;
  std::optional<SchemeResponse> response;
  std::optional<std::string> failure;
};

class SchemeHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time apart; the removal clears what an
    // earlier run with the same id left.
    dir_ = fs::temp_directory_path() / ("zshell-www-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "www" / "sub");
    // Its name begins with the root's name, so a plain prefix comparison would wrongly let it in.
    fs::create_directories(dir_ / "www-other");
    write("www/index_cordova.html", "<html>start</html>");
    write("www/logo.PNG", "png-bytes");
    write("www/blob", "no extension");
    write("www/data.xyz", "odd extension");
    write("www/app.js", "js");
    write("www/a b.txt", "spaced");
    write("www/sub/page.html", "sub page");
    write("www-other/secret.txt", "outside");
    write("secret.txt", "outside too");
    // Of the two links one leaves the root and one stays in it: only the target may decide, not
    // the fact that it is a link.
    fs::create_symlink(dir_ / "secret.txt", dir_ / "www" / "escape.txt");
    fs::create_symlink(dir_ / "www" / "sub" / "page.html", dir_ / "www" / "inner.html");
    // Has to be owned by a shared_ptr: `start` takes a weak pointer to the handler, and without an
    // owner that would never lock.
    handler_ = std::make_shared<WWWSchemeHandler>((dir_ / "www").string(), io_.runner(), main_.runner());
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& rel, const std::string& body) { std::ofstream(dir_ / rel) << body; }

  std::shared_ptr<RecordingTask> fetch(const std::string& url) {
    auto task = std::make_shared<RecordingTask>(url);
    handler_->start(task);
    // The read is what queues the delivery, so the I/O queue must be drained before the main one.
    io_.drain();
    main_.drain();
    return task;
  }

  fs::path dir_;
  testing::ManualQueue io_, main_;
  std::shared_ptr<WWWSchemeHandler> handler_;
};

// The files outside the root do exist, so their 404 comes from the path checks and not from a
// missing file. "a%2520b.txt" shows the double decoding: first "a%20b.txt", then "a b.txt". "/sub"
// exists too, but is a folder and not a regular file.
TEST_F(SchemeHandlerTest, ServesFilesUnderTheRootAndAnswers404ElsewhereWithoutBody) {
  struct Case {
    const char* url;
    int status;
    const char* body;
    // Null for a 404, which has no content type.
    const char* type;
  } cases[] = {
      {"app://localhost/", 200, "<html>start</html>", "text/html; charset=utf-8"},
      {"app://localhost", 200, "<html>start</html>", "text/html; charset=utf-8"},
      {"app://localhost/logo.PNG", 200, "png-bytes", "image/png"},
      {"app://localhost/blob", 200, "no extension", "application/octet-stream"},
      {"app://localhost/data.xyz", 200, "odd extension", "application/octet-stream"},
      {"app://localhost/app.js?v=3#x", 200, "js", "application/javascript; charset=utf-8"},
      {"app://localhost/sub/../sub/page.html", 200, "sub page", "text/html; charset=utf-8"},
      {"app://localhost/a%2520b.txt", 200, "spaced", "application/octet-stream"},
      {"app://localhost/inner.html", 200, "sub page", "text/html; charset=utf-8"},
      // Leaving the root, encoded or not, and a sibling folder sharing the prefix.
      {"app://localhost/../secret.txt", 404, "", nullptr},
      {"app://localhost/%2e%2e/secret.txt", 404, "", nullptr},
      {"app://localhost/%252e%252e/secret.txt", 404, "", nullptr},
      {"app://localhost/..%2fwww-other/secret.txt", 404, "", nullptr},
      {"app://localhost/sub/../../www-other/secret.txt", 404, "", nullptr},
      // A link inside the folder whose target lies outside it.
      {"app://localhost/escape.txt", 404, "", nullptr},
      {"app://localhost/sub", 404, "", nullptr},
      {"app://localhost/missing.html", 404, "", nullptr},
      {"app://localhost/%00.html", 404, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = fetch(c.url);
    ASSERT_EQ(t->answers, 1);
    ASSERT_TRUE(t->response);
    EXPECT_EQ(t->response->status, c.status);
    EXPECT_EQ(t->response->body, c.body);
    EXPECT_EQ(t->response->headers.at("Access-Control-Allow-Origin"), "*");
    if (c.type) {
      EXPECT_EQ(t->response->headers.at("Content-Type"), c.type);
      EXPECT_TRUE(t->response->headers.count("Last-Modified"));
    } else {
      // The one header is the access header checked above; a 404 names neither type nor date.
      EXPECT_EQ(t->response->headers.size(), 1u);
    }
  }
}

// The last two names have no extension: one has its dot in the folder part, the other begins with
// its only dot.
TEST_F(SchemeHandlerTest, ContentTypesByExtensionInLowerCase) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.htm", "text/html; charset=utf-8"}, {"a.MJS", "application/javascript; charset=utf-8"},
      {"a.json", "application/json; charset=utf-8"}, {"a.css", "text/css; charset=utf-8"},
      {"a.jpeg", "image/jpeg"}, {"a.gif", "image/gif"}, {"a.svg", "image/svg+xml"},
      {"a.webp", "image/webp"}, {"a.ico", "image/x-icon"}, {"a.woff2", "font/woff2"},
      {"a.ttf", "font/ttf"}, {"a.otf", "font/otf"}, {"a.wasm", "application/wasm"},
      {"dir.png/file", "application/octet-stream"}, {".png", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentTypeFor(c.name), c.type) << c.name;
}

TEST_F(SchemeHandlerTest, LastModifiedIsTheFilesDateInGmt) {
  // The second entry is the modification time, the one the handler reports. 784111777 s is 9075
  // days and 31777 s: 31777 s is 08:49:37, and 9075 days are 1296 weeks and 3 days, which leads
  // from Thursday, 1 January 1970, to a Sunday.
  struct timespec times[2] = {{784111777, 0}, {784111777, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "www/app.js").c_str(), times, 0), 0);
  auto t = fetch("app://localhost/app.js");
  ASSERT_TRUE(t->response);
  EXPECT_EQ(t->response->headers.at("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST_F(SchemeHandlerTest, RequestWithoutUrlFailsAtOnce) {
  auto task = std::make_shared<RecordingTask>(std::nullopt);
  handler_->start(task);
  // Checked before a queue is drained: the failure comes from within `start`. The count after the
  // drains shows that nothing was queued besides.
  EXPECT_EQ(task->failure, "www:-1");
  io_.drain();
  main_.drain();
  EXPECT_EQ(task->answers, 1);
}

TEST_F(SchemeHandlerTest, StoppedTaskGetsNothing) {
  // Stopped while the file is read, and stopped after the read but before delivery.
  for (int when = 0; when < 2; ++when) {
    auto task = std::make_shared<RecordingTask>("app://localhost/");
    handler_->start(task);
    if (when == 1) io_.drain();
    // In the first round the read has yet to run and still does so below; in the second its
    // delivery is already waiting. Both end at the active set, which no longer holds the task.
    handler_->stop(task.get());
    io_.drain();
    main_.drain();
    EXPECT_EQ(task->answers, 0) << when;
  }
}

TEST_F(SchemeHandlerTest, HandlerGoneBeforeDeliveryAnswersNothing) {
  auto task = std::make_shared<RecordingTask>("app://localhost/");
  handler_->start(task);
  io_.drain();
  // Drops the last owner, as the queued delivery holds only a weak pointer. The task is still
  // listed as active, so it is the failed lock that keeps it unanswered.
  handler_.reset();
  main_.drain();
  EXPECT_EQ(task->answers, 0);
}

}  // namespace
}  // namespace appshell
