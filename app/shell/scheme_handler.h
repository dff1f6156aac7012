// WWWSchemeHandler serves the app's web user interface from the bundle's
// "www" folder under the "app" scheme: the URL's path names a file under the
// root, read whole on the I/O runner and answered with its content type, or
// 404 with no body.  Nothing outside the root is ever served: ".." that
// climbs out, and links whose target lies outside the root, answer 404.
//
//   WWWSchemeHandler h("/usr/share/zephlin/www", ioRun, mainRun);
//   h.start(task);      // task->url() "app://localhost/index_cordova.html"
//   h.stop(task.get()); // no answer reaches a stopped task
//
// Thread-safety: start and stop run on the main thread; reads run on the I/O
// runner (several at once); deliveries come back through the main runner.
// `activeLock_` guards `activeTasks_` and is held only for the set change.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace appshell {

struct SchemeResponse {
  int status = 404;
  std::map<std::string, std::string> headers;
  std::string body;
};

// One request of the web view to the scheme.
class SchemeTask {
 public:
  virtual ~SchemeTask() = default;
  // The request's URL; nullopt when it has none.
  virtual std::optional<std::string> url() const = 0;
  // Response, body and finish in one step.
  virtual void respond(const SchemeResponse& response) = 0;
  virtual void fail(const std::string& domain, int code) = 0;
};

// The "Content-Type" for a file name, by its extension in lower case.
std::string ContentTypeFor(const std::string& fileName);
// An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(long long unixSeconds);

class WWWSchemeHandler : public std::enable_shared_from_this<WWWSchemeHandler> {
 public:
  using Runner = std::function<void(std::function<void()>)>;
  // `root` is the bundle folder "www"; `io` runs file reads, `main` runs
  // deliveries on the main thread.
  WWWSchemeHandler(std::string root, Runner io, Runner main);

  void start(const std::shared_ptr<SchemeTask>& task);
  void stop(const SchemeTask* task);

  // The answer for a URL path (as the URL gives it), read now: the path
  // checks, the read and the response headers.
  SchemeResponse serve(const std::string& urlPath) const;

 private:
  void deliver(const std::shared_ptr<SchemeTask>& task, SchemeResponse response);

  const std::string root_;
  Runner io_, main_;
  std::mutex activeLock_;
  std::set<const SchemeTask*> activeTasks_;  // guarded by activeLock_
};

}  // namespace appshell
