/*
 * Reads, writes, opens, renames and removes single files inside a state directory, reached through
 * a descriptor instead of by full path. Each file operation splits its path, opens and checks the
 * directory with openReconnectStateRoot, then works on the bare name relative to that descriptor,
 * so swapping the directory's path midway has no effect. Opens of existing entries look first,
 * open, then compare device and inode of both results. The pure helpers that build names and paths
 * touch no files. The only shared changing state is an atomic counter for temporary names.
 */
#include "core/config/supervision/statefile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

namespace config {

using base::Error;
using base::Result;

// Never destroyed: a task still writing a state file at exit (a route
// decision after a re-dial) copies them.
const Error& ErrNoPrivateDir() {
  static const Error* e = new Error(base::errors::Sentinel("reconnect verdict: no private directory"));
  return *e;
}

const Error& ErrStateLogUntrusted() {
  static const Error* e = new Error(
      base::errors::Sentinel("state log: not a regular single-link file of this user or the directory's owner"));
  return *e;
}

// Walks from the outermost error down its causes, so a wrapped ENOENT is still found. An empty
// Error has nothing to walk and gives false.
bool IsNotExist(const Error& err) {
  for (auto cur = err.impl(); cur; cur = cur->Cause()) {
    if (auto* s = dynamic_cast<const base::SysError*>(cur.get())) {
      if (s->code() == ENOENT) return true;
    }
  }
  return false;
}

// Closes the descriptor held so far before taking over the other one. Without the self check,
// moving a handle onto itself would close its own descriptor.
FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void FileHandle::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Gives up ownership before closing, so the destructor cannot close the same number again after a
// failure, when another thread may already have reused it. A handle that holds nothing reports
// success.
Error FileHandle::Close() {
  if (fd_ < 0) return Error();
  int fd = release();
  // Linux releases the descriptor even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) return base::SysErr("close", errno);
  return Error();
}

namespace {

// Process-wide counter of temporary names; the first write uses 1.
std::atomic<long long> tmpCounter{0};

// An inode number is unique only within one device, so both must match.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Splits a full path into the directory and the file's name.  The name must
// be one real component: not empty, ".", "..".
bool splitStatePath(const std::string& path, std::string* dir, std::string* name) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir->assign(1, '.');
    name->assign(path);
  } else {
    // Keeps the slash for a file directly under the root: "/a" gives "/" and "a", while "/d/a"
    // gives "/d" and "a".
    dir->assign(path, 0, slash == 0 ? 1 : slash);
    name->assign(path, slash + 1, std::string::npos);
  }
  return !name->empty() && *name != "." && *name != "..";
}

// The call must follow the convention of a negative result with errno set; errno is looked at only
// then.
int retryEintr(auto fn) {
  int r;
  do {
    r = fn();
  } while (r < 0 && errno == EINTR);
  return r;
}

// One write may take only part of the data: of 10 bytes it may accept 4, and the next turn sends
// the other 6. Empty data succeeds without a call.
Error writeAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysErr("write", errno);
    }
    off += size_t(n);
  }
  return Error();
}

// Removes the O_NONBLOCK flag that the guarded opens add (so that a FIFO
// swapped in after the look-up cannot block the open) unless the caller
// asked for it.
void restoreBlocking(int fd, int callerFlags) {
  if (callerFlags & O_NONBLOCK) return;
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

}  // namespace

// The length is checked in bytes before lowering, and one foreign character rejects the whole
// brand instead of being dropped: "Ab1" gives "ab1", "a-b" gives nothing. The comparison with
// "roska" comes after lowering, so it ignores case.
std::string brandStateSuffix(std::string_view brand) {
  if (brand.empty() || brand.size() > 16) return "";
  std::string s;
  s.reserve(brand.size());
  for (char c : brand) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return "";
    s.push_back(c);
  }
  if (s == "roska") return "";
  return s;
}

std::string brandStateName(std::string_view logDir, std::string_view brand, std::string_view name) {
  if (!logDir.empty()) return std::string(name);
  std::string suffix = brandStateSuffix(brand);
  if (suffix.empty()) return std::string(name);
  size_t slash = name.rfind('/');
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = name.rfind('.');
  // With suffix "ab1", "x/state.json" becomes "x/state-ab1.json", and ".state" becomes
  // ".state-ab1" because its dot starts the name. A dot in a directory part lies before start and
  // does not count.
  if (dot != std::string_view::npos && dot > start) {
    return fmt::format("{}-{}{}", name.substr(0, dot), suffix, name.substr(dot));
  }
  return fmt::format("{}-{}", name, suffix);
}

