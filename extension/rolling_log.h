// The extension's rolling set of log files.
//
// Lines go to the newest file of the set, "<name>-<stamp>.log" in one folder
// (the stamp is the local time the file was begun, "2026-12-16--14-05-09-123",
// so names sort by age).  A new file is begun when the current one would
// pass `maxFileSize` or was begun `maxAge` ago; each time one is begun, the
// oldest files of the set go until at most `maxFiles` remain and together
// they hold at most `maxTotalSize` bytes.  A start continues the newest file
// when it is still below both limits, so restarts do not pile up files.
// Files of other names in the folder are never touched.
//
//   RollingLogOptions o;
//   o.folder = "/var/log/wendrow";
//   o.name = "wendrow";
//   RollingLogFiles files(o);
//   files.Write("12:00:00.000 I Starting tunnel\n");
//
// Thread-safety: none; the sink made by MakeRollingFileSink serialises its
// calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace extlog {

struct RollingLogOptions {
  std::string folder;
  std::string name;  // the part of each file name before the stamp
  uint64_t maxFileSize = 1'048'576;
  std::chrono::seconds maxAge{86'400};
  size_t maxFiles = 5;
  uint64_t maxTotalSize = 20'971'520;
  // The wall clock (tests drive it); nullptr = the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

class RollingLogFiles {
 public:
  // Makes the folder (0755) when missing; opens nothing until the first
  // line.
  explicit RollingLogFiles(RollingLogOptions options);
  ~RollingLogFiles();
  RollingLogFiles(const RollingLogFiles&) = delete;
  RollingLogFiles& operator=(const RollingLogFiles&) = delete;

  // Appends `line` (with its own line end), beginning a new file first when
  // the limits ask.  A line that cannot be written is dropped.
  void Write(std::string_view line);

  // The file being written ("" before the first line).
  const std::string& CurrentPath() const { return path_; }
  // The set's files, oldest first (full paths).
  std::vector<std::string> Files() const;

 private:
  std::chrono::system_clock::time_point now() const;
  bool openNewest();
  bool begin();
  void prune();
  void close();

  RollingLogOptions opts_;
  int fd_ = -1;
  std::string path_;
  uint64_t size_ = 0;
  std::chrono::system_clock::time_point begun_{};
};

// An spdlog sink over a RollingLogFiles set.
std::shared_ptr<spdlog::sinks::sink> MakeRollingFileSink(RollingLogOptions options);

}  // namespace extlog
