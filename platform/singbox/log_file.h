// The instance's log file, confined to one folder.
//
// A log path comes from a served document; it is honoured only when it
// names a plain file directly inside the folder the file manager was made
// for.  The folder must be a real directory (not a link), the file is
// opened relative to it and never through a link.
//
// Thread-safety: Write may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/base/result.h"

namespace singbox {

class LogFile {
 public:
  ~LogFile();
  void Write(std::string_view line);

 private:
  friend class ConfinedFileManager;
  explicit LogFile(int fd) : fd_(fd) {}
  std::mutex mu_;
  int fd_ = -1;
};

class ConfinedFileManager {
 public:
  explicit ConfinedFileManager(std::string folder) : folder_(std::move(folder)) {}
  const std::string& Folder() const { return folder_; }
  // Opens `path` (absolute inside the folder, or a bare name) for appending.
  base::Result<std::shared_ptr<LogFile>> OpenLog(const std::string& path) const;

 private:
  std::string folder_;
};

}  // namespace singbox
