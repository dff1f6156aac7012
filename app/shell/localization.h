// The native menus' and buttons' texts in the user's language.  A language
// folder is a folder per language under the app's data folder:
//
//   <data>/languages/<name>/strings.json    {"Edit": "Bearbeiten", ...}
//
// where <name> is a language tag as the page names it ("de", "pt-BR",
// "zh-Hans").  Each title is looked up with the English text as its key and
// falls back to that key.
//
//   auto de = appshell::LocalizationBundle::Open(dir + "/languages/de");
//   if (de) title = de->lookup("Edit");
//
// Plain data; no thread rules.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace appshell {

class LocalizationBundle {
 public:
  LocalizationBundle() = default;  // the English texts (every key is its own text)
  explicit LocalizationBundle(std::map<std::string, std::string> strings) : strings_(std::move(strings)) {}

  // The bundle of a language folder; nullopt when the folder holds no
  // readable "strings.json" with a JSON object of texts.
  static std::optional<LocalizationBundle> Open(const std::string& folder);

  // The text for `key`, or `key` itself when the bundle has none (or an
  // empty one).
  std::string lookup(const std::string& key) const;

 private:
  std::map<std::string, std::string> strings_;
};

// The user's interface language from the locale variables, as a language
// tag ("de_DE.UTF-8" -> "de-DE"): the first entry of LANGUAGE, else LC_ALL,
// LC_MESSAGES, LANG; "" for "C", "POSIX" or nothing set.  `get` reads one
// variable (nullptr when unset).
std::string localeLanguage(const std::function<const char*(const char*)>& get);
std::string systemUiLanguage();

}  // namespace appshell
