/*
 * Appends log lines to the newest of a set of time-stamped files and begins another when age or
 * size asks for it. Write opens lazily: openNewest tries to continue a file left by an earlier
 * run, else begin creates one and prune removes old ones. File names are the only record kept
 * between runs, so stampOf, begunAt and Files must agree on their form. The descriptor, path, size
 * and begin time describe one open file and are set together.
 */
#include "extension/rolling_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>

#include "platform/locations/locations.h"

namespace extlog {

namespace {

constexpr std::string_view kSuffix = ".log";
// "2026-12-16--14-05-09-123"
constexpr size_t kStampLength = 24;

std::string stampOf(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[40];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d--%H-%M-%S", &tm);
  // Zero padding keeps length and sort order: 7 ms gives "-007".
  std::snprintf(buf + n, sizeof buf - n, "-%03d", static_cast<int>(ms % 1000));
  return buf;
}

// The time a file of the set was begun, from the stamp in its name.
std::optional<std::chrono::system_clock::time_point> begunAt(std::string_view stamp) {
  if (stamp.size() != kStampLength) return std::nullopt;
  std::tm tm{};
  const std::string s(stamp);
  // strptime stops at the first character it did not use, which must be the dash before the
  // milliseconds.
  const char* end = ::strptime(s.c_str(), "%Y-%m-%d--%H-%M-%S", &tm);
  if (!end || *end != '-') return std::nullopt;
  // Lets mktime work out daylight saving; the 0 left by the initialiser would put summer stamps an
  // hour off.
  tm.tm_isdst = -1;
  const std::time_t secs = ::mktime(&tm);
  if (secs == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(std::atoi(end + 1));
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data, so the loop goes on with the rest; an interrupted call
    // is repeated, and other errors give up.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

RollingLogFiles::RollingLogFiles(RollingLogOptions options) : opts_(std::move(options)) {
  locations::MakeFolders(opts_.folder, 0755);
}

RollingLogFiles::~RollingLogFiles() { close(); }

std::chrono::system_clock::time_point RollingLogFiles::now() const {
  return opts_.now ? opts_.now() : std::chrono::system_clock::now();
}

std::vector<std::string> RollingLogFiles::Files() const {
  std::vector<std::string> names;
  const std::string prefix = opts_.name + "-";
  if (DIR* d = ::opendir(opts_.folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      // The exact length keeps out a set whose name merely begins the same: for "app", the file
      // "app-net-<stamp>.log" is 4 characters too long.
      if (n.size() == prefix.size() + kStampLength + kSuffix.size() && n.starts_with(prefix) && n.ends_with(kSuffix)) {
        names.emplace_back(n);
      }
    }
    ::closedir(d);
  }
  // The stamps sort by time.
  std::sort(names.begin(), names.end());
  // Built the same way as in begin, so prune can compare these paths with path_.
  for (auto& n : names) n = opts_.folder + "/" + n;
  return names;
}

void RollingLogFiles::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Continues the newest file when it is below both limits.
bool RollingLogFiles::openNewest() {
  const auto files = Files();
  if (files.empty()) return false;
  const std::string& newest = files.back();
  const auto stamp = std::string_view(newest).substr(newest.size() - kSuffix.size() - kStampLength, kStampLength);
  const auto at = begunAt(stamp);
  // A stamp later than now means the clock was set back; such a file would seem young for too
  // long, so it is not continued.
  if (!at || now() - *at >= opts_.maxAge || now() < *at) return false;
  // Without O_CREAT only an existing file is opened, and O_NOFOLLOW refuses a symbolic link in its
  // place.
  const int fd = ::open(newest.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) >= opts_.maxFileSize) {
    ::close(fd);
    return false;
  }
  // Members are set only after every check has passed, so a refusal leaves fd_ at -1 and Write
  // goes on to begin.
  fd_ = fd;
  path_ = newest;
  size_ = uint64_t(st.st_size);
  begun_ = *at;
  return true;
}

bool RollingLogFiles::begin() {
  close();
  auto t = now();
  // Two files begun in the same millisecond get the next free stamp.
  for (int tries = 0; tries < 1000; ++tries, t += std::chrono::milliseconds(1)) {
    const std::string path = opts_.folder + "/" + opts_.name + "-" + stampOf(t) + std::string(kSuffix);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      path_.clear();
      return false;
    }
    fd_ = fd;
    path_ = path;
    size_ = 0;
    // Takes the stamp actually used, including any milliseconds added, so it matches the name.
    begun_ = t;
    // Runs after path_ is set, since prune stops at that file.
    prune();
    return true;
  }
  return false;
}

void RollingLogFiles::prune() {
  auto files = Files();
  uint64_t total = 0;
  std::vector<uint64_t> sizes;
  for (const auto& f : files) {
    struct stat st{};
    sizes.push_back(::stat(f.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0);
    total += sizes.back();
  }
  // Oldest first; the file being written always stays.
  for (size_t i = 0; i < files.size() && files[i] != path_; ++i) {
    // Both limits must hold to stop. With 7 small files and maxFiles 5, i = 0 and i = 1 are
    // removed, and at i = 2 five remain.
    if (files.size() - i <= opts_.maxFiles && total <= opts_.maxTotalSize) break;
    // A file that cannot be removed keeps its bytes in the total, so newer ones may go in its
    // stead.
    if (::unlink(files[i].c_str()) == 0 || errno == ENOENT) total -= sizes[i];
  }
}

void RollingLogFiles::Write(std::string_view line) {
  if (fd_ < 0 && !openNewest() && !begin()) return;
  const bool tooOld = now() - begun_ >= opts_.maxAge;
  // With a limit of 1000 and 950 bytes written, a line of 50 still fits and one of 51 begins a new
  // file. An empty file takes a line of any length, as a new file would not help.
  const bool tooBig = size_ > 0 && size_ + line.size() > opts_.maxFileSize;
  if ((tooOld || tooBig) && !begin()) return;
  if (writeAll(fd_, line)) size_ += line.size();
}

namespace {

// base_sink holds its mutex around sink_it_, which gives the file set the one-at-a-time calls it
// needs.
class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RollingFileSink(RollingLogOptions options) : files_(std::move(options)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    files_.Write(std::string_view(formatted.data(), formatted.size()));
  }
  // Each line reaches its file with its own write; nothing waits here.
  void flush_() override {}

 private:
  RollingLogFiles files_;
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> MakeRollingFileSink(RollingLogOptions options) {
  return std::make_shared<RollingFileSink>(std::move(options));
}

}  // namespace extlog
