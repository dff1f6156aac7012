// A cookie store kept in a file.
//
//   auto jar = http::PersistentCookieJar::Open("/data/services/x/cookies.json");
//   http::Client client({.jar = *jar});
//
// The file is JSON ({"cookies": [...]}) and is rewritten whole after every
// change: a temporary file beside it, created exclusively with mode 0600
// (cookies are credentials), synced and renamed over the file.  Opening a
// jar whose file does not exist gives an empty jar; a file that cannot be
// parsed is logged and treated as empty (the next save replaces it); a path
// that is a link, or not a regular file, is refused.
//
// Matching follows RFC 6265: a cookie without Domain belongs to its host
// only; a Domain attribute must be the request host or a name above it that
// has at least one dot (IP addresses take host-only cookies); paths match
// by prefix at a '/' boundary; Secure cookies go only over https; expired
// cookies are dropped.  Cookies without an expiry are kept in the file too,
// since the store outlives the process on purpose.
//
// Bounds: name and value together at most 4096 bytes, at most 50 cookies per
// domain and 1000 in all (the oldest go first); the file is read up to 1 MiB.
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/http/cookie.h"

namespace http {

class PersistentCookieJar : public CookieJar {
 public:
  using NowFunc = std::function<std::chrono::system_clock::time_point()>;

  // `now` replaces the wall clock (tests).
  static base::Result<std::shared_ptr<PersistentCookieJar>> Open(std::string path, NowFunc now = nullptr);

  void SetCookies(const URL& u, const std::vector<Cookie>& cookies) override;
  std::vector<Cookie> Cookies(const URL& u) override;

  // Writes the file now (SetCookies does so after each change).
  base::Error Save();
  size_t Size();
  const std::string& Path() const { return path_; }

  struct Entry {
    std::string name, value, domain, path;
    bool hostOnly = true;
    bool secure = false;
    bool httpOnly = false;
    // Unix milliseconds; 0 = no expiry.
    int64_t expires = 0;
    int64_t created = 0;
    uint64_t seq = 0;  // creation order inside one millisecond
  };

 private:
  PersistentCookieJar(std::string path, NowFunc now) : path_(std::move(path)), now_(std::move(now)) {}
  base::Error load();
  base::Error saveLocked();
  int64_t nowMs() const;
  void dropExpiredLocked(int64_t now);

  std::string path_;
  NowFunc now_;
  std::mutex mu_;
  std::vector<Entry> entries_;
  uint64_t nextSeq_ = 1;
};

}  // namespace http
