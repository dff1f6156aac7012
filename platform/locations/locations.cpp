/*
 * Computes the places where files are kept, from two sources: three settable roots held in one
 * locked object, and the environment of the process. Derived paths are built anew on each call, so
 * a changed root or variable shows in later calls but not in strings already handed out. Building
 * a path creates nothing on disk; MakeFolders does that as a separate step.
 */
#include "platform/locations/locations.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace locations {

namespace {

// The three settable roots, under one lock.
struct Roots {
  // Held for one read or write of a single root, so two getters called in a row may straddle a
  // setter.
  std::mutex mu;
  std::string state = "/var/lib/wendrow";   // guarded by mu
  std::string runtime = "/run/wendrow";     // guarded by mu
  std::string logs = "/var/log";            // guarded by mu
};
// A function-local static is built on first use, and that is thread-safe, so the roots are ready
// even for a caller that runs during static initialisation.
Roots& roots() {
  static Roots r;
  return r;
}

// Adds a slash only where one is missing: "/" and "core" give "/core", not "//core". The name is
// appended as it stands, so a leading slash in it does not restart the path.
std::string join(std::string dir, std::string_view name) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  dir += name;
  return dir;
}

// Stops at one character so that the root folder survives: "/var/log//" becomes "/var/log" and
// "///" becomes "/". Empty text stays empty.
std::string trimmed(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// An environment variable that holds an absolute path, or empty.
std::string absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  // Unset, empty and relative values all count as absent; for an empty value v[0] is the
  // terminating NUL, so it needs no test of its own.
  if (!v || v[0] != '/') return "";
  return v;
}

// The XDG base directory `xdgVar`, else $HOME + `fallback`, + the app's name.
std::string userFolder(const char* xdgVar, std::string_view fallback) {
  std::string base = absoluteEnv(xdgVar);
  if (base.empty()) {
    std::string home = absoluteEnv("HOME");
    // With neither variable usable, the data folder comes out as /root/.local/share/zephlin.
    if (home.empty()) home = "/root";
    base = join(home, fallback);
  }
  return join(base, kAppFolderName);
}

}  // namespace

namespace {

// The member pointer picks the root, so the three setters share one locking and trimming path.
void setRoot(std::string Roots::*root, std::string value) {
  std::lock_guard lk(roots().mu);
  roots().*root = trimmed(std::move(value));
}
// Returns a copy made while the lock is held; a reference would be read after its release.
std::string getRoot(std::string Roots::*root) {
  std::lock_guard lk(roots().mu);
  return roots().*root;
}

}  // namespace

void SetStateRoot(std::string root) { setRoot(&Roots::state, std::move(root)); }
std::string StateRoot() { return getRoot(&Roots::state); }
void SetRuntimeDir(std::string dir) { setRoot(&Roots::runtime, std::move(dir)); }
std::string RuntimeDir() { return getRoot(&Roots::runtime); }
void SetLogRoot(std::string root) { setRoot(&Roots::logs, std::move(root)); }
std::string LogRoot() { return getRoot(&Roots::logs); }

std::string CoreFolder() { return join(StateRoot(), "core"); }
std::string ApplicationSupport() { return join(StateRoot(), "data"); }
std::string GroupContainer(std::string_view group) { return join(join(StateRoot(), "groups"), group); }
std::string PreferencesFile(std::string_view name) {
  // The product's own suites are named on macOS by its bundle identifier;
  // here by what follows it ("com.zephlin.macos.native.client.Wendrow" is
  // "Wendrow.json"), so that no macOS name shows in a path.
  constexpr std::string_view kProductBundle = "com.zephlin.macos.native.client";
  std::string file(name);
  // The bare bundle identifier has no suffix to use, so it gets the app's name: "zephlin.json".
  if (name == kProductBundle) {
    file = kAppFolderName;
  } else if (name.starts_with(kProductBundle) && name.size() > kProductBundle.size() + 1 &&
             name[kProductBundle.size()] == '.') {
    // The extra 1 skips the dot. A name that continues without a dot, or ends right after it,
    // fails the test above and keeps its full text.
    file = name.substr(kProductBundle.size() + 1);
  }
  return join(join(StateRoot(), "preferences"), file + ".json");
}
std::string ExtensionLogFolder() { return join(LogRoot(), kFolderName); }
std::string MessageSocket() { return join(RuntimeDir(), "app.sock"); }
std::string StatusFile() {
  // When the namespace cannot be read the id is 0, and the file is netns-0.status.json.
  return join(RuntimeDir(), "netns-" + std::to_string(NetworkNamespaceId()) + ".status.json");
}
unsigned long NetworkNamespaceId() {
  struct stat ns{};
  // Uses thread-self because a single thread can move to another network namespace. stat follows
  // the link, so the inode is that of the namespace and not of the /proc entry.
  return ::stat("/proc/thread-self/ns/net", &ns) == 0 ? static_cast<unsigned long>(ns.st_ino) : 0;
}
std::string TemporaryFolder() {
  std::string t = absoluteEnv("TMPDIR");
  return t.empty() ? "/tmp" : trimmed(t);
}

