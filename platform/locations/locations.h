// Where Wendrow and the app keep their files on Linux.
//
// The product grew up on macOS, whose places (Application Support, an app
// group's container, /Library/Logs, the unified log, preferences suites) have
// no meaning here.  Every such place is mapped in this one file, and only
// here; the rest of the code asks for a place by what it holds:
//
//   | macOS                                                        | Linux                                   |
//   |--------------------------------------------------------------|-----------------------------------------|
//   | console user's ~/Library/Application Support/                | /var/lib/wendrow/core                   |
//   |   com.zephlin.macos.native.client/singbox-logs (core folder) |   (CoreFolder)                          |
//   | the extension's Application Support (runs as root)           | /var/lib/wendrow/data                   |
//   | the app group's container ("group.com.zephlin.client")       | /var/lib/wendrow/groups/<group>         |
//   | preferences suites and standard defaults                     | /var/lib/wendrow/preferences/<name>.json|
//   |   (the product's: <name> without "com.zephlin.macos.native.  |   (Wendrow.json: the extension's)       |
//   |   client.")                                                  |                                         |
//   | /Library/Logs (root of the extension's log folders)          | /var/log                                |
//   | /Library/Logs/com.zephlin.macos.native.client                | /var/log/wendrow                        |
//   | the unified log, subsystem = the extension's bundle id       | syslog/journal, identity "wendrow"      |
//   | the provider's XPC/app messages                              | /run/wendrow/app.sock                   |
//   | (the running tunnel's status, for `Wendrow status`)          | /run/wendrow/netns-<id>.status.json     |
//   | the temporary directory                                      | $TMPDIR, else /tmp                      |
//   | the app's ~/Library/Application Support/<bundle>             | $XDG_DATA_HOME/zephlin                  |
//   | the app's standard user defaults                             | $XDG_CONFIG_HOME/zephlin                |
//   | the app's ~/Library/Logs/<bundle>                            | $XDG_STATE_HOME/zephlin                 |
//   | the system's reopen of a running app (a second launch)       | $XDG_RUNTIME_DIR/zephlin/app.sock, else |
//   |                                                              |   $XDG_STATE_HOME/zephlin/app.sock      |
//   | ~/Library/WebKit/<bundle>/WebsiteData (the web view's data)  | $XDG_DATA_HOME/zephlin/webkit/<bundle>  |
//   |   Default/ (per-origin storage), LocalStorage/ (older files) |   storage/, localstorage/ (WebKitGTK)   |
//   | ~/Library/Preferences/<bundle>.plist (standard defaults of   | $XDG_CONFIG_HOME/zephlin/<bundle>.json  |
//   |   the app with that bundle identifier)                       |                                         |
//   | a system extension: an executable inside a                   | the program named "Wendrow"             |
//   |   ".systemextension" bundle                                  |   (IsSystemExtensionProgram)            |
//
// The three system roots (state, runtime, logs) are settings with the values
// above, so a test or a second instance can move them; the XDG folders follow
// the user's environment (with the XDG defaults under $HOME).  Table() gives
// the current mapping row by row for the docs and for `Wendrow status`.
//
// Thread-safety: every function may be called from any thread; the setters
// are meant for start-up, before the folders are used.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace locations {

// ---- System roots (settings) ----

// Wendrow's persistent state (default "/var/lib/wendrow").
void SetStateRoot(std::string root);
std::string StateRoot();
// Files that live as long as the running tunnel (default "/run/wendrow").
void SetRuntimeDir(std::string dir);
std::string RuntimeDir();
// The root of the extension's log folders (default "/var/log").
void SetLogRoot(std::string root);
std::string LogRoot();

// The name every folder of Wendrow's own carries, and its system-log
// identity.
inline constexpr std::string_view kFolderName = "wendrow";
inline constexpr std::string_view kSyslogIdentity = "wendrow";
// The name of the extension's log files ("wendrow-<stamp>.log"; the
// bundle identifier names them on macOS).
inline constexpr std::string_view kLogFileName = "wendrow";
// The name of the app's per-user folders.
inline constexpr std::string_view kAppFolderName = "zephlin";
// The program that is the system extension.
inline constexpr std::string_view kExtensionProgram = "Wendrow";

// ---- Places derived from the roots ----

// The core's shared state/log folder, written by the extension's core and
// read by the app's (StateRoot()/core).
std::string CoreFolder();
// The extension's own Application Support (StateRoot()/data).
std::string ApplicationSupport();
// The container of app group `group` (StateRoot()/groups/<group>).
std::string GroupContainer(std::string_view group);
// The file of preferences suite `name` (StateRoot()/preferences/<name>.json).
std::string PreferencesFile(std::string_view name);
// The extension's log folder (LogRoot()/wendrow).
std::string ExtensionLogFolder();
// The app-message socket (RuntimeDir()/app.sock).
std::string MessageSocket();
// The status file of the tunnel running in the calling thread's network
// namespace (RuntimeDir()/netns-<NetworkNamespaceId()>.status.json): one
// Wendrow runs per namespace, and they share the runtime folder.
std::string StatusFile();
// The inode number of the calling thread's network namespace (0 when it
// cannot be read).
unsigned long NetworkNamespaceId();
// $TMPDIR when set to an absolute path, else "/tmp".
std::string TemporaryFolder();

// ---- Per-user folders of the app (XDG base directories) ----

// $XDG_DATA_HOME (else $HOME/.local/share) + "/zephlin".
std::string UserDataFolder();
// $XDG_CONFIG_HOME (else $HOME/.config) + "/zephlin".
std::string UserConfigFolder();
// $XDG_STATE_HOME (else $HOME/.local/state) + "/zephlin".
std::string UserStateFolder();

// The socket by which a second launch of the app asks the running one to
// show itself: $XDG_RUNTIME_DIR/zephlin/app.sock when that variable names
// an absolute folder, else UserStateFolder()/app.sock.
std::string AppInstanceSocket();

// The web view's data folder of the app with bundle identifier `bundleId`
// (UserDataFolder()/webkit/<bundleId>): the base data directory its
// WebKitGTK data manager gets.  Inside it WebKitGTK keeps the per-origin
// storage (kWebKitOriginStorage, with its "salt" file) and the older
// one-file-per-origin local storage (kWebKitOlderLocalStorage).
std::string WebKitDataFolder(std::string_view bundleId);
inline constexpr std::string_view kWebKitOriginStorage = "storage";
inline constexpr std::string_view kWebKitOlderLocalStorage = "localstorage";
// The standard defaults file of the app with bundle identifier `bundleId`
// (UserConfigFolder()/<bundleId>.json).
std::string AppDefaultsFile(std::string_view bundleId);

// ---- The system extension ----

// True for the path of the extension program (its file name is
// kExtensionProgram): on Linux that program is the system extension.
bool IsSystemExtensionProgram(std::string_view executablePath);

// ---- The mapping, row by row ----

struct Mapping {
  std::string macos;  // the place as the macOS product names it
  std::string here;   // where it is on Linux, with the current settings
  std::string holds;  // what is kept there
};
std::vector<Mapping> Table();

// Makes `dir` and its missing parents with `mode` (existing folders are left
// as they are).  False when a part cannot be made or is not a folder.
bool MakeFolders(const std::string& dir, unsigned mode);

}  // namespace locations
