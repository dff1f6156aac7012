/*
 * Answers web view requests with files from one folder. `start` decodes the URL's path, records
 * the task as active and queues `serve` on the I/O runner; `deliver` then queues the answer on the
 * main runner, where the task is answered only if it is still in the active set. `stop` just takes
 * the task out of that set, so a read already queued still runs and its answer is dropped. `serve`
 * changes no member, which lets reads overlap.
 */
#include "app/shell/scheme_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "app/shell/url_text.h"
#include "platform/base/text.h"

namespace appshell {

namespace {

const char* const kIndexPath = "/index_cordova.html";

// `path` (absolute) with "." and ".." resolved and repeated slashes folded,
// without looking at the file system.
std::string standardizePath(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      // A ".." at the top is dropped: "/srv/www/../../../x" gives "/x".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// The slash test keeps "/srv/www-other/a" out of "/srv/www". The root itself does not count as
// inside.
bool inside(const std::string& path, const std::string& root) {
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

SchemeResponse notFound() {
  SchemeResponse r;
  r.status = 404;
  r.headers["Access-Control-Allow-Origin"] = "*";
  return r;
}

}  // namespace

std::string ContentTypeFor(const std::string& fileName) {
  static const std::map<std::string, std::string> types = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"js", "application/javascript; charset=utf-8"}, {"mjs", "application/javascript; charset=utf-8"},
      {"json", "application/json; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
      {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"svg", "image/svg+xml"}, {"webp", "image/webp"}, {"ico", "image/x-icon"},
      {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"otf", "font/otf"},
      {"wasm", "application/wasm"},
  };
  // The folder part goes first, so the dot in "dir.png/file" is not taken for an extension.
  auto slash = fileName.rfind('/');
  std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    auto it = types.find(base::LowerASCII(base.substr(dot + 1)));
    if (it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

std::string HttpDate(long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Names come from tables because strftime's follow the locale, while HTTP dates are in English.
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Standardizing turns "/srv/www/" into "/srv/www", the form without an end slash that `inside`
// relies on.
WWWSchemeHandler::WWWSchemeHandler(std::string root, Runner io, Runner main)
    : root_(standardizePath(std::move(root))), io_(std::move(io)), main_(std::move(main)) {}

SchemeResponse WWWSchemeHandler::serve(const std::string& urlPath) const {
  std::string path = urlPath;
  if (path.empty() || path == "/") path = kIndexPath;
  // The path is decoded once more: a file name may carry an escaped "%".
  if (auto again = PercentDecode(path)) path = *again;
  // Must follow the second decoding: "%252e%252e" arrives here as "%2e%2e" and has only now become
  // "..".
  std::string file = standardizePath(root_ + "/" + path);
  if (!inside(file, root_)) return notFound();
  // A link inside the folder must not lead out of it.
  auto realRoot = realPath(root_);
  // Both sides are resolved, as the root may itself be reached through a link; a real file path
  // would then never match the plain `root_`.
  auto realFile = realPath(file);
  if (!realRoot || !realFile || !inside(*realFile, *realRoot)) return notFound();

  int fd = ::open(realFile->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return notFound();
  struct stat st{};
  // A folder opens for reading without error, so the type is checked here. Asking the descriptor,
  // not the path, ties type and date to the file being read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return notFound();
  }
  std::string body;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A failure midway drops what was gathered, so a cut-off file is never answered with 200.
    if (n < 0) {
      ::close(fd);
      return notFound();
    }
    if (n == 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  SchemeResponse r;
  r.status = 200;
  // The type follows the requested name, not the name of a link's target.
  r.headers["Content-Type"] = ContentTypeFor(file);
  r.headers["Access-Control-Allow-Origin"] = "*";
  r.headers["Last-Modified"] = HttpDate(st.st_mtim.tv_sec);
  r.body = std::move(body);
  return r;
}

void WWWSchemeHandler::start(const std::shared_ptr<SchemeTask>& task) {
  auto url = task->url();
  if (!url) {
    task->fail("www", -1);
    return;
  }
  std::string path;
  // Text that does not decode is kept raw: "/%00.html" goes on as it stands and is looked up under
  // that name.
  if (auto parts = SplitUrl(*url)) path = PercentDecode(parts->path).value_or(parts->path);
  {
    std::lock_guard<std::mutex> g(activeLock_);
    // Added before the read is queued, so that `deliver` finds the task even if the runner works
    // at once.
    activeTasks_.insert(task.get());
  }
  // Queued work does not keep the handler alive, but it does hold the task, so the raw pointer in
  // the set cannot be reused by another task meanwhile.
  std::weak_ptr<WWWSchemeHandler> weak = weak_from_this();
  io_([weak, task, path] {
    auto self = weak.lock();
    if (!self) return;
    self->deliver(task, self->serve(path));
  });
}

void WWWSchemeHandler::stop(const SchemeTask* task) {
  std::lock_guard<std::mutex> g(activeLock_);
  activeTasks_.erase(task);
}

void WWWSchemeHandler::deliver(const std::shared_ptr<SchemeTask>& task, SchemeResponse response) {
  std::weak_ptr<WWWSchemeHandler> weak = weak_from_this();
  main_([weak, task, response = std::move(response)] {
    auto self = weak.lock();
    if (!self) return;
    bool wasActive;
    {
      std::lock_guard<std::mutex> g(self->activeLock_);
      // Erasing is also the test, so one `start` leads to one answer at most. The lock is released
      // before `respond`, which may therefore call `stop`.
      wasActive = self->activeTasks_.erase(task.get()) > 0;
    }
    if (wasActive) task->respond(response);
  });
}

}  // namespace appshell