std::string UserDataFolder() { return userFolder("XDG_DATA_HOME", ".local/share"); }
std::string UserConfigFolder() { return userFolder("XDG_CONFIG_HOME", ".config"); }
std::string UserStateFolder() { return userFolder("XDG_STATE_HOME", ".local/state"); }
// Two launches meet only if both see the same environment, since the variables alone decide
// between the two places.
std::string AppInstanceSocket() {
  std::string run = absoluteEnv("XDG_RUNTIME_DIR");
  return run.empty() ? join(UserStateFolder(), "app.sock") : join(join(trimmed(run), kAppFolderName), "app.sock");
}

std::string WebKitDataFolder(std::string_view bundleId) { return join(join(UserDataFolder(), "webkit"), bundleId); }
std::string AppDefaultsFile(std::string_view bundleId) {
  return join(UserConfigFolder(), std::string(bundleId) + ".json");
}

bool IsSystemExtensionProgram(std::string_view executablePath) {
  const auto slash = executablePath.find_last_of('/');
  // A path without a slash is taken whole. The comparison is case-sensitive, and a trailing slash
  // leaves an empty name, which does not match.
  const std::string_view name = slash == std::string_view::npos ? executablePath : executablePath.substr(slash + 1);
  return name == kExtensionProgram;
}

// Rows call the same functions as the rest of the program, so they follow the current roots,
// environment and calling thread's namespace. Placeholders such as "<group>" pass through as names
// and show up in the path.
std::vector<Mapping> Table() {
  return {
      {"~/Library/Application Support/com.zephlin.macos.native.client/singbox-logs of the console user",
       CoreFolder(), "the core's state files and route log, shared by the extension and the app"},
      {"Application Support of the extension's user", ApplicationSupport(), "the core's data directory"},
      {"the app group's container", GroupContainer("<group>"), "reconnectPolicy.json, a fallback log folder"},
      {"preferences suites and standard defaults", PreferencesFile("<name>"),
       "split-tunnel settings, the last disconnect error"},
      {"/Library/Logs", LogRoot(), "the root of the extension's log folders"},
      {"/Library/Logs/com.zephlin.macos.native.client", ExtensionLogFolder(), "the extension's rolling log files"},
      {"the unified log (subsystem: the extension's bundle id)",
       "the journal via syslog, identity \"" + std::string(kSyslogIdentity) + "\"", "every line of the extension"},
      {"the provider's messages from the app", MessageSocket(), "the app-message socket"},
      {"the system's VPN status", StatusFile(), "the running tunnel's status"},
      {"the temporary directory", TemporaryFolder(), "files that may go at any time"},
      {"the app's ~/Library/Application Support/<bundle>", UserDataFolder(), "the app's own data"},
      {"the app's standard user defaults", UserConfigFolder(), "the app's settings"},
      {"the system's reopen of a running app", AppInstanceSocket(), "a second launch shows the running app"},
      {"the app's ~/Library/Logs/<bundle>", UserStateFolder(), "the app's logs"},
      {"~/Library/WebKit/<bundle>/WebsiteData", WebKitDataFolder("<bundle>"),
       "the web view's data (storage/ per origin, localstorage/ older files)"},
      {"~/Library/Preferences/<bundle>.plist", AppDefaultsFile("<bundle>"), "the standard defaults of that app"},
      {"an executable inside a .systemextension bundle", "the program " + std::string(kExtensionProgram),
       "system-extension mode of the core"},
  };
}

// Works from the deepest folder upwards by recursion. For /x/y/z with only /x present, the call
// for /x/y finds /x and makes y, then z is made. A failure midway leaves the folders made so far
// in place.
bool MakeFolders(const std::string& dirIn, unsigned mode) {
  const std::string dir = trimmed(dirIn);
  if (dir.empty()) return false;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const auto slash = dir.find_last_of('/');
  // The slash > 0 test ends the climb below "/", and a relative name without a slash is made in
  // the working directory. The mode also applies to new parents, less the process's umask.
  if (slash != std::string::npos && slash > 0 && !MakeFolders(dir.substr(0, slash), mode)) return false;
  if (::mkdir(dir.c_str(), mode) == 0) return true;
  // Another process may have made the entry since the first stat, which counts as success if it is
  // a folder. errno must be tested first, as the second stat can overwrite it.
  return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace locations