std::string stateDirFor(std::string_view logDir) {
  if (!logDir.empty()) return std::string(logDir);
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  if (tmp && *tmp) return tmp;
  return "/tmp";
}

std::string stateFilePathFor(std::string_view logDir, std::string_view brand, std::string_view name) {
  std::string dir = stateDirFor(logDir);
  std::string file = brandStateName(logDir, brand, name);
  // The directory may come with its own slash, as TMPDIR often does; this avoids doubling it.
  if (!dir.empty() && dir.back() == '/') return dir + file;
  return dir + "/" + file;
}

bool stateLogFileTrusted(const struct stat& st, uid_t dirOwner) {
  // A second hard link means the same content also lives under another name, so appending here
  // would change that file too.
  if (st.st_nlink != 1) return false;
  return st.st_uid == ::geteuid() || st.st_uid == 0 || st.st_uid == dirOwner;
}

Result<FileHandle> openReconnectStateRoot(const std::string& dirIn) {
  if (dirIn.empty()) return ErrNoPrivateDir();
  // A trailing slash would make lstat and O_NOFOLLOW resolve a link.
  std::string dir = dirIn;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  struct stat looked {};
  if (::lstat(dir.c_str(), &looked) != 0) return base::SysErr("lstat " + dir, errno);
  // Write permission for others is refused whatever the other bits are, so a sticky directory of
  // mode 1777 fails as well. Group write is not looked at.
  if (!S_ISDIR(looked.st_mode) || (looked.st_mode & S_IWOTH)) return ErrNoPrivateDir();

  int fd = retryEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return base::SysErr("open " + dir, errno);
  FileHandle root(fd);
  struct stat opened {};
  if (::fstat(root.get(), &opened) != 0) return base::SysErr("stat " + dir, errno);
  // The path may have been exchanged between lstat and open, so identity, type and mode are
  // checked again on the descriptor, which can no longer change its target.
  if (!sameFile(looked, opened) || !S_ISDIR(opened.st_mode) || (opened.st_mode & S_IWOTH)) return ErrNoPrivateDir();
  return root;
}

Error writeStateFileNoFollow(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir, name;
  if (path.empty() || !splitStatePath(path, &dir, &name)) return ErrNoPrivateDir();
  auto root = openReconnectStateRoot(dir);
  if (!root) return root.error();
  int rfd = root->get();

  // The process id separates processes and the counter separates writes within one, so parallel
  // writers of the same name do not share a temporary file. O_EXCL below turns a leftover of that
  // name into an error.
  long long n = tmpCounter.fetch_add(1) + 1;
  std::string tmp = fmt::format(".{}.{}.{}.tmp", name, static_cast<long long>(::getpid()), n);
  int fd = retryEintr(
      [&] { return ::openat(rfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode); });
  if (fd < 0) return base::SysErr("open " + tmp, errno);
  FileHandle file(fd);

  Error werr = writeAll(file.get(), data);
  // Closed before the rename because close can still report a failed write; the old content then
  // stays in place. When both fail, the write error is the one returned.
  Error cerr = file.Close();
  if (werr || cerr) {
    ::unlinkat(rfd, tmp.c_str(), 0);
    return werr ? werr : cerr;
  }
  if (::renameat(rfd, tmp.c_str(), rfd, name.c_str()) != 0) {
    // Saved first, since the unlink may overwrite errno.
    int e = errno;
    ::unlinkat(rfd, tmp.c_str(), 0);
    return base::SysErr("rename " + tmp + " " + name, e);
  }
  return Error();
}

Result<std::string> readStateFileNoFollow(const std::string& path, size_t limit) {
  std::string dir, name;
  if (path.empty() || !splitStatePath(path, &dir, &name)) return ErrNoPrivateDir();
  auto root = openReconnectStateRoot(dir);
  if (!root) return root.error();
  int rfd = root->get();

  struct stat looked {};
  // A missing file ends here with ENOENT, which IsNotExist recognises.
  if (::fstatat(rfd, name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) != 0) return base::SysErr("stat " + name, errno);
  if (!S_ISREG(looked.st_mode)) return ErrNoPrivateDir();

  int fd = retryEintr(
      [&] { return ::openat(rfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); });
  if (fd < 0) return base::SysErr("open " + name, errno);
  FileHandle file(fd);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return base::SysErr("stat " + name, errno);
  if (!sameFile(looked, opened) || !S_ISREG(opened.st_mode)) return ErrNoPrivateDir();
  restoreBlocking(file.get(), 0);

  std::string out;
  // Never allocate more than the file (plus a little) or the limit.
  size_t want = std::min(limit, size_t(opened.st_size > 0 ? opened.st_size : 0) + 1);
  // Only the first reservation is capped, at 1 MiB; the string still grows up to the limit. For a
  // 10-byte file and a limit of 4096 it reserves 11.
  out.reserve(std::min(want, size_t(1) << 20));
  char buf[16384];
  while (out.size() < limit) {
    // Never asks for more than is left: a limit of 20000 is read as at most 16384 and then 3616
    // bytes. A file that grows during the read is still cut at the limit.
    size_t chunk = std::min(sizeof buf, limit - out.size());
    ssize_t got = ::read(file.get(), buf, chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::SysErr("read " + name, errno);
    }
    if (got == 0) break;
    out.append(buf, size_t(got));
  }
  return out;
}

