#include "platform/workspace/settings_urls.h"

#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <thread>

extern char** environ;

namespace workspace {

std::optional<std::vector<std::string>> SettingsCommandFor(const std::string& url) {
  static const std::map<std::string, std::vector<std::string>> kPanes = {
      // The network panel (VPN connections are listed there).
      {"x-apple.systempreferences:com.apple.Network-Settings.extension", {"gnome-control-center", "network"}},
      {"x-apple.systempreferences:com.apple.preference.network", {"nm-connection-editor"}},
      // The settings application itself.
      {"x-apple.systempreferences:", {"gnome-control-center"}},
  };
  auto it = kPanes.find(url);
  if (it == kPanes.end()) return std::nullopt;
  return it->second;
}

bool OpenSettingsURL(const std::string& url) {
  auto cmd = SettingsCommandFor(url);
  if (!cmd) return false;
  std::vector<char*> argv;
  for (auto& a : *cmd) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  // The pane lives on its own; only its exit is collected.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return true;
}

}  // namespace workspace
