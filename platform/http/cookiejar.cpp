/*
 * Keeps cookies in memory and mirrors them to a JSON file. Open builds a jar and loads the file
 * before anyone else can hold the jar, so load takes no lock; after that mu_ guards entries_ and
 * nextSeq_, and the methods ending in Locked expect it held. SetCookies turns parsed cookies into
 * entries, bounds the list and rewrites the file when something changed; Cookies picks and orders
 * those that fit a request. Times are milliseconds since the epoch, and an expires of 0 means no
 * expiry.
 */
#include "platform/http/cookiejar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/base/log.h"
#include "platform/base/netaddr.h"
#include "platform/http/message.h"
#include "platform/base/text.h"

namespace http {
namespace {

constexpr size_t kMaxCookieBytes = 4096;
constexpr size_t kMaxPerDomain = 50;
constexpr size_t kMaxCookies = 1000;
constexpr size_t kMaxFileBytes = 1 << 20;


bool isIP(const std::string& host) { return base::IPAddr::Parse(host).has_value(); }

// A path in the form it has on the request line: bytes outside ASCII
// percent-encoded.  Paths are stored and matched in this form, so the JSON
// file (UTF-8 only) can hold every path a server or a redirect may give.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto b = static_cast<unsigned char>(ch);
    // '%' is ASCII and stays as it is, so escaping an already escaped path changes nothing and
    // load can run it again.
    if (b < 0x80) {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

// The directory part of the request path (RFC 6265 5.1.4 default-path).
std::string defaultPath(const std::string& path) {
  if (path.empty() || path.front() != '/') return "/";
  // "/a/b" gives "/a", "/a/" gives "/a", and "/a" gives "/".
  size_t slash = path.rfind('/');
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The cookie path must not be empty, because of back(). "/docs" covers "/docs" and "/docs/x" but
// not "/docsearch". Past the prefix test the request path is the longer one, so the index is in
// range.
bool pathMatch(const std::string& reqPath, const std::string& cookiePath) {
  if (reqPath == cookiePath) return true;
  if (reqPath.compare(0, cookiePath.size(), cookiePath) != 0) return false;
  return cookiePath.back() == '/' || reqPath[cookiePath.size()] == '/';
}

// For the domain "example.com", "a.example.com" matches and "badexample.com" fails on the dot. The
// size test comes first so the subtractions cannot wrap.
bool domainMatch(const PersistentCookieJar::Entry& e, const std::string& host) {
  if (e.hostOnly) return host == e.domain;
  if (host == e.domain) return true;
  return !isIP(host) && host.size() > e.domain.size() &&
         host.compare(host.size() - e.domain.size(), e.domain.size(), e.domain) == 0 &&
         host[host.size() - e.domain.size() - 1] == '.';
}

std::string requestPath(const URL& u) { return u.path.empty() ? "/" : escapePath(u.path); }

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool validStored(const PersistentCookieJar::Entry& e) {
  return ValidToken(e.name) && ValidHeaderValue(e.value) && e.value.find(';') == std::string::npos &&
         !e.domain.empty() && ValidHeaderValue(e.domain) && !e.path.empty() && e.path.front() == '/' &&
         ValidHeaderValue(e.path) && e.name.size() + e.value.size() <= kMaxCookieBytes;
}

}  // namespace

// A missing, oversized or unparsable file gives an empty jar; errors are left for a file that
// cannot be opened or is not a regular one.
base::Result<std::shared_ptr<PersistentCookieJar>> PersistentCookieJar::Open(std::string path, NowFunc now) {
  if (path.empty()) return base::NewError("cookie jar: a file name is required");
  std::shared_ptr<PersistentCookieJar> jar(new PersistentCookieJar(std::move(path), std::move(now)));
  if (auto err = jar->load()) return err;
  return jar;
}

int64_t PersistentCookieJar::nowMs() const {
  auto t = now_ ? now_() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

base::Error PersistentCookieJar::load() {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, and O_NOFOLLOW refuses a
  // symlink as the last path component. The fstat below looks at the opened descriptor, so the
  // file checked is the one read.
  int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return base::SysErr("open " + path_, errno);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::NewError("cookie jar: " + path_ + " is not a regular file");
  }
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxFileBytes) break;
  }
  ::close(fd);
  if (text.size() > kMaxFileBytes) {
    slog::Warn("ignoring an oversized cookie file", "path", path_);
    return {};
  }
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("cookies") || !doc["cookies"].is_array()) {
    slog::Warn("ignoring an unreadable cookie file", "path", path_);
    return {};
  }
  int64_t now = nowMs();
  for (const auto& j : doc["cookies"]) {
    if (!j.is_object()) continue;
    Entry e;
    // value() throws when a key is present with the wrong type; that costs this record, not the
    // whole file.
    try {
      e.name = j.value("name", "");
      e.value = j.value("value", "");
      e.domain = base::LowerASCII(j.value("domain", ""));
      e.path = escapePath(j.value("path", ""));
      e.hostOnly = j.value("hostOnly", true);
      e.secure = j.value("secure", false);
      e.httpOnly = j.value("httpOnly", false);
      e.expires = j.value("expires", int64_t{0});
      e.created = j.value("created", int64_t{0});
    } catch (const nlohmann::json::exception&) {
      continue;
    }
    if (!validStored(e) || (e.expires != 0 && e.expires <= now)) continue;
    // seq is not saved; numbering by file order brings back the order among cookies with the same
    // created time.
    e.seq = nextSeq_++;
    entries_.push_back(std::move(e));
    if (entries_.size() >= kMaxCookies) break;
  }
  return {};
}

