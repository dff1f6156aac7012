/*
 * Checks a log path as text, then opens it relative to the folder's descriptor and appends lines
 * to it. The LogFile that OpenLog returns owns the descriptor and closes it on destruction. Write
 * returns nothing, so a failed write drops the rest of its line silently.
 */
#include "platform/singbox/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace singbox {

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void LogFile::Write(std::string_view line) {
  std::lock_guard<std::mutex> l(mu_);
  std::string s(line);
  if (s.empty() || s.back() != '\n') s += '\n';
  size_t off = 0;
  // A short write resumes at off, under the lock, so threads sharing this object cannot interleave
  // lines.
  while (off < s.size()) {
    ssize_t n = ::write(fd_, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

base::Result<std::shared_ptr<LogFile>> ConfinedFileManager::OpenLog(const std::string& path) const {
  std::string dir = folder_;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return base::NewError("log file: no state folder");
  std::string name = path;
  if (!path.empty() && path.front() == '/') {
    // The added slash excludes siblings: with folder /a/b, /a/bc/x fails and /a/b/x yields x.
    if (path.compare(0, dir.size() + 1, dir + "/") != 0)
      return base::NewError("log file: the path is outside the state folder");
    name = path.substr(dir.size() + 1);
  }
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return base::NewError("log file: the path must name a file directly in the state folder");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return base::SysErr("open state folder", errno);
  // O_NONBLOCK keeps a FIFO with no reader from blocking the open.
  int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  // Saved first because close may overwrite errno.
  int err = errno;
  ::close(dfd);
  if (fd < 0) return base::SysErr("open log file", err);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::NewError("log file: not a regular file");
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return std::shared_ptr<LogFile>(new LogFile(fd));
}

}  // namespace singbox
