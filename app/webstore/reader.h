// Reading the page's local storage that WebKit keeps on disk for an app,
// without ever opening the live database: locate the store file of one
// origin in an app's web data folder, read small files safely, and read the
// `ItemTable` rows of a store through a private, stable copy.
//
//   auto store = legacywebstore::locateStoreFile(locations::WebKitDataFolder(bundleId), "app", "localhost");
//   auto table = legacywebstore::readItemTable(store->path, locations::TemporaryFolder(), 3.0);
//
// WebKitGTK's layouts inside a data folder (locations.h): the per-origin
// storage "storage/<d1>/<d2>/{origin, LocalStorage/localstorage.sqlite3}"
// with its "salt" file, and the older "localstorage/<scheme>_<host>_0.localstorage".
//
// The database is outside input: it is read with SQL of our own only,
// values bound as parameters; the copy is opened with triggers, views and
// schema-defined functions switched off, the defensive mode on and bounded
// lengths; a corrupt or hostile file ends as a failure reason, never a
// crash.
//
// Thread-safety: every function is synchronous and keeps no state; two
// reads at once use different run folders.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace legacywebstore {

struct Item {
  std::u16string key, value;
};

struct Origin {
  std::string scheme, host;
  std::optional<uint16_t> port;
  bool operator==(const Origin&) const = default;
};

// WebKit's origin file: the top-frame and the frame origin; nullopt when it
// does not parse.
std::optional<std::pair<Origin, Origin>> parseOriginFile(const std::string& bytes);

struct LocatedStore {
  std::string path;
  std::string label;  // "origin file", "salt hash", "pre-macOS 14 file"
};

std::optional<LocatedStore> locateStoreFile(const std::string& dataFolder, const std::string& scheme,
                                            const std::string& host);
// The salted folder name of (scheme, host) for `salt`.
std::string saltedOriginName(const std::string& scheme, const std::string& host, const std::string& salt);

struct BoundedRead {
  enum Status { ok, missing, refused, failed } status = failed;
  std::string bytes;
};
BoundedRead readBoundedFile(const std::string& path, uint64_t limit);

// The private work area "qx-legacy-store" in the resolved `tempRoot`
// (stale run folders of ended processes swept), or nullopt.
std::optional<std::string> privateTempRoot(const std::string& tempRoot);

struct TableRead {
  bool ok = false;
  std::vector<Item> items;
  int64_t unreadable = 0;
  std::string reason;  // on failure
};
// `afterCopy` (tests) runs after each copy attempt with its number.
TableRead readItemTable(const std::string& storePath, const std::string& tempRoot, double budgetSeconds,
                        const std::function<void(int attempt)>& afterCopy = nullptr);

// Limits of the callers.
inline constexpr uint64_t kOriginFileLimit = 4096;
inline constexpr uint64_t kSaltLimit = 256;
inline constexpr uint64_t kStoreFileLimit = 64ull << 20;
inline constexpr uint64_t kPreferencesLimit = 4ull << 20;

}  // namespace legacywebstore
