/*
 * Reads JSON settings into typed values and turns a bad value into an error that carries the
 * dotted path of its key. The typed readers go through Member, so a missing key and a JSON null
 * both take the fallback and only a present value is checked. The server helpers build on them:
 * FirstServer finds the server object and writes its path, ServerDestination reads address and
 * port under that path, and FirstServerUser joins both and adds the user. The json pointers handed
 * out point into the caller's settings, which must outlive them.
 */
#include "platform/engine/json_read.h"

#include <fmt/format.h>

#include "platform/engine/uuid.h"

namespace engine::jsonread {

std::string Join(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

const json* Member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // The end test comes first, since an end iterator must not be dereferenced.
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

base::Result<std::string> String(const BuildScope& s, const json& obj, std::string_view key, std::string_view path,
                                 std::string fallback) {
  const json* v = Member(obj, key);
  if (!v) return fallback;
  if (!v->is_string()) return s.Fail(Join(path, key), "must be a text");
  return v->get<std::string>();
}

// The fallback is returned without the range check, so a caller can pass one outside min..max to
// tell a missing key from a given one; ServerDestination does so with 0 for a port of 1 to 65535.
base::Result<int64_t> Int(const BuildScope& s, const json& obj, std::string_view key, std::string_view path,
                          int64_t fallback, int64_t min, int64_t max) {
  const json* v = Member(obj, key);
  if (!v) return fallback;
  int64_t n = 0;
  if (v->is_number_integer() || v->is_number_unsigned()) {
    n = v->get<int64_t>();
  } else if (v->is_number_float() && v->get<double>() == static_cast<double>(static_cast<int64_t>(v->get<double>()))) {
    // A float counts when it has no fraction: 443.0 gives 443, while 443.5 turns into 443 in the
    // cast, differs and is refused.
    n = static_cast<int64_t>(v->get<double>());
  } else {
    return s.Fail(Join(path, key), "must be a whole number");
  }
  if (n < min || n > max) return s.Fail(Join(path, key), fmt::format("must be between {} and {}", min, max));
  return n;
}

base::Result<bool> Bool(const BuildScope& s, const json& obj, std::string_view key, std::string_view path,
                        bool fallback) {
  const json* v = Member(obj, key);
  if (!v) return fallback;
  if (!v->is_boolean()) return s.Fail(Join(path, key), "must be true or false");
  return v->get<bool>();
}

base::Result<std::vector<std::string>> Strings(const BuildScope& s, const json& obj, std::string_view key,
                                               std::string_view path) {
  std::vector<std::string> out;
  const json* v = Member(obj, key);
  if (!v) return out;
  if (v->is_string()) {
    out.push_back(v->get<std::string>());
    return out;
  }
  if (!v->is_array()) return s.Fail(Join(path, key), "must be a text or a list of texts");
  for (const auto& e : *v) {
    if (!e.is_string()) return s.Fail(Join(path, key), "must be a list of texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

base::Result<const json*> FirstServer(const BuildScope& s, const json& settings, std::string* path) {
  // "vnext" wins when both lists are present. A list that is present but malformed is an error at
  // once, even if the other one is good.
  for (const char* list : {"vnext", "servers"}) {
    const json* v = Member(settings, list);
    if (!v) continue;
    if (!v->is_array() || v->empty() || !(*v)[0].is_object()) {
      return s.Fail(Join("settings", list), "must be a non-empty list of servers");
    }
    *path = fmt::format("settings.{}[0]", list);
    return &(*v)[0];
  }
  if (Member(settings, "address")) {
    *path = "settings";
    return &settings;
  }
  return s.Fail("settings.servers", "no server given");
}

base::Result<Destination> ServerDestination(const BuildScope& s, const json& server, std::string_view path) {
  auto addr = String(s, server, "address", path);
  if (!addr) return addr.error();
  if (addr->empty()) return s.Fail(Join(path, "address"), "must not be empty");
  auto port = Int(s, server, "port", path, 0, 1, 65535);
  if (!port) return port.error();
  if (*port == 0) return s.Fail(Join(path, "port"), "must be given");
  std::string host = *addr;
  // An IPv6 address may come in brackets: "[::1]" has 5 characters, and the 3 from index 1 give
  // "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return Destination{Network::kTCP, host, static_cast<uint16_t>(*port)};
}

base::Result<ServerUser> FirstServerUser(const BuildScope& s, const json& settings) {
  ServerUser out;
  std::string path;
  auto srv = FirstServer(s, settings, &path);
  if (!srv) return srv.error();
  auto dest = ServerDestination(s, **srv, path);
  if (!dest) return dest.error();
  out.server = *dest;
  const json* users = Member(**srv, "users");
  // The flat form is taken only when "users" is absent or null and an id is present, also inside a
  // list entry. With neither, the error below names the users key.
  if (!users && Member(**srv, "id")) {
    // The flat form: address, port and the user's keys in one object.
    out.user = *srv;
    out.path = path;
  } else {
    if (!users || !users->is_array() || users->empty() || !(*users)[0].is_object()) {
      return s.Fail(path + ".users", "must hold a user");
    }
    out.user = &(*users)[0];
    out.path = path + ".users[0]";
  }
  auto id = String(s, *out.user, "id", out.path);
  if (!id) return id.error();
  auto uuid = ParseUUID(*id);
  if (!uuid) return s.Fail(out.path + ".id", "must be a UUID");
  out.id = *uuid;
  return out;
}

}  // namespace engine::jsonread
