/*
 * Replaces the resolver file with one naming the tunnel's DNS servers and later puts the original
 * back. Apply records the original in members and in a JSON backup before it overwrites anything,
 * and saved_ marks that record as valid so that a repeated Apply does not record its own output.
 * Restore works from the members; RecoverFromBackup fills them from disk first, for a process that
 * did not make the change itself.
 */
#include "platform/netext/resolver.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/base/netaddr.h"
#include "platform/netext/defaults.h"

namespace netext {

// A named namespace is a file in /run/netns that shares device and inode with the process's own
// namespace entry. The result is empty when no name matches.
std::string ResolverFile::CurrentNamespaceName() {
  struct stat self{};
  if (::stat("/proc/self/ns/net", &self) != 0) return "";
  DIR* d = ::opendir("/run/netns");
  if (!d) return "";
  std::string found;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st{};
    const std::string p = std::string("/run/netns/") + e->d_name;
    if (::stat(p.c_str(), &st) == 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::string ResolverFile::DefaultPath() {
  const std::string ns = CurrentNamespaceName();
  // This is the file that ip netns exec mounts over /etc/resolv.conf for that namespace.
  if (!ns.empty()) return "/etc/netns/" + ns + "/resolv.conf";
  return "/etc/resolv.conf";
}

// With folder /data, /etc/resolv.conf becomes /data/resolver-backup_etc_resolv.conf.json. Two
// paths can map to one name, which is why loadBackup compares the stored path.
std::string ResolverFile::BackupPathIn(const std::string& folder, const std::string& path) {
  std::string name = path;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return folder + "/resolver-backup" + name + ".json";
}

// For /etc/netns/blue/resolv.conf this returns /etc/netns, which keeps temporary files out of the
// folder whose entries ip netns exec mounts over /etc. For /etc/resolv.conf it returns an empty
// string.
std::string ResolverFile::TempFolderFor(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "";
  const std::string dir = path.substr(0, slash);
  const auto up = dir.find_last_of('/');
  if (up == std::string::npos) return "";
  const std::string parent = dir.substr(0, up);
  if (parent.size() >= 6 && parent.compare(parent.size() - 6, 6, "/netns") == 0) return parent;
  return "";
}

namespace {

// The file's bytes are stored as hex because JSON strings must be valid UTF-8, which a resolver
// file need not be.
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Accepts just what hex writes: an even number of lowercase digits. "6e" gives 6 * 16 + 14 = 110,
// the letter n.
std::optional<std::string> unhex(const std::string& s) {
  if (s.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto v = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    int hi = v(s[i]), lo = v(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

bool ResolverFile::loadBackup() {
  if (backupPath_.empty()) return false;
  auto text = ReadFile(backupPath_);
  if (!text) return false;
  // With exceptions off, malformed text yields a value that is not an object, so a damaged backup
  // counts as none.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || doc.value("path", "") != path_) return false;
  auto content = unhex(doc.value("content", ""));
  if (!content) return false;
  existed_ = doc.value("existed", false);
  wasLink_ = doc.value("link", false);
  linkTarget_ = doc.value("target", "");
  content_ = *content;
  mode_ = doc.value("mode", 0644u) & 07777;
  createdDirs_ = doc.value("createdDirs", std::vector<std::string>{});
  return true;
}

base::Error ResolverFile::storeBackup() const {
  // Without a backup path the record lives only in this object, and that counts as success.
  if (backupPath_.empty()) return {};
  nlohmann::json doc = {{"path", path_},   {"existed", existed_}, {"link", wasLink_}, {"target", linkTarget_},
                        {"content", hex(content_)}, {"mode", mode_}, {"createdDirs", createdDirs_}};
  return WriteFileAtomic(backupPath_, doc.dump(), 0600);
}

base::Error ResolverFile::Apply(const std::vector<std::string>& servers) {
  std::string body = "# written by Wendrow while its tunnel is up; restored when it stops\n";
  for (const auto& s : servers) {
    // The whole list is parsed before the disk is touched, so a bad address leaves the resolver
    // file as it was.
    auto ip = base::IPAddr::Parse(s);
    if (!ip) return base::Errorf("DNS server {:?} is not an IP address", s);
    body += "nameserver " + ip->String() + "\n";
  }
  // An existing backup wins over the file on disk, which may be the output of a run that never
  // restored it; recording that would lose the original.
  if (!saved_ && loadBackup()) saved_ = true;
  if (!saved_) {
    struct stat st{};
    // lstat sees a link itself, so its target is recorded rather than the content behind it.
    if (::lstat(path_.c_str(), &st) == 0) {
      existed_ = true;
      if (S_ISLNK(st.st_mode)) {
        wasLink_ = true;
        char buf[4096];
        ssize_t n = ::readlink(path_.c_str(), buf, sizeof buf);
        if (n < 0) return base::Errorf("read link {}: {}", path_, std::strerror(errno));
        linkTarget_.assign(buf, static_cast<size_t>(n));
      } else {
        auto c = ReadFile(path_);
        if (!c) return base::Errorf("read {}: {}", path_, std::strerror(errno));
        content_ = *c;
        // Drops the file-type bits: 0100644 becomes 0644.
        mode_ = st.st_mode & 07777;
      }
    } else if (errno == ENOENT) {
      existed_ = false;
      // Make the missing folders, outermost first, and remember them.
      std::vector<std::string> missing;
      // If /etc/netns is missing for /etc/netns/blue/resolv.conf, this collects /etc/netns/blue
      // and then /etc/netns, and the reverse walk below creates the parent first.
      for (std::string dir = path_.substr(0, path_.find_last_of('/')); !dir.empty();
           dir = dir.substr(0, dir.find_last_of('/'))) {
        struct stat dst{};
        if (::stat(dir.c_str(), &dst) == 0) break;
        missing.push_back(dir);
      }
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0755) != 0) {
          // Kept because the rmdir calls may overwrite errno.
          const int e = errno;
          for (auto& d : createdDirs_) ::rmdir(d.c_str());
          createdDirs_.clear();
          return base::Errorf("make {}: {}", *it, std::strerror(e));
        }
        // Inserting at the front keeps the list innermost first, the order in which rmdir can
        // remove nested folders.
        createdDirs_.insert(createdDirs_.begin(), *it);
      }
    } else {
      return base::Errorf("stat {}: {}", path_, std::strerror(errno));
    }
    saved_ = true;
    // The backup must be on disk before the file is replaced, or a crash in between would leave no
    // way back. If it cannot be written, the new folders are removed and the file stays untouched.
    if (base::Error e = storeBackup()) {
      saved_ = false;
      for (auto& d : createdDirs_) ::rmdir(d.c_str());
      createdDirs_.clear();
      return e;
    }
  }
  // rename() replaces a link itself rather than what it points to.
  return WriteFileAtomic(path_, body, 0644, TempFolderFor(path_));
}

base::Error ResolverFile::RecoverFromBackup() {
  // With a record already in this object, or no usable backup, there is nothing to recover, and
  // that is not an error.
  if (saved_ || !loadBackup()) return {};
  saved_ = true;
  return Restore();
}

base::Error ResolverFile::Restore() {
  if (!saved_) return {};
  base::Error err;
  if (!existed_) {
    // A file that is already gone counts as removed.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) err = base::Errorf("remove {}: {}", path_, std::strerror(errno));
    // rmdir refuses a folder that is not empty, so one that has gained other files stays.
    for (const auto& d : createdDirs_) ::rmdir(d.c_str());  // innermost first
    createdDirs_.clear();
  } else if (wasLink_) {
    const std::string folder = TempFolderFor(path_);
    const std::string tmp =
        (folder.empty() ? path_ : folder + path_.substr(path_.find_last_of('/'))) + ".wendrow-restore";
    ::unlink(tmp.c_str());
    // symlink cannot replace an existing name, so the link is made under a temporary name and
    // renamed over the resolver file in one step.
    if (::symlink(linkTarget_.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), path_.c_str()) != 0) {
      err = base::Errorf("restore link {}: {}", path_, std::strerror(errno));
    }
  } else {
    err = WriteFileAtomic(path_, content_, mode_, TempFolderFor(path_));
  }
  // After a failure both the record and the backup stay, so Restore can be called again or a later
  // run can recover.
  if (!err) {
    saved_ = false;
    if (!backupPath_.empty()) ::unlink(backupPath_.c_str());
  }
  return err;
}

}  // namespace netext
