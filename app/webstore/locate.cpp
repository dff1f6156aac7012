// Locating one origin's store file inside an app's web data folder, and
// reading small files without following links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "app/common/digest.h"
#include "app/common/utf8.h"
#include "app/webstore/reader.h"
#include "platform/locations/locations.h"

namespace legacywebstore {
namespace {

namespace fs = std::filesystem;

// Path below one origin's folder; the search by origin file and the salted name both append it.
constexpr const char* kDatabase = "LocalStorage/localstorage.sqlite3";

// Sorting makes the search independent of the order in which the file system lists entries. A
// missing folder, or a plain file such as "salt" among the origin folders, gives an empty list.
std::vector<std::string> sortedEntries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// lstat looks at the entry itself, so a link counts as present whatever it points to.
bool existsPath(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

// Little-endian readers over the origin file.
struct Cursor {
  const std::string& b;
  // Stays at or below b.size(), since the readers check the remaining length before advancing;
  // otherwise b.size() - pos would wrap around.
  size_t pos = 0;
  bool take(size_t n) {
    if (b.size() - pos < n) return false;
    pos += n;
    return true;
  }
  // Neither checks bounds nor advances, so the caller does both. The bytes 90 1F give 0x1F90,
  // which is 8080.
  uint64_t le(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(b[pos + i])) << (8 * i);
    return v;
  }
};

// A record is a 4-byte length in characters, a width flag, then the text. "app" takes 8 bytes with
// flag 1 (03 00 00 00 01 61 70 70) and 11 with flag 0, where each unit has two bytes.
std::optional<std::string> readStringRecord(Cursor& c) {
  if (c.b.size() - c.pos < 5) return std::nullopt;
  uint64_t len = c.le(4);
  uint8_t flag = static_cast<uint8_t>(c.b[c.pos + 4]);
  c.pos += 5;
  if (len > 4096 || flag > 1) return std::nullopt;
  std::u16string units;
  if (flag == 1) {
    if (c.b.size() - c.pos < len) return std::nullopt;
    for (size_t i = 0; i < len; ++i) units.push_back(static_cast<uint8_t>(c.b[c.pos + i]));  // Latin-1
    c.pos += len;
  } else {
    if (c.b.size() - c.pos < len * 2) return std::nullopt;
    for (size_t i = 0; i < len; ++i) {
      units.push_back(static_cast<char16_t>(c.le(2)));
      c.pos += 2;
    }
  }
  // As UTF-8, so that both widths of one text compare equal.
  return appcommon::utf16ToUtf8(units);
}

std::optional<Origin> readOrigin(Cursor& c) {
  Origin o;
  auto scheme = readStringRecord(c);
  if (!scheme) return std::nullopt;
  auto host = readStringRecord(c);
  if (!host) return std::nullopt;
  if (c.b.size() - c.pos < 1) return std::nullopt;
  uint8_t marker = static_cast<uint8_t>(c.b[c.pos++]);
  if (marker == 1) {
    if (c.b.size() - c.pos < 2) return std::nullopt;
    o.port = static_cast<uint16_t>(c.le(2));
    c.pos += 2;
  } else if (marker != 0) {
    return std::nullopt;
  }
  o.scheme = std::move(*scheme);
  o.host = std::move(*host);
  return o;
}

}  // namespace

// The two origins lie back to back and share one cursor, so the second starts where the first
// ended. Bytes after the second are not looked at.
std::optional<std::pair<Origin, Origin>> parseOriginFile(const std::string& bytes) {
  Cursor c{bytes};
  auto top = readOrigin(c);
  if (!top) return std::nullopt;
  auto frame = readOrigin(c);
  if (!frame) return std::nullopt;
  return std::make_pair(std::move(*top), std::move(*frame));
}

std::string saltedOriginName(const std::string& scheme, const std::string& host, const std::string& salt) {
  return appcommon::base64UrlNoPad([&] {
    auto d = appcommon::sha256(scheme + "://" + host + salt);
    return std::string(d.begin(), d.end());
  }());
}

std::optional<LocatedStore> locateStoreFile(const std::string& dataFolder, const std::string& scheme,
                                            const std::string& host) {
  const std::string storage = dataFolder + "/" + std::string(locations::kWebKitOriginStorage);
  // No port is set, so a stored origin that names one, even port 80, compares unequal.
  const Origin wanted{scheme, host, std::nullopt};
  for (const auto& d1 : sortedEntries(storage)) {
    for (const auto& d2 : sortedEntries(d1)) {
      std::string db = d2 + "/" + kDatabase;
      if (!existsPath(db)) continue;
      BoundedRead origin = readBoundedFile(d2 + "/origin", kOriginFileLimit);
      if (origin.status != BoundedRead::ok) continue;
      auto parsed = parseOriginFile(origin.bytes);
      if (parsed && parsed->first == wanted && parsed->second == wanted) return LocatedStore{db, "origin file"};
    }
  }
  BoundedRead salt = readBoundedFile(storage + "/salt", kSaltLimit);
  if (salt.status == BoundedRead::ok && !salt.bytes.empty()) {
    std::string h = saltedOriginName(scheme, host, salt.bytes);
    // The same name appears at both levels because the top-frame and frame origins are equal here.
    std::string db = storage + "/" + h + "/" + h + "/" + kDatabase;
    if (existsPath(db)) return LocatedStore{db, "salt hash"};
  }
  std::string older =
      dataFolder + "/" + std::string(locations::kWebKitOlderLocalStorage) + "/" + scheme + "_" + host + "_0.localstorage";
  if (existsPath(older)) return LocatedStore{older, "pre-macOS 14 file"};
  return std::nullopt;
}

BoundedRead readBoundedFile(const std::string& path, uint64_t limit) {
  BoundedRead out;
  // O_NOFOLLOW makes a link as the last path component fail with ELOOP, reported as refused.
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    out.status = (errno == ENOENT || errno == ENOTDIR) ? BoundedRead::missing
                 : errno == ELOOP                      ? BoundedRead::refused
                                                       : BoundedRead::failed;
    return out;
  }
  struct stat st {};
  // Checked on the open descriptor, so the answer concerns the very file that is read below.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) {
    close(fd);
    out.status = BoundedRead::refused;
    return out;
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      out.status = BoundedRead::failed;
      return out;
    }
    if (n == 0) break;
    // The file may grow after fstat, so the limit is enforced again on the bytes received; exactly
    // `limit` bytes still pass.
    if (bytes.size() + static_cast<size_t>(n) > limit) {
      close(fd);
      out.status = BoundedRead::refused;
      return out;
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  out.status = BoundedRead::ok;
  out.bytes = std::move(bytes);
  return out;
}

}  // namespace legacywebstore
