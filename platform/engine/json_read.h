// Typed reads of the engine configuration's JSON with errors that name the
// key.  A missing key gives the fallback; a key of the wrong type is an
// error.  Values are never quoted in errors (they may be secrets).
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/engine/registry.h"

namespace engine::jsonread {

using nlohmann::json;

// The member `key` of `obj`, or nullptr (also when obj is not an object).
const json* Member(const json& obj, std::string_view key);

base::Result<std::string> String(const BuildScope& s, const json& obj, std::string_view key,
                                 std::string_view path, std::string fallback = "");
base::Result<int64_t> Int(const BuildScope& s, const json& obj, std::string_view key, std::string_view path,
                          int64_t fallback, int64_t min, int64_t max);
base::Result<bool> Bool(const BuildScope& s, const json& obj, std::string_view key, std::string_view path,
                        bool fallback);
// A text or a list of texts (a text counts as a list of one).
base::Result<std::vector<std::string>> Strings(const BuildScope& s, const json& obj, std::string_view key,
                                               std::string_view path);
// "path.key" (or "key" when path is empty).
std::string Join(std::string_view path, std::string_view key);

// The first server of the usual server lists: "servers": [{address, port, ...}]
// or "vnext": [{address, port, users: [...]}], or address/port at the top.
// Returns the server object and writes its path.
base::Result<const json*> FirstServer(const BuildScope& s, const json& settings, std::string* path);
base::Result<Destination> ServerDestination(const BuildScope& s, const json& server, std::string_view path);

// The first server of VLESS/VMess settings with its first user and the
// user's id (a UUID or a name mapped to one).  Also the flat form, where
// the settings hold address, port, id and the user's other keys at once.
struct ServerUser {
  Destination server;
  const json* user = nullptr;
  std::string path;  // of the user, for errors
  std::array<uint8_t, 16> id{};
};
base::Result<ServerUser> FirstServerUser(const BuildScope& s, const json& settings);

}  // namespace engine::jsonread
