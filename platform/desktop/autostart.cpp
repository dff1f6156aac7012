/*
 * Starts a program at login by keeping a desktop entry file in the user's autostart folder. The
 * constructor fixes the file's path, and registering, unregistering and the enabled check all work
 * on that file. No state is cached, so a change made by another program shows at the next check.
 */
#include "platform/desktop/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/netext/defaults.h"

namespace desktop {

namespace {

// An argument of an Exec line: quoted, with the characters the desktop
// entry format reserves inside quotes escaped.
std::string execArgument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    // The backslash goes in before the reserved character: a$b becomes "a\$b", quotes included.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A value on one line: line breaks would start a new key.
std::string oneLine(const std::string& s) {
  std::string out;
  for (char c : s) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

}  // namespace

std::string UserAutostartFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as if unset, and HOME decides.
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/autostart";
  const char* home = std::getenv("HOME");
  return std::string(home && home[0] ? home : "/") + "/.config/autostart";
}

AutostartEntry::AutostartEntry(std::string name, std::string executable, std::string displayName, std::string folder)
    : executable_(std::move(executable)), displayName_(std::move(displayName)) {
  if (folder.empty()) folder = UserAutostartFolder();
  path_ = folder + "/" + name + ".desktop";
}

std::string AutostartEntry::contents() const {
  return "[Desktop Entry]\nType=Application\nName=" + oneLine(displayName_) + "\nExec=" +
         oneLine(execArgument(executable_)) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

bool AutostartEntry::enabled() {
  std::ifstream in(path_);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // An entry can be switched off while its file stays, so existence alone does not mean enabled.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

base::Error AutostartEntry::registerItem() {
  std::error_code ec;
  // Folders that already exist are no error here.
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
  if (ec) return base::Errorf("cannot make {}: {}", std::filesystem::path(path_).parent_path().string(), ec.message());
  return netext::WriteFileAtomic(path_, contents(), 0644);
}

base::Error AutostartEntry::unregisterItem() {
  // A file already gone counts as success, so unregistering twice is harmless.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return base::Errorf("cannot remove {}: {}", path_, std::strerror(errno));
  return {};
}

}  // namespace desktop