Result<FileHandle> openStateLogNoFollow(const std::string& path, int flags, bool create, mode_t mode) {
  std::string dir, name;
  if (path.empty() || !splitStatePath(path, &dir, &name)) return ErrNoPrivateDir();
  auto root = openReconnectStateRoot(dir);
  if (!root) return root.error();
  int rfd = root->get();
  struct stat dirSt {};
  if (::fstat(rfd, &dirSt) != 0) return base::SysErr("stat " + dir, errno);

  // Only access mode and plain status flags pass; the layer decides about
  // creation, truncation and link handling.
  const int callerFlags = flags & (O_ACCMODE | O_APPEND | O_NONBLOCK | O_SYNC | O_DSYNC);
  // The access mode is a small field, not separate bits, and O_RDONLY is commonly 0, so it has to
  // be masked and compared.
  const int acc = callerFlags & O_ACCMODE;
  const bool writes = acc == O_WRONLY || acc == O_RDWR;

  struct stat looked {};
  // Two rounds at most. If another process creates the file between the look-up and the exclusive
  // create, EEXIST leads to one more look-up, so that file goes through the checks below; a second
  // EEXIST is returned as an error.
  for (int attempt = 0;; ++attempt) {
    if (::fstatat(rfd, name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) == 0) break;
    int e = errno;
    if (e == ENOENT && create && writes) {
      int fd = retryEintr([&] {
        return ::openat(rfd, name.c_str(), callerFlags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
      });
      // O_EXCL proves that this call made the file, so the link and owner checks are not needed.
      if (fd >= 0) return FileHandle(fd);
      e = errno;
      if (e == EEXIST && attempt == 0) continue;
      return base::SysErr("open " + name, e);
    }
    return base::SysErr("stat " + name, e);
  }
  if (!S_ISREG(looked.st_mode) || !stateLogFileTrusted(looked, dirSt.st_uid)) return ErrStateLogUntrusted();

  int fd = retryEintr(
      [&] { return ::openat(rfd, name.c_str(), callerFlags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); });
  if (fd < 0) return base::SysErr("open " + name, errno);
  FileHandle file(fd);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return base::SysErr("stat " + name, errno);
  // Link count and owner are judged again on the open descriptor, as they may have changed since
  // the look-up even for the same inode.
  if (!sameFile(looked, opened) || !S_ISREG(opened.st_mode) || !stateLogFileTrusted(opened, dirSt.st_uid)) {
    return ErrStateLogUntrusted();
  }
  restoreBlocking(file.get(), callerFlags);
  return file;
}

Error removeStateFileNoFollow(const std::string& path) {
  std::string dir, name;
  if (path.empty() || !splitStatePath(path, &dir, &name)) return ErrNoPrivateDir();
  auto root = openReconnectStateRoot(dir);
  if (!root) return root.error();
  // Removing a missing entry is reported as an error; a caller that accepts this can test it with
  // IsNotExist.
  if (::unlinkat(root->get(), name.c_str(), 0) != 0) return base::SysErr("remove " + name, errno);
  return Error();
}

Error renameStateFileNoFollow(const std::string& path, const std::string& toName) {
  std::string dir, name;
  if (path.empty() || !splitStatePath(path, &dir, &name)) return ErrNoPrivateDir();
  // The target must be one plain component, because a slash or ".." would let the rename leave the
  // directory that was checked.
  if (toName.empty() || toName == "." || toName == ".." || toName.find('/') != std::string::npos) {
    return ErrNoPrivateDir();
  }
  auto root = openReconnectStateRoot(dir);
  if (!root) return root.error();
  if (::renameat(root->get(), name.c_str(), root->get(), toName.c_str()) != 0) {
    return base::SysErr("rename " + name + " " + toName, errno);
  }
  return Error();
}

Error reconnectDialControl(std::string_view, std::string_view, int) { return Error(); }

}  // namespace config
