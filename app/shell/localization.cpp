/*
 * Reads a language folder's texts into a map and derives a language tag from the locale variables.
 */
#include "app/shell/localization.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace appshell {

std::optional<LocalizationBundle> LocalizationBundle::Open(const std::string& folder) {
  std::ifstream in(folder + "/strings.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = nlohmann::json::parse(ss.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  std::map<std::string, std::string> strings;
  for (const auto& [key, value] : parsed.items()) {
    // A value that is not a string is skipped and its key falls back to itself; the rest of the
    // file still counts.
    if (value.is_string()) strings[key] = value.get<std::string>();
  }
  return LocalizationBundle(std::move(strings));
}

std::string LocalizationBundle::lookup(const std::string& key) const {
  auto it = strings_.find(key);
  return it == strings_.end() || it->second.empty() ? key : it->second;
}

std::string localeLanguage(const std::function<const char*(const char*)>& get) {
  std::string value;
  // A variable set to an empty string is passed over like an unset one.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = get(name);
    if (v && *v) {
      value = v;
      break;
    }
  }
  // When the separator is missing, find gives npos and substr keeps the whole text. The cuts
  // precede the comparison below, so "C.UTF-8" also counts as "C".
  value = value.substr(0, value.find(':'));  // LANGUAGE is a list
  value = value.substr(0, value.find('.'));  // the encoding
  value = value.substr(0, value.find('@'));  // the modifier
  if (value == "C" || value == "POSIX") return "";
  for (auto& c : value) {
    if (c == '_') c = '-';
  }
  return value;
}

std::string systemUiLanguage() {
  return localeLanguage([](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace appshell
