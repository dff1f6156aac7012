/*
 * Runs a program with its output on a pipe and gathers the text. One loop reads the pipe and polls
 * for the child's exit in short waits, until it has seen both the exit and the end of output or a
 * deadline has passed: the caller's time-out before the exit, the read grace after it. If either
 * runs out, the whole process group is killed. `shellCapture` only puts the list of permitted
 * tools in front of `captureProgramOutput`.
 */
#include "app/shell/shell_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "app/common/utf8.h"
#include "app/shell/shell_log.h"
#include "platform/base/runtime.h"
#include "platform/base/timer.h"

namespace appshell {
namespace {

using CaptureClock = std::chrono::steady_clock;

CaptureClock::time_point after(double seconds) {
  return CaptureClock::now() + std::chrono::duration_cast<CaptureClock::duration>(std::chrono::duration<double>(seconds));
}

// Waits for the child's exit until `deadline`; true when it was reaped.
bool reapBy(pid_t pid, CaptureClock::time_point deadline) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // An error other than EINTR, such as no such child, also counts as gone; waiting on would only
    // use up the deadline.
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (CaptureClock::now() >= deadline) return false;
    base::SleepFor(std::chrono::milliseconds(5));
  }
}

// Owns both ends; -1 marks a closed one, so the destructor never closes a number that has since
// been given to another file.
class PipeEnds {
 public:
  ~PipeEnds() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void close(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
  int fds[2] = {-1, -1};
};

}  // namespace

std::optional<std::string> shellCapture(const std::string& path, const std::vector<std::string>& args,
                                        double timeout) {
  for (const char* tool : kSystemTools) {
    // The text must match exactly: "/usr/sbin/../sbin/ip" is refused.
    if (path == tool) return captureProgramOutput(path, args, timeout);
  }
  ShellLog(fmt::format("[webview] metrics: {} is not a system tool of the app", path), slog::Level::Warn);
  return std::nullopt;
}

std::optional<std::string> captureProgramOutput(const std::string& path, const std::vector<std::string>& args,
                                                double timeout, const CaptureLimits& limits) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  PipeEnds out;
  // Close-on-exec keeps the write end out of children started by other threads, which would hold
  // off the end of output.
  if (::pipe2(out.fds, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy made by dup2 loses close-on-exec, so the tool keeps it as its output.
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals outlast an exec; without this reset the tool could miss SIGTERM.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child's pid the group's id, which the `kill(-pid, ...)` calls below depend
  // on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> words;
  words.push_back(path);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken once `words` is complete, since growing it would move the strings.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::string pathVar = "PATH=/usr/sbin:/usr/bin:/sbin:/bin", lang = "LC_ALL=C";
  char* envp[] = {pathVar.data(), lang.data(), nullptr};

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // With our own write end open, the read below would never see the end.
  out.close(1);
  if (rc != 0) return std::nullopt;

  std::string data;
  bool overflow = false, eof = false, exited = false;
  auto deadline = after(timeout);
  std::optional<CaptureClock::time_point> readDeadline;
  char buf[16384];
  while (!(exited && eof)) {
    auto now = CaptureClock::now();
    if (!exited && now >= deadline) break;
    if (exited && now >= *readDeadline) break;
    // The kit's waits: a capture runs on a task of the pool, and a wait in
    // the system would hold its thread.
    if (!eof) {
      // The short wait lets the loop check for the exit even when the tool writes nothing.
      if (base::WaitFd(out.fds[0], POLLIN, base::Now() + std::chrono::milliseconds(10))) {
        ssize_t n = ::read(out.fds[0], buf, sizeof buf);
        if (n > 0) {
          // Excess bytes are read and dropped, so the tool does not block on a full pipe and can
          // still exit.
          if (data.size() + static_cast<size_t>(n) > limits.maxOutput) overflow = true;
          else data.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          eof = true;
        }
      }
    } else {
      base::SleepFor(std::chrono::milliseconds(5));
    }
    if (!exited) {
      int status = 0;
      // The status is not looked at: a tool that fails still answers its output.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        readDeadline = after(limits.readGrace);
      }
    }
  }
  if (!exited) {
    // Past the time-out: ask it to end, then make it.
    ::kill(-pid, SIGTERM);
    if (!reapBy(pid, after(limits.termGrace))) {
      ::kill(-pid, SIGKILL);
      reapBy(pid, after(5));
    }
    ::kill(-pid, SIGKILL);  // whatever it started
    ShellLog(fmt::format("[webview] metrics: {} timed out after {:.0f}s, killed", path, timeout));
    return std::nullopt;
  }
  if (!eof) {
    ::kill(-pid, SIGKILL);  // something it left behind holds the output open
    return std::nullopt;
  }
  if (overflow) return std::nullopt;
  if (!appcommon::isValidUtf8(data)) return std::string();
  return data;
}

}  // namespace appshell
