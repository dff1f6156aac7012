// The consent to add a VPN configuration, asked through polkit.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/vpnservice/service.h"

extern char** environ;

namespace vpnservice {

namespace {
constexpr const char* kAddConfigurationAction = "com.zephlin.vpnd.add-vpn-configuration";
}

// Blocks until pkcheck exits, which can take as long as the user leaves its dialog open, so call
// it with no lock held. Only exit status 0 grants.
Consent AskPolkit(const std::string& pkcheck, pid_t pid) {
  if (::access(pkcheck.c_str(), X_OK) != 0) return Consent::unavailable;
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Consent::unavailable;
  std::vector<std::string> args = {pkcheck, "--action-id", kAddConfigurationAction, "--process", std::to_string(pid),
                                   "--allow-user-interaction"};
  // These pointers lead into the strings of args, so args must not change between here and the
  // spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // The copy on descriptor 2 stays open across exec, while both pipe ends close there by
  // O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  pid_t child;
  int rc = posix_spawn(&child, pkcheck.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(errPipe[0]);
    return Consent::unavailable;
  }
  // The text is read to its end before waitpid: a child blocked on a full pipe would never exit.
  // The end comes only because our own write end was closed above.
  std::string err;
  char buf[512];
  ssize_t n;
  while ((n = ::read(errPipe[0], buf, sizeof buf)) > 0) err.append(buf, size_t(n));
  ::close(errPipe[0]);
  int st = 0;
  while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return Consent::granted;
  // pkcheck says "Error checking for authorization" when polkit cannot be
  // reached (no system bus, no polkitd).
  if (err.find("Error") != std::string::npos) return Consent::unavailable;
  return Consent::denied;
}

}  // namespace vpnservice
