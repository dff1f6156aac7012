// The one-time import of an earlier app's web store: when the app's bundle
// identifier has a predecessor (an identifier ending in ".mac.client"
// follows one ending in ".macos.native.client"), the predecessor's local
// storage for the app's origin is brought into this app's store once,
// a signed-in session included, with three of its settings.
//
//   auto plan = legacywebstore::importLegacyWebStore(env);   // main thread, once per web view build
//   if (plan) {
//     auto reporter = std::make_shared<legacywebstore::LegacyWebStoreReporter>(env, plan->carriesSession);
//     addScriptMessageHandler("roskaLegacyStore", ...reporter->didReceiveScriptMessage(frame, body)...);
//     addUserScript(plan->script);                              // document start, main frame only
//   }
//
// Nothing is ever written into a store's database: the page writes the
// items into its own local storage through the plan's script, reports
// through the message handler, and a background check confirms that this
// app's store file shows the import.  Bookkeeping in the app's defaults
// makes the import run until it has a final outcome ("imported", "none",
// "session", "signed-out", "gave-up"), on at most 5 launches.
//
// Thread-safety: importLegacyWebStore and the reporter run on the main
// thread; the confirmation runs on a task of its own with a copy of the Env.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/webstore/reader.h"

namespace netext {
class UserDefaults;
}

namespace legacywebstore {

inline constexpr const char* kOutcomeKey = "legacyWebStoreImport";
inline constexpr const char* kTriesKey = "legacyWebStoreImportTries";
inline constexpr const char* kBudgetKey = "legacyWebStoreImportBudget";
inline constexpr const char* kHandlerName = "roskaLegacyStore";
inline constexpr const char* kMarkerKey = "__qxLegacyImportV1";
inline constexpr int kMaxTries = 5;

struct Env {
  std::string ownBundleId;  // "" when the bundle has none
  std::shared_ptr<netext::UserDefaults> defaults;
  std::string tempRoot;
  std::string scheme = "app";
  std::string host = "localhost";
  std::vector<double> confirmDelays = {2, 5, 10, 20, 40};
  // Writes "[legacy-store] " + the text (default: the structured log).
  std::function<void(const std::string&)> log;
  // Where an app keeps its web data and its defaults, by bundle id
  // (default: locations::WebKitDataFolder, locations::AppDefaultsFile).
  std::function<std::string(const std::string&)> webKitDataFolder;
  std::function<std::string(const std::string&)> defaultsFile;
};

struct Plan {
  std::string script;
  int64_t keys = 0;
  int64_t units = 0;
  bool carriesSession = false;
};

// The predecessor's bundle identifier, or nullopt.
std::optional<std::string> previousBundleId(const std::string& own);

std::optional<Plan> importLegacyWebStore(Env env);

// "session", "signed-out" or "" for a store's items.
std::string sessionState(const std::vector<Item>& items);
// A double-quoted script literal of UTF-16 units.
std::string scriptStringLiteral(const std::u16string& units);
// The page script for `items`, or nullopt when the scheme or host is not
// usable in it.
std::optional<std::string> buildImportScript(const std::vector<Item>& items, const std::string& scheme,
                                             const std::string& host);

struct ImportResult {
  enum Kind { imported, error, session, signedOut, already, invalid } kind = invalid;
  int64_t keys = 0, replaced = 0;
  std::string text;  // of an error
};
ImportResult parseImportResult(const nlohmann::json& body);

// The frame a script message came from.
struct MessageFrame {
  bool isMainFrame = false;
  std::string scheme, host;
};

class LegacyWebStoreReporter {
 public:
  LegacyWebStoreReporter(Env env, bool carriesSession);
  // Handles the page's result; true when the caller removes the handler.
  bool didReceiveScriptMessage(const MessageFrame& frame, const nlohmann::json& body);

 private:
  Env env_;
  bool carriesSession_;
};

// Whether this app's store file shows the import (used by the
// confirmation).
bool importIsInFile(const Env& env, bool carriesSession);

}  // namespace legacywebstore
