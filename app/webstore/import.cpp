// The import: bookkeeping, the two stores, the carried settings and the
// page script; then the page's answer and the confirmation in the file.
#include "app/webstore/import.h"

#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/common/utf8.h"
#include "app/webstore/uuid.h"
#include "platform/base/log.h"
#include "platform/base/task.h"
#include "platform/base/timer.h"
#include "platform/locations/locations.h"
#include "platform/netext/defaults.h"

namespace legacywebstore {
namespace {

using nlohmann::json;

const std::u16string kToken = u"token";
const std::u16string kSettings = u"settings";
// Matched by exact name; importLegacyWebStore leaves these behind and gives their number in its
// log line.
const std::u16string kNeverCopied[] = {u"splitTunnel.lastPushedSig", u"__mirrorLkgRefreshAt", u"__everConnected"};
// Handed to each readItemTable call separately, so a launch that reads both this app's store and
// the previous one spends up to two of them.
constexpr double kReadBudget = 3.0;

// Fills only the callbacks that are still unset, so a second call on the same Env changes nothing.
// importIsInFile depends on that, as it may receive an Env that was filled before.
void fillDefaults(Env& env) {
  if (!env.log) env.log = [](const std::string& t) { slog::Info("[legacy-store] " + t); };
  if (!env.webKitDataFolder) env.webKitDataFolder = [](const std::string& id) { return locations::WebKitDataFolder(id); };
  if (!env.defaultsFile) env.defaultsFile = [](const std::string& id) { return locations::AppDefaultsFile(id); };
}

std::u16string ascii16(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// Accepts only 36 characters with dashes at 8, 13, 18 and 23 and lower-case hex digits elsewhere.
// An id with upper-case digits is refused and so not carried over.
bool validDeviceId(const json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return true;
}

// The outcome is stored before the counter is removed. If the program ended between the two steps
// in the reverse order, neither key would be left and the next launch would count from zero.
void finalOutcome(Env& env, const std::string& outcome) {
  (void)env.defaults->Set(kOutcomeKey, outcome);
  (void)env.defaults->Remove(kTriesKey);
}

int64_t triesOf(const Env& env) {
  auto v = env.defaults->Get(kTriesKey);
  return v && v->is_number_integer() ? v->get<int64_t>() : 0;
}

// Whether SQLite refuses files under the unresolved temporary folder
// because its path holds a symbolic link.
bool tempDirRefusesCopies(const std::string& tempRoot) {
  // The probe names a file that does not exist, so the open fails either way and only the extended
  // code tells the cases apart: with SQLITE_OPEN_NOFOLLOW a symbolic link in the path gives
  // SQLITE_CANTOPEN_SYMLINK.
  std::string probe = tempRoot + "/qx-legacy-store-probe-" + newUuidText();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(probe.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
  int code = rc;
  if (rc != SQLITE_OK && db) code = sqlite3_extended_errcode(db);
  // SQLite can hand out a handle even when the open fails, and that handle must be closed too.
  if (db) sqlite3_close_v2(db);
  return rc != SQLITE_OK && code == SQLITE_CANTOPEN_SYMLINK;
}

// Once the budget key holds 2, later launches return at the first check. Until then, a give-up or
// a bare count is cleared if the temporary folder explains it: with no outcome, 2 tries and a link
// in the path, both keys are empty afterwards and the same launch proceeds as attempt 1. Outcomes
// other than "gave-up" are kept.
void settleEarlierBudget(Env& env) {
  auto budget = env.defaults->Get(kBudgetKey);
  if (budget && budget->is_number_integer() && budget->get<int64_t>() >= 2) return;
  auto outcome = env.defaults->GetString(kOutcomeKey);
  bool gaveUp = outcome && *outcome == "gave-up";
  bool noOutcome = !env.defaults->Get(kOutcomeKey).has_value();
  int64_t tries = triesOf(env);
  if ((gaveUp || (noOutcome && tries >= 1)) && tempDirRefusesCopies(env.tempRoot)) {
    (void)env.defaults->Remove(kOutcomeKey);
    (void)env.defaults->Remove(kTriesKey);
    env.log((gaveUp ? std::string("the earlier build gave up after launches that read no store")
                    : fmt::format("the earlier build's {} launch(es) read no store", tries)) +
            " - SQLite would refuse copies under that temp dir (a symbolic link in its path): the count starts again");
  }
  (void)env.defaults->Set(kBudgetKey, 2);
}

std::vector<std::string> carryPreviousDefaults(Env& env, const std::string& previous) {
  std::vector<std::string> carried;
  BoundedRead r = readBoundedFile(env.defaultsFile(previous), kPreferencesLimit);
  if (r.status != BoundedRead::ok) return carried;
  // Parsing without exceptions turns a broken file into a discarded value, which the object check
  // below rejects.
  json prefs = json::parse(r.bytes, nullptr, false);
  if (!prefs.is_object()) return carried;
  struct Rule {
    const char* key;
    bool (*valid)(const json&);
  };
  static const Rule kRules[] = {{"roskaDeviceId", validDeviceId},
                                {"didShowHideHint", [](const json& v) { return v.is_boolean(); }},
                                {"launchAtLoginEnabled", [](const json& v) { return v.is_boolean(); }}};
  for (const auto& rule : kRules) {
    // A value this app already has wins over the previous app's. It also makes a repeated attempt
    // harmless, since keys carried by an earlier launch are skipped.
    if (env.defaults->Get(rule.key).has_value()) continue;
    auto it = prefs.find(rule.key);
    if (it == prefs.end() || !rule.valid(*it)) continue;
    if (!env.defaults->Set(rule.key, *it)) carried.push_back(rule.key);
  }
  return carried;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

bool usableInScript(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  return true;
}

std::string cut(const json& body, const char* key, size_t n) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return "?";
  // Cut at a character boundary, counting characters.
  const std::string& s = it->get_ref<const std::string&>();
  size_t chars = 0, i = 0;
  while (i < s.size() && chars < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the character, for example 0xc3 means 2 bytes. A string
    // that breaks off inside its last character can push i past the end, hence the min below.
    i += c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    ++chars;
  }
  return s.substr(0, std::min(i, s.size()));
}

// Takes its own copy of the Env because the task can outlive the reporter. Each delay starts after
// the previous check, so delays of 1 and 2 check after about 1 and 3 seconds. If no check
// succeeds, no outcome is stored and the next launch runs the import steps again.
void confirmImportInFile(Env env, bool carriesSession) {
  base::spawn("legacy-confirm", [env = std::move(env), carriesSession]() mutable {
    for (size_t i = 0; i < env.confirmDelays.size(); ++i) {
      // Parked, not holding a pool thread: an exit meanwhile leaves the
      // check to the next launch.
      base::SleepFor(std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(env.confirmDelays[i])));
      if (importIsInFile(env, carriesSession)) {
        finalOutcome(env, "imported");
        env.log("the import is in the file: done");
        return;
      }
    }
    env.log("the import is not in the file yet: the next launch settles it");
  });
}

}  // namespace

// Swaps the ending of the id: "com.zephlin.mac.client" gives "com.zephlin.macos.native.client".
// What precedes the suffix needs at least two non-empty parts of letters, digits and dashes, so
// "zephlin.mac.client" and "com..mac.client" give nullopt, which turns the import off.
std::optional<std::string> previousBundleId(const std::string& own) {
  static const std::string kSuffix = ".mac.client";
  if (own.size() <= kSuffix.size() || own.compare(own.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return std::nullopt;
  std::string rest = own.substr(0, own.size() - kSuffix.size());
  size_t parts = 0;
  for (size_t pos = 0;;) {
    size_t dot = rest.find('.', pos);
    std::string part = rest.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (part.empty()) return std::nullopt;
    for (char c : part)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
    ++parts;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  if (parts < 2) return std::nullopt;
  return rest + ".macos.native.client";
}

// A non-empty token decides first, whatever the settings say. Signed out means the string "false"
// under "logged-in"; a JSON boolean does not count. An empty answer means nothing here stands
// against an import. The page script applies the same rules to the live store.
std::string sessionState(const std::vector<Item>& items) {
  for (const auto& it : items)
    if (it.key == kToken && !it.value.empty()) return "session";
  for (const auto& it : items) {
    if (it.key != kSettings) continue;
    json s = json::parse(appcommon::utf16ToUtf8(it.value), nullptr, false);
    if (s.is_object()) {
      auto li = s.find("logged-in");
      if (li != s.end() && li->is_string() && li->get<std::string>() == "false") return "signed-out";
    }
    return "";
  }
  return "";
}

std::string scriptStringLiteral(const std::u16string& units) {
  std::string out = "\"";
  for (char16_t u : units) {
    if (u == '\\' || u == '"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(u));
    } else if (u < 0x20 || u > 0x7e) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(u));
    } else {
      out.push_back(static_cast<char>(u));
    }
  }
  out.push_back('"');
  return out;
}

std::optional<std::string> buildImportScript(const std::vector<Item>& items, const std::string& scheme,
                                             const std::string& host) {
  if (!usableInScript(scheme) || !usableInScript(host)) return std::nullopt;
  std::vector<const Item*> order;
  for (const auto& it : items)
    if (it.key != kToken) order.push_back(&it);
  std::stable_sort(order.begin(), order.end(), [](const Item* a, const Item* b) { return a->key < b->key; });
  // The token is written last. If the page goes away halfway, the store has no session yet, so the
  // script of a later launch is not stopped by its own session check and can replace the partial
  // copy.
  for (const auto& it : items)
    if (it.key == kToken) order.push_back(&it);
  std::string keys, values;
  for (const Item* it : order) {
    keys += (keys.empty() ? "" : ",") + scriptStringLiteral(it->key);
    values += (values.empty() ? "" : ",") + scriptStringLiteral(it->value);
  }
  auto lit = [](std::string_view s) { return scriptStringLiteral(ascii16(s)); };
  const std::string M = lit(kMarkerKey);
  // Outside the top frame of the expected origin, or without the handler, the script returns
  // silently. It then posts "already", "session" or "signed-out" before touching anything.
  // Otherwise it snapshots the store, clears it, and writes and reads back each key, with the
  // marker after all of them, so the marker stands for a complete copy. A failure in the write
  // step puts the snapshot back; failures before it changed nothing and report rollback "none".
  return "(function(){"
         "var mh=window.webkit&&window.webkit.messageHandlers;var h=mh&&mh[" + lit(kHandlerName) + "];"
         "if(!h||window.top!==window||location.protocol!==" + lit(scheme + ":") + "||location.hostname!==" + lit(host) +
         ")return;"
         "var post=function(o){try{h.postMessage(o);}catch(e){}};"
         "var step=\"open\",ls=null,snap=null;"
         "var readBack=function(k,v){if(ls.getItem(k)!==v){var x=new Error(\"read-back\");x.name=\"read-back\";throw x;}};"
         "try{"
         "ls=window.localStorage;"
         "if(ls.getItem(" + M + ")!==null){post({r:\"already\"});return;}"
         "var t=ls.getItem(" + lit("token") + ");if(t!==null&&t!==\"\"){post({r:\"session\"});return;}"
         "var s=null;try{var sv=ls.getItem(" + lit("settings") + ");if(sv!==null)s=JSON.parse(sv);}catch(e){s=null;}"
         "if(s&&typeof s===\"object\"&&s[" + lit("logged-in") + "]===\"false\"){post({r:\"signed-out\"});return;}"
         "step=\"snapshot\";snap=[];for(var i=0;i<ls.length;i++){var sk=ls.key(i);snap.push([sk,ls.getItem(sk)]);}"
         "step=\"write\";var K=[" + keys + "],V=[" + values + "];"
         "if(snap.length>0)ls.clear();"
         "for(var j=0;j<K.length;j++){ls.setItem(K[j],V[j]);readBack(K[j],V[j]);}"
         "ls.setItem(" + M + ",\"1\");readBack(" + M + ",\"1\");"
         "post({r:\"imported\",keys:K.length,replaced:snap.length});"
         "}catch(e){"
         "var rb=\"none\";"
         "if(step===\"write\"&&ls&&snap){try{ls.clear();for(var q=0;q<snap.length;q++)ls.setItem(snap[q][0],snap[q][1]);"
         "rb=\"restored\";}catch(e2){rb=\"failed\";}}"
         "post({r:\"error\",step:step,name:String((e&&e.name)||\"Error\"),rollback:rb});"
         "}})();";
}

std::optional<Plan> importLegacyWebStore(Env env) {
  auto previous = previousBundleId(env.ownBundleId);
  if (!previous || !env.defaults) return std::nullopt;
  fillDefaults(env);
  settleEarlierBudget(env);
  if (env.defaults->GetString(kOutcomeKey)) return std::nullopt;
  int64_t tries = triesOf(env);
  if (tries >= kMaxTries) {
    finalOutcome(env, "gave-up");
    env.log(fmt::format("no answer after {} launches: the previous app's data stays where it is", tries));
    return std::nullopt;
  }
  // Counted and stored before any store is read, so a launch that dies while reading still uses up
  // an attempt and cannot repeat without end.
  ++tries;
  (void)env.defaults->Set(kTriesKey, tries);

  // If this app's store is missing, unreadable or without a verdict, the import goes on; the page
  // script checks the live store again before it writes.
  if (auto own = locateStoreFile(env.webKitDataFolder(env.ownBundleId), env.scheme, env.host)) {
    TableRead t = readItemTable(own->path, env.tempRoot, kReadBudget);
    std::string state = t.ok ? sessionState(t.items) : "";
    if (!state.empty()) {
      finalOutcome(env, state);
      env.log(state == "session" ? "this app's store already has a session: nothing imported"
                                 : "this app's store holds a sign-out: nothing imported");
      return std::nullopt;
    }
  }

  // Done before the previous web store is looked up, so these settings come along even when there
  // is no store to import.
  auto carried = carryPreviousDefaults(env, *previous);
  std::string suffix = carried.empty() ? "no defaults carried" : "defaults carried: " + joined(carried);

  auto store = locateStoreFile(env.webKitDataFolder(*previous), env.scheme, env.host);
  if (!store) {
    finalOutcome(env, "none");
    env.log("the previous app has no web store here (" + suffix + ")");
    return std::nullopt;
  }
  TableRead t = readItemTable(store->path, env.tempRoot, kReadBudget);
  // No outcome is stored here, unlike the cases around it, so a later launch tries again until
  // kMaxTries is reached.
  if (!t.ok) {
    env.log(fmt::format("the previous app's store ({}) {}: nothing imported, attempt {} of {} ({})", store->label,
                        t.reason, tries, kMaxTries, suffix));
    return std::nullopt;
  }
  std::vector<Item> items;
  int64_t leftOut = 0;
  for (auto& it : t.items) {
    if (std::find(std::begin(kNeverCopied), std::end(kNeverCopied), it.key) != std::end(kNeverCopied)) ++leftOut;
    else items.push_back(std::move(it));
  }
  std::optional<std::string> script = items.empty() ? std::nullopt : buildImportScript(items, env.scheme, env.host);
  if (!script) {
    finalOutcome(env, "none");
    env.log("the previous app's store (" + store->label + ") holds nothing to bring (" + suffix + ")");
    return std::nullopt;
  }
  Plan plan;
  plan.script = std::move(*script);
  plan.keys = static_cast<int64_t>(items.size());
  // Only a non-empty token marks the plan as carrying a session; importIsInFile later demands the
  // token in the file on the strength of this flag.
  for (const auto& it : items) {
    plan.units += static_cast<int64_t>(it.key.size() + it.value.size());
    if (it.key == kToken && !it.value.empty()) plan.carriesSession = true;
  }
  env.log(fmt::format(
      "importing {} key(s), {} UTF-16 units, from the previous app's store ({}; {} left behind, {} unreadable row(s); "
      "session: {}; {})",
      plan.keys, plan.units, store->label, leftOut, t.unreadable, plan.carriesSession ? "yes" : "no", suffix));
  // The outcome is still open at this point. It is settled by the page's answer, by the check of
  // the file or by a later launch.
  return plan;
}

ImportResult parseImportResult(const json& body) {
  ImportResult r;
  if (!body.is_object()) return r;
  auto it = body.find("r");
  if (it == body.end() || !it->is_string()) return r;
  const std::string kind = it->get<std::string>();
  if (kind == "imported") {
    auto k = body.find("keys"), rep = body.find("replaced");
    // Both counts must be present as integers; {"r":"imported","keys":3} alone is not taken as an
    // import.
    if (k == body.end() || rep == body.end() || !k->is_number_integer() || !rep->is_number_integer()) return r;
    r.kind = ImportResult::imported;
    r.keys = k->get<int64_t>();
    r.replaced = rep->get<int64_t>();
  } else if (kind == "error") {
    r.kind = ImportResult::error;
    // Gives for example "QuotaExceededError while write, rollback restored". The page supplies
    // these texts, so their length is capped, and a missing one shows as "?".
    r.text = cut(body, "name", 40) + " while " + cut(body, "step", 10) + ", rollback " + cut(body, "rollback", 10);
  } else if (kind == "session") {
    r.kind = ImportResult::session;
  } else if (kind == "signed-out") {
    r.kind = ImportResult::signedOut;
  } else if (kind == "already") {
    r.kind = ImportResult::already;
  }
  return r;
}

// Reads the file on disk, not the page's view. The marker is required, and the token as well if
// the plan carried a session. A missing or unreadable store counts as not yet there.
bool importIsInFile(const Env& envIn, bool carriesSession) {
  Env env = envIn;
  fillDefaults(env);
  auto own = locateStoreFile(env.webKitDataFolder(env.ownBundleId), env.scheme, env.host);
  if (!own) return false;
  TableRead t = readItemTable(own->path, env.tempRoot, kReadBudget);
  if (!t.ok) return false;
  bool marker = false, token = false;
  for (const auto& it : t.items) {
    marker = marker || it.key == ascii16(kMarkerKey);
    token = token || (it.key == kToken && !it.value.empty());
  }
  return marker && (!carriesSession || token);
}

LegacyWebStoreReporter::LegacyWebStoreReporter(Env env, bool carriesSession)
    : env_(std::move(env)), carriesSession_(carriesSession) {
  fillDefaults(env_);
}

// Returns true only for a recognised answer from the main frame of the expected origin, compared
// without regard to case; for anything else it returns false and changes nothing.
bool LegacyWebStoreReporter::didReceiveScriptMessage(const MessageFrame& frame, const json& body) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  if (!frame.isMainFrame || lower(frame.scheme) != lower(env_.scheme) || lower(frame.host) != lower(env_.host))
    return false;
  ImportResult r = parseImportResult(body);
  switch (r.kind) {
    case ImportResult::invalid:
      return false;
    // The page's word alone does not settle the outcome, because its writes may reach the file
    // later. If the app exits first, the next launch finds the outcome still open.
    case ImportResult::imported:
      env_.log(fmt::format("the page imported {} key(s)", r.keys) +
               (r.replaced >= 1 ? fmt::format(" in place of the {} key(s) of a session-less store", r.replaced) : "") +
               ", waiting for the file");
      if (env_.confirmDelays.empty()) env_.log("the import is not in the file yet: the next launch settles it");
      else confirmImportInFile(env_, carriesSession_);
      return true;
    // Leaves the outcome open and the attempt counted, so failures in the page also run into
    // kMaxTries.
    case ImportResult::error:
      env_.log("the page's import failed (" + r.text +
               "): a later launch tries again while this store has no session");
      return true;
    case ImportResult::session:
      finalOutcome(env_, "session");
      env_.log("the page found a session in this app's store: nothing imported");
      return true;
    case ImportResult::signedOut:
      finalOutcome(env_, "signed-out");
      env_.log("the page found a sign-out in this app's store: nothing imported");
      return true;
    // The page found the marker, which the script writes only after every key was read back, so
    // this counts as a finished import without another look at the file.
    case ImportResult::already:
      finalOutcome(env_, "imported");
      env_.log("the page found the import done earlier");
      return true;
  }
  return false;
}

}  // namespace legacywebstore
