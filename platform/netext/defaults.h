// Preference stores and shared containers, as the platform keeps them for a
// program: a defaults suite is one file holding a JSON object (binary values
// are kept as {"$data": "<base64>"}), an app group's container is a folder.
//
//   netext::SetStateRoot("/var/lib/wendrow");
//   auto d = netext::UserDefaults::Suite("group.com.zephlin.client");
//   d->Set("splitTunnel.mode", "manual");
//   d->Get("splitTunnel.mode");                 // std::optional<json>
//   netext::ContainerFolder("group.com.zephlin.client");   // created on demand
//
// Every file is written atomically (a new file renamed over the old one),
// owned by the process's user and readable by nobody else (0600; folders
// 0700): suites and containers can hold tokens.
//
// Thread-safety: reads and writes of one suite are serialised process-wide;
// every read sees the file as the last write left it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/errors.h"

namespace netext {

// The folder under which suites and containers live: locations::StateRoot()
// (default "/var/lib/wendrow"; where each place lies in it is
// platform/locations/locations.h's table).  Set once at start.
void SetStateRoot(std::string root);
std::string StateRoot();

class UserDefaults {
 public:
  // The standard defaults of this program (`bundleId`).
  static std::shared_ptr<UserDefaults> Standard(std::string_view bundleId);
  // The defaults suite `name`; nullptr when the name is not usable as a
  // file name.
  static std::shared_ptr<UserDefaults> Suite(std::string_view name);

  explicit UserDefaults(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  std::optional<nlohmann::json> Get(std::string_view key) const;
  std::optional<std::string> GetString(std::string_view key) const;
  std::optional<std::vector<uint8_t>> GetData(std::string_view key) const;
  base::Error Set(std::string_view key, nlohmann::json value);
  base::Error SetData(std::string_view key, const std::vector<uint8_t>& bytes);
  base::Error Remove(std::string_view key);

 private:
  nlohmann::json load() const;
  base::Error store(const nlohmann::json& doc) const;
  std::string path_;
};
using UserDefaultsPtr = std::shared_ptr<UserDefaults>;

// The container folder of the app group `group`
// (locations::GroupContainer, created 0700 when missing), or nullopt when it cannot be made.
std::optional<std::string> ContainerFolder(std::string_view group);

// The Application Support folder of this program's user
// (locations::ApplicationSupport, made 0700 with its parents when missing), or nullopt when it cannot be made.
std::optional<std::string> ApplicationSupportFolder();

// Writes `bytes` to `path` atomically with permissions `mode`.  The new file
// is made in `tempFolder` (default: the folder of `path`), which must be on
// the same file system.
base::Error WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned mode = 0600,
                            const std::string& tempFolder = "");
// Makes `dir` (0755) when missing; refuses it (naming it `what`) unless it
// is a folder owned by root or this process's user that group and others
// may not write to: a folder for the service's sockets and locks.
base::Error CheckServiceFolder(const std::string& dir, std::string_view what);
// The whole file, or nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::string& path);

}  // namespace netext
