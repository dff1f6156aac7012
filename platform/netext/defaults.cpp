/*
 * Keeps settings as one JSON object per file, and provides the file and folder helpers around it.
 * A UserDefaults holds no cached values: reads parse the whole file, and changes load it, edit one
 * key and replace it through WriteFileAtomic(). Both run under a mutex chosen by path, so separate
 * objects on one file take turns within the process. Binary values travel as base64 inside a small
 * marker object.
 */
#include "platform/netext/defaults.h"

#include "platform/locations/locations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace netext {

namespace {

// The returned reference stays valid after mapMu is released, because entries are not erased and
// each mutex sits in its own heap allocation. mapMu guards the map, not the files.
std::mutex& suiteLock(const std::string& path) {
  static std::mutex mapMu;
  // Never destroyed: a write from a task still ending at exit takes its lock.
  static auto& locks = *new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::lock_guard lk(mapMu);
  auto& m = locks[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// The name becomes part of a path, so a slash, "." and ".." must not pass, or it could lead to
// another folder: "com.app-1" passes, "a/b" does not.
bool usableName(std::string_view n) {
  if (n.empty() || n == "." || n == ".." || n.size() > 200) return false;
  for (char c : n) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  }
  return true;
}

// Makes `dir` and its parents (0700 for the ones made here).  The state
// root itself is made 0755: the core folder in it is every user's to read.
bool makeDirs(const std::string& dir) {
  const std::string root = locations::StateRoot();
  // The added "/" keeps "/var/x2/y" from counting as inside "/var/x". The root goes first, or the
  // 0700 call below would create it with that mode.
  if (dir.starts_with(root + "/") && !locations::MakeFolders(root, 0755)) return false;
  return locations::MakeFolders(dir, 0700);
}

const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string b64(const std::vector<uint8_t>& in) {
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap round for an empty or one-byte input.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte left gives two characters and "==": 77 yields indexes 19 and 16, so "TQ==". Two bytes
  // left give three characters and "=".
  if (i + 1 == in.size()) {
    uint32_t v = in[i] << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Collects 6 bits per character and emits a byte once 8 are there. "TQ==" gives 19 * 64 + 16 =
// 1232 in 12 bits; 1232 >> 4 is 77, and the 4 spare bits are dropped. Bits pushed off the top of
// acc were already emitted.
std::optional<std::vector<uint8_t>> unb64(const std::string& s) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    const char* p = std::strchr(kB64, c);
    // strchr also finds the terminating NUL of the table, so a NUL in the input needs its own
    // test.
    if (!p || c == '\0') return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

void SetStateRoot(std::string root) { locations::SetStateRoot(std::move(root)); }
std::string StateRoot() { return locations::StateRoot(); }

base::Error CheckServiceFolder(const std::string& dir, std::string_view what) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    // Creates the last folder alone, not its parents. EEXIST is accepted because another process
    // may have made it meanwhile; the second lstat then fetches what is really there for the
    // checks below.
    if (errno != ENOENT || (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) || ::lstat(dir.c_str(), &st) != 0) {
      return base::Errorf("{} {}: {}", what, dir, std::strerror(errno));
    }
  }
  if (!S_ISDIR(st.st_mode)) return base::Errorf("{} {} is not a folder", what, dir);
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return base::Errorf("{} {} has a foreign owner", what, dir);
  // 022 is the write bits of group and others: 0755 passes, 0775 is refused.
  if (st.st_mode & 022) return base::Errorf("{} {} is writable by others", what, dir);
  return {};
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // Tests the input stream, not ss: copying an empty file sets ss's fail bit, yet must return an
  // empty string, not nullopt.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// Writes a temporary file, flushes it and renames it over the path, so a reader sees the old
// content or the new, not a mixture. A tempFolder must be on the same filesystem as the path, as
// rename does not cross filesystems.
base::Error WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned mode,
                            const std::string& tempFolder) {
  const auto slash = path.find_last_of('/');
  const std::string dir = !tempFolder.empty() ? tempFolder : slash == std::string::npos ? "." : path.substr(0, slash);
  std::string tmpl = dir + "/.tmp-XXXXXX";
  // mkstemp fills in the X's in place, so tmpl names the real file from here on.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::Errorf("write {}: {}", path, std::strerror(errno));
  ::fchmod(fd, mode);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return base::Errorf("write {}: {}", path, std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return base::Errorf("write {}: {}", path, std::strerror(errno));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmpl.c_str());
    return base::Errorf("write {}: {}", path, std::strerror(e));
  }
  return {};
}

std::shared_ptr<UserDefaults> UserDefaults::Standard(std::string_view bundleId) {
  if (!usableName(bundleId)) return nullptr;
  return std::make_shared<UserDefaults>(locations::PreferencesFile(bundleId));
}

std::shared_ptr<UserDefaults> UserDefaults::Suite(std::string_view name) {
  if (!usableName(name)) return nullptr;
  return std::make_shared<UserDefaults>(locations::PreferencesFile(name));
}

// A missing file, broken JSON or a document that is not an object reads as an empty object;
// parsing with exceptions off yields a discarded value, which is_object() rejects.
nlohmann::json UserDefaults::load() const {
  auto text = ReadFile(path_);
  if (!text) return nlohmann::json::object();
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  return doc.is_object() ? doc : nlohmann::json::object();
}

base::Error UserDefaults::store(const nlohmann::json& doc) const {
  const auto slash = path_.find_last_of('/');
  if (slash != std::string::npos && !makeDirs(path_.substr(0, slash))) {
    return base::Errorf("defaults {}: cannot make its folder", path_);
  }
  return WriteFileAtomic(path_, doc.dump(), 0600);
}

std::optional<nlohmann::json> UserDefaults::Get(std::string_view key) const {
  std::lock_guard lk(suiteLock(path_));
  auto doc = load();
  auto it = doc.find(std::string(key));
  if (it == doc.end()) return std::nullopt;
  return *it;
}

std::optional<std::string> UserDefaults::GetString(std::string_view key) const {
  auto v = Get(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::vector<uint8_t>> UserDefaults::GetData(std::string_view key) const {
  auto v = Get(key);
  // Requires exactly the shape SetData() writes, one "$data" member holding a string, so other
  // values are not decoded as bytes.
  if (!v || !v->is_object() || v->size() != 1 || !v->contains("$data") || !(*v)["$data"].is_string()) {
    return std::nullopt;
  }
  return unb64((*v)["$data"].get<std::string>());
}

// The lock spans load and store; otherwise two threads setting different keys could each write
// back a copy lacking the other's change.
base::Error UserDefaults::Set(std::string_view key, nlohmann::json value) {
  std::lock_guard lk(suiteLock(path_));
  auto doc = load();
  doc[std::string(key)] = std::move(value);
  return store(doc);
}

base::Error UserDefaults::SetData(std::string_view key, const std::vector<uint8_t>& bytes) {
  // Takes no lock here: Set() does, and the mutex is not recursive.
  return Set(key, nlohmann::json{{"$data", b64(bytes)}});
}

base::Error UserDefaults::Remove(std::string_view key) {
  std::lock_guard lk(suiteLock(path_));
  auto doc = load();
  // Removing an absent key succeeds without rewriting the file.
  if (doc.erase(std::string(key)) == 0) return {};
  return store(doc);
}

// Returns the group's folder, created if needed, or nullopt when the name is unusable or the
// folder cannot be made.
std::optional<std::string> ContainerFolder(std::string_view group) {
  if (!usableName(group)) return std::nullopt;
  const std::string dir = locations::GroupContainer(group);
  if (!makeDirs(dir)) return std::nullopt;
  return dir;
}

std::optional<std::string> ApplicationSupportFolder() {
  const std::string dir = locations::ApplicationSupport();
  if (!makeDirs(dir)) return std::nullopt;
  return dir;
}

}  // namespace netext