void PersistentCookieJar::dropExpiredLocked(int64_t now) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [now](const Entry& e) { return e.expires != 0 && e.expires <= now; }),
                 entries_.end());
}

void PersistentCookieJar::SetCookies(const URL& u, const std::vector<Cookie>& cookies) {
  const std::string host = u.Hostname();
  if (host.empty()) return;
  std::lock_guard lk(mu_);
  int64_t now = nowMs();
  bool changed = false;
  for (const auto& c : cookies) {
    if (c.name.size() + c.value.size() > kMaxCookieBytes) continue;
    Entry e;
    e.name = c.name;
    e.value = c.value;
    e.secure = c.secure;
    e.httpOnly = c.httpOnly;
    e.path = c.path.empty() || c.path.front() != '/' ? defaultPath(requestPath(u)) : escapePath(c.path);
    std::string domain = base::LowerASCII(c.domain);
    while (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
    if (domain.empty() || domain == host) {
      e.domain = host;
      // Without Domain the cookie goes back to this host alone; naming the host itself opens it to
      // subdomains too, except for an address.
      e.hostOnly = domain.empty() || isIP(host);
    } else {
      bool below = !isIP(host) && host.size() > domain.size() &&
                   host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
                   host[host.size() - domain.size() - 1] == '.';
      if (!below || domain.find('.') == std::string::npos) continue;  // a foreign or top-level domain
      e.domain = domain;
      e.hostOnly = false;
    }
    bool remove = false;
    // Max-Age wins over Expires when both are given.
    if (c.maxAge) {
      if (*c.maxAge <= 0) {
        remove = true;
      } else {
        // Capped before the multiplication: 2^40 seconds times 1000 is about 1.1e15 and fits,
        // while a raw 64-bit Max-Age could overflow. 3600 adds 3,600,000 ms.
        e.expires = now + std::min<int64_t>(*c.maxAge, int64_t{1} << 40) * 1000;
      }
    } else if (c.expires) {
      e.expires = std::chrono::duration_cast<std::chrono::milliseconds>(c.expires->time_since_epoch()).count();
      if (e.expires <= now) remove = true;
    }
    auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& x) {
      return x.name == e.name && x.domain == e.domain && x.path == e.path;
    });
    if (remove) {
      if (same != entries_.end()) {
        entries_.erase(same);
        changed = true;
      }
      continue;
    }
    if (same != entries_.end()) {
      // A replacement takes over the age of the old entry, so a renewed cookie keeps its place in
      // sending order and in eviction.
      e.created = same->created;
      e.seq = same->seq;
      *same = std::move(e);
    } else {
      e.created = now;
      e.seq = nextSeq_++;
      entries_.push_back(std::move(e));
    }
    changed = true;
  }
  if (!changed) return;
  // Expired entries go first so they do not count against the bounds below.
  dropExpiredLocked(now);
  // Bounds: the oldest cookies of a crowded domain, then of the whole jar, go.
  std::map<std::string, size_t> perDomain;
  for (const auto& e : entries_) perDomain[e.domain]++;
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    return a.created != b.created ? a.created < b.created : a.seq < b.seq;
  });
  // The list is sorted oldest first, so with 52 cookies in a domain the first two met are erased
  // and the count stops at 50.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (perDomain[it->domain] > kMaxPerDomain) {
      perDomain[it->domain]--;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  if (entries_.size() > kMaxCookies) entries_.erase(entries_.begin(), entries_.end() - kMaxCookies);
  if (auto err = saveLocked()) slog::Warn("failed to save cookies", "path", path_, "err", err);
}

