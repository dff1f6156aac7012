// State-file layer: every file the core keeps in its state/log directory
// (state and telemetry files, the route log and its companions, engine logs)
// is read and written through these functions.
//
// The directory is shared by the extension (superuser) and the app (the
// console user) and lies under the user's home, so no name inside it is
// trusted:
//   - the directory must be a real directory (not a link) without write
//     permission for others, and is reached through a handle;
//   - files are looked up and opened through that handle, never following a
//     link, and an opened file must be the one that was looked up;
//   - a write creates an exclusive temporary file and renames it over the
//     final name, so a reader sees the old or the new content, never a part;
//   - a read accepts only a regular file and reads at most a given number of
//     bytes;
//   - a log file (opened for appending or reading) must be a regular file
//     with a single link, owned by this process's user, the superuser or the
//     directory's owner.
//
// Every operation takes a full path; the directory part is the state
// directory and the last component is the file's name inside it.  The layer
// holds no lock; writers of one file serialise themselves where it matters.
//
// The path of a state file for the running process (`stateFilePath`) needs
// the log directory set through "SetSingboxLogDir" and so lives with it, in
// core/config/routelog/routelog.h; this header has the pure form
// `stateFilePathFor`.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/errors.h"
#include "platform/base/result.h"

namespace config {

// Mode of the state and log files (the process's umask applies).
inline constexpr mode_t stateFileMode = 0644;

// "reconnect verdict: no private directory": the path or directory is empty,
// the directory is a link, not a directory, writable by others, or changed
// between look-up and open; a file to be read is not a regular file or
// changed between look-up and open.
const base::Error& ErrNoPrivateDir();
// "state log: not a regular single-link file of this user or the directory's
// owner".
const base::Error& ErrStateLogUntrusted();

// True when the error (or a cause) is the operating system's "no such file
// or directory".
bool IsNotExist(const base::Error& err);

// An owned file descriptor, closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(o.release()) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();
  // Closes the descriptor and reports a failure of close.
  base::Error Close();

 private:
  int fd_ = -1;
};

// The brand's file-name suffix: the brand in lower case, or empty when the
// brand is empty, is "roska", is longer than 16 characters or holds anything
// but 0-9 and a-z (after lowering).
std::string brandStateSuffix(std::string_view brand);

// The name a state file has on disk.  With a log directory set, `name`
// unchanged; otherwise "-" + suffix inserted before the extension (the text
// from the last "." after the last "/", unless that "." starts the name), or
// appended when there is none.
std::string brandStateName(std::string_view logDir, std::string_view brand, std::string_view name);

// The state directory for a log directory: the log directory when set, else
// $TMPDIR, else "/tmp".
std::string stateDirFor(std::string_view logDir);

// The full path of a state file for a given log directory and brand.
std::string stateFilePathFor(std::string_view logDir, std::string_view brand, std::string_view name);

// True when a file with these details may be used as a log file: one hard
// link, owned by the effective user, the superuser or `dirOwner`.
bool stateLogFileTrusted(const struct stat& st, uid_t dirOwner);

// Opens the directory `dir` as a handle after checking it is a real
// directory that others cannot write, and that the opened directory is the
// one looked up.
base::Result<FileHandle> openReconnectStateRoot(const std::string& dir);

// Replaces the file at `path` with `data` atomically (exclusive temporary
// file ".<name>.<pid>.<n>.tmp" created with `mode`, then renamed over the
// name).  A link or file under the name is replaced, never written through.
base::Error writeStateFileNoFollow(const std::string& path, std::string_view data, mode_t mode);

// Reads at most `limit` bytes of the regular file at `path` (a longer file
// yields its first `limit` bytes, no error).  A missing file gives the
// operating system's error (see IsNotExist).
base::Result<std::string> readStateFileNoFollow(const std::string& path, size_t limit);

// Opens a log file at `path` with `flags` (O_RDONLY, O_WRONLY or O_RDWR,
// optionally O_APPEND).  With `create` and a writing mode, a missing file is
// created exclusively with `mode`.  An existing file is never truncated.
// The returned handle is close-on-exec.
base::Result<FileHandle> openStateLogNoFollow(const std::string& path, int flags, bool create, mode_t mode);

// Removes the entry at `path` through the directory handle; a link is
// removed itself, never followed, and a directory is not removed.
base::Error removeStateFileNoFollow(const std::string& path);

// Renames the entry at `path` to `toName` inside the same directory, through
// the directory handle (whatever stood under `toName` is replaced).
base::Error renameStateFileNoFollow(const std::string& path, const std::string& toName);

// Socket-control hook of the control plane's and the AmneziaWG transport's
// direct dials.  Nothing to do on this platform; always succeeds.
base::Error reconnectDialControl(std::string_view network, std::string_view address, int fd);

}  // namespace config