std::vector<Cookie> PersistentCookieJar::Cookies(const URL& u) {
  const std::string host = u.Hostname();
  const std::string path = requestPath(u);
  const bool https = u.scheme == "https";
  std::lock_guard lk(mu_);
  int64_t now = nowMs();
  // These pointers hold only while mu_ is held and entries_ is untouched, so the results are
  // copied out before returning.
  std::vector<const Entry*> found;
  for (const auto& e : entries_) {
    // Expired entries are skipped here but not erased; that waits for the next change in
    // SetCookies.
    if (e.expires != 0 && e.expires <= now) continue;
    if (e.secure && !https) continue;
    if (!domainMatch(e, host) || !pathMatch(path, e.path)) continue;
    found.push_back(&e);
  }
  std::stable_sort(found.begin(), found.end(), [](const Entry* a, const Entry* b) {
    // Longer paths come first, so "/docs/api" precedes "/docs"; ties go to the older cookie.
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->created != b->created ? a->created < b->created : a->seq < b->seq;
  });
  std::vector<Cookie> out;
  for (const Entry* e : found) {
    Cookie c;
    c.name = e->name;
    c.value = e->value;
    c.domain = e->domain;
    c.path = e->path;
    c.secure = e->secure;
    c.httpOnly = e->httpOnly;
    out.push_back(std::move(c));
  }
  return out;
}

size_t PersistentCookieJar::Size() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

base::Error PersistentCookieJar::Save() {
  std::lock_guard lk(mu_);
  return saveLocked();
}

// Writes a complete temporary file, then renames it over the old one, so a failure along the way
// leaves the old file in place. mu_ must be held.
base::Error PersistentCookieJar::saveLocked() {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries_) {
    nlohmann::json j = {{"name", e.name},         {"value", e.value},       {"domain", e.domain},
                        {"path", e.path},         {"hostOnly", e.hostOnly}, {"secure", e.secure},
                        {"httpOnly", e.httpOnly}, {"created", e.created}};
    if (e.expires != 0) j["expires"] = e.expires;
    list.push_back(std::move(j));
  }
  std::string text;
  try {
    text = nlohmann::json{{"cookies", list}}.dump(1) + "\n";
  } catch (const nlohmann::json::exception& e) {
    // Nothing stored should fail here; if it ever does, the file stays as it
    // was and the caller gets the error rather than an exception.
    return base::NewError(std::string("cookie jar: cannot write cookies: ") + e.what());
  }

  static std::atomic<uint64_t> counter{0};
  // The temporary file sits in the target's directory, since rename cannot cross file systems. The
  // process id and the counter keep concurrent saves on separate names.
  std::string tmp = dirOf(path_) + "/." + baseOf(path_) + "." + std::to_string(::getpid()) + "." +
                    std::to_string(counter.fetch_add(1)) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::SysErr("create " + tmp, errno);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved at once, because close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::SysErr("write " + tmp, e);
    }
    off += static_cast<size_t>(n);
  }
  // The data is forced to disk before the rename, or a crash could leave the name on an incomplete
  // file. close runs even if fsync failed, and the first error is kept.
  int syncErr = ::fsync(fd) != 0 ? errno : 0;
  if (::close(fd) != 0 && syncErr == 0) syncErr = errno;
  if (syncErr != 0) {
    int e = syncErr;
    ::unlink(tmp.c_str());
    return base::SysErr("sync " + tmp, e);
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::SysErr("rename " + tmp, e);
  }
  return {};
}

}  // namespace http
