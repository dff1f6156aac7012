/*
 * Exercises the import from the choice of predecessor to the confirmation in the file. An
 * ImportBed gives a test its own folder with both apps' stores and settings, so a case is set up
 * by writing files and judged by the returned plan, the bookkeeping keys and the exact log lines.
 * The generated script runs in node against a double of the page. Page results are then fed
 * straight to the reporter, and its confirmation is watched by polling, since it works on another
 * task.
 */
#include "app/webstore/import.h"

#include <gtest/gtest.h>

#include <mutex>

#include "app/webstore/webstore_fixtures.h"
#include "platform/base/runtime.h"
#include "platform/netext/defaults.h"
#include "tests/support/fresh_process.h"
#include "tests/support/support.h"
#include "tests/support/text.h"

namespace legacywebstore {
namespace {

namespace fs = std::filesystem;
using namespace legacywebstore::testing;
using nlohmann::json;

// The two identifiers form a pair: replacing ".mac.client" in the first with
// ".macos.native.client" gives the second. The bed's previous store is found only while this
// holds, because its folder is named by the identifier.
const std::string kOwn = "com.zephlin.mac.client";
const std::string kPrevious = "com.zephlin.macos.native.client";

// An import's world in a temporary folder: both apps' web data, the
// previous app's defaults file, this app's defaults and the log.
struct ImportBed {
  testsupport::TempDir dir;
  std::shared_ptr<netext::UserDefaults> defaults = std::make_shared<netext::UserDefaults>(dir.File("own-defaults.json"));
  // Mutex and log are shared pointers because the log function keeps its own references: a
  // confirmation task has a copy of the Env and may outlive the bed, as with the 60 second delay
  // further down.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  Env env;

  ImportBed() {
    fs::create_directories(dir.File("tmp"));
    env.ownBundleId = kOwn;
    env.defaults = defaults;
    env.tempRoot = dir.File("tmp");
    // With no delays there is nothing to wait for, so a test can check the last line as soon as
    // the call returns. Tests of the waiting itself set their own delays.
    env.confirmDelays = {};
    env.log = [mu = mu, log = log](const std::string& line) {
      std::lock_guard<std::mutex> l(*mu);
      log->push_back(line);
    };
    std::string root = dir.path();
    env.webKitDataFolder = [root](const std::string& id) { return root + "/webkit/" + id; };
    env.defaultsFile = [root](const std::string& id) { return root + "/prefs/" + id + ".json"; };
  }
  // The path has to agree with webKitDataFolder above and with the Env's default scheme and host,
  // app and localhost. Otherwise the import would find no store.
  std::string storeOf(const std::string& id) { return dir.File("webkit/" + id + "/localstorage/app_localhost_0.localstorage"); }
  void previousStore(const std::vector<std::pair<Value, Value>>& rows) { makeStore(storeOf(kPrevious), rows); }
  void ownStore(const std::vector<std::pair<Value, Value>>& rows) { makeStore(storeOf(kOwn), rows); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(*mu);
    return *log;
  }
  std::optional<std::string> outcome() { return defaults->GetString(kOutcomeKey); }
  std::optional<json> tries() { return defaults->Get(kTriesKey); }
};

TEST(WebStoreImport, PreviousBundleIds) {
  struct Case {
    std::string own;
    std::optional<std::string> previous;
  };
  // The part before the suffix needs at least two components, none of them empty: "x" has one, and
  // "com." ends in an empty one. A hyphen is accepted, an underscore is not. An identifier already
  // in the older form has no predecessor.
  for (const auto& c : std::vector<Case>{{"com.zephlin.mac.client", "com.zephlin.macos.native.client"},
                                         {"org.ex-ample.app.mac.client", "org.ex-ample.app.macos.native.client"},
                                         {"com.zephlin.macos.native.client", std::nullopt},
                                         {".mac.client", std::nullopt},
                                         {"x.mac.client", std::nullopt},
                                         {"com..mac.client", std::nullopt},
                                         {"com.ex_ample.mac.client", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(previousBundleId(c.own), c.previous) << c.own;
  }
}

TEST(WebStoreImport, WithoutAPredecessorNothingIsTouched) {
  ImportBed bed;
  // Runs as the earlier app itself. A store with a token is there, so the empty result comes from
  // the identifier and not from a lack of data.
  bed.env.ownBundleId = kPrevious;
  bed.previousStore({{std::string("token"), std::u16string(u"t")}});
  EXPECT_FALSE(importLegacyWebStore(bed.env));
  EXPECT_FALSE(fs::exists(bed.dir.File("own-defaults.json")));  // not even the budget
  EXPECT_TRUE(bed.lines().empty());
}

TEST(WebStoreImport, BookkeepingStopsAFinishedOrExhaustedImport) {
  {
    ImportBed bed;
    // Set gives back a false value on success, hence ASSERT_FALSE here and below. The text is not
    // an outcome the import writes: having a value at all ends the import, and no launch is
    // counted.
    ASSERT_FALSE(bed.defaults->Set(kOutcomeKey, "something else"));
    bed.previousStore({{std::string("token"), std::u16string(u"t")}});
    EXPECT_FALSE(importLegacyWebStore(bed.env));
    EXPECT_EQ(bed.defaults->Get(kBudgetKey), json(2));
    EXPECT_FALSE(bed.tries());
  }
  {
    ImportBed bed;
    // Five counted launches use up kMaxTries, so this call gives up. The budget is set too, so
    // that the count is taken as it stands.
    ASSERT_FALSE(bed.defaults->Set(kTriesKey, 5));
    ASSERT_FALSE(bed.defaults->Set(kBudgetKey, 2));
    EXPECT_FALSE(importLegacyWebStore(bed.env));
    EXPECT_EQ(bed.outcome(), "gave-up");
    EXPECT_FALSE(bed.tries());
    EXPECT_EQ(bed.lines(), std::vector<std::string>{"no answer after 5 launches: the previous app's data stays where it is"});
  }
}

// This app's own store is judged before the launch is counted: a sign-in state there writes a
// final outcome and leaves no count, otherwise a plan comes back and the count becomes 1. A token
// must be non-empty, and a sign-out is the string "false" under logged-in; the boolean false does
// not count.
TEST(WebStoreImport, ThisAppsOwnSignInStateEndsIt) {
  struct Case {
    const char* name;
    std::vector<std::pair<Value, Value>> own;
    std::optional<std::string> outcome;
  };
  for (const auto& c : std::vector<Case>{
           {"token", {{std::string("token"), std::u16string(u"abc")}}, "session"},
           {"empty token", {{std::string("token"), std::u16string()}}, std::nullopt},
           {"signed out", {{std::string("settings"), std::u16string(u"{\"logged-in\":\"false\"}")}}, "signed-out"},
           {"boolean false", {{std::string("settings"), std::u16string(u"{\"logged-in\":false}")}}, std::nullopt},
           {"unparsable settings", {{std::string("settings"), std::u16string(u"{")}}, std::nullopt}}) {
    ImportBed bed;
    bed.ownStore(c.own);
    bed.previousStore({{std::string("a"), std::u16string(u"1")}});
    auto plan = importLegacyWebStore(bed.env);
    EXPECT_EQ(bed.outcome(), c.outcome) << c.name;
    EXPECT_EQ(plan.has_value(), !c.outcome.has_value()) << c.name;
    if (c.outcome) {
      EXPECT_FALSE(bed.tries()) << c.name;
    } else {
      EXPECT_EQ(bed.tries(), json(1)) << c.name;
    }
  }
}

TEST(WebStoreImport, NoPreviousStoreCarriesTheValidSettingsOnly) {
  ImportBed bed;
  // One value for each way a setting can go: the well-formed identifier is carried, the number 1
  // is refused where a boolean is wanted, and launchAtLoginEnabled loses to the value already set
  // here.
  writeBytes(bed.dir.File("prefs/" + kPrevious + ".json"),
             json{{"roskaDeviceId", "0123abcd-0123-4567-89ab-0123456789ab"},
                  {"didShowHideHint", 1},
                  {"launchAtLoginEnabled", true}}
                 .dump());
  ASSERT_FALSE(bed.defaults->Set("launchAtLoginEnabled", false));  // already set here: kept
  EXPECT_FALSE(importLegacyWebStore(bed.env));
  EXPECT_EQ(bed.outcome(), "none");
  EXPECT_EQ(bed.defaults->GetString("roskaDeviceId"), "0123abcd-0123-4567-89ab-0123456789ab");
  EXPECT_FALSE(bed.defaults->Get("didShowHideHint"));
  EXPECT_EQ(bed.defaults->Get("launchAtLoginEnabled"), json(false));
  EXPECT_EQ(bed.lines(), std::vector<std::string>{"the previous app has no web store here (defaults carried: roskaDeviceId)"});

  ImportBed upper;
  writeBytes(upper.dir.File("prefs/" + kPrevious + ".json"),
             json{{"roskaDeviceId", "0123ABCD-0123-4567-89AB-0123456789AB"}}.dump());
  EXPECT_FALSE(importLegacyWebStore(upper.env));
  EXPECT_FALSE(upper.defaults->Get("roskaDeviceId"));
  EXPECT_EQ(upper.lines(), std::vector<std::string>{"the previous app has no web store here (no defaults carried)"});
}

TEST(WebStoreImport, UnreadablePreviousStoreIsTriedOnFiveLaunchesThenGivenUp) {
  ImportBed bed;
  // These bytes can be copied like a plain file but have no SQLite header, so quick_check fails. A
  // failed read counts as an attempt and leaves the outcome open.
  writeBytes(bed.storeOf(kPrevious), std::string(2048, 'G'));
  for (int launch = 1; launch <= 5; ++launch) {
    EXPECT_FALSE(importLegacyWebStore(bed.env));
    EXPECT_EQ(bed.lines().back(), "the previous app's store (pre-macOS 14 file) fails quick_check: nothing imported, attempt " +
                                      std::to_string(launch) + " of 5 (no defaults carried)");
    EXPECT_FALSE(bed.outcome());
  }
  // The sixth call finds the count at 5 and ends the import, so an unreadable store does not cost
  // later launches another attempt.
  EXPECT_FALSE(importLegacyWebStore(bed.env));
  EXPECT_EQ(bed.outcome(), "gave-up");
}

TEST(WebStoreImport, OnlyNeverCopiedKeysBringNothing) {
  ImportBed bed;
  // These keys can be read but are left behind. With nothing else in the store the outcome is the
  // final "none", not a retry.
  bed.previousStore({{std::string("splitTunnel.lastPushedSig"), std::u16string(u"x")},
                     {std::string("__mirrorLkgRefreshAt"), std::u16string(u"1")},
                     {std::string("__everConnected"), std::u16string(u"1")}});
  EXPECT_FALSE(importLegacyWebStore(bed.env));
  EXPECT_EQ(bed.outcome(), "none");
  EXPECT_EQ(bed.lines(), std::vector<std::string>{"the previous app's store (pre-macOS 14 file) holds nothing to bring (no defaults carried)"});
}

TEST(WebStoreImport, ScriptLiteralsAndOrder) {
  EXPECT_EQ(scriptStringLiteral(u"a\"b\\c\nd\u00e9\U0001F600~"), "\"a\\\"b\\\\c\\u000ad\\u00e9\\ud83d\\ude00~\"");
  // Keys are sorted, except that token goes last wherever it stood in the input, so a write that
  // stops half way has not yet brought the session. V must follow the order of K, since the two
  // are matched by position.
  auto script = buildImportScript({{u"token", u"t"}, {u"b", u"2"}, {u"a", u"1"}, {u"ab", u"3"}}, "app", "localhost");
  ASSERT_TRUE(script);
  EXPECT_NE(script->find("var K=[\"a\",\"ab\",\"b\",\"token\"],V=[\"1\",\"3\",\"2\",\"t\"];"), std::string::npos);
  EXPECT_FALSE(buildImportScript({{u"a", u"1"}}, "app", "local\"host"));
  EXPECT_FALSE(buildImportScript({{u"a", u"1"}}, "", "localhost"));
}

// Runs the plan's script in node against a page with a local storage
// double; prints what the handler received and the storage afterwards.
std::string runPage(const std::string& script, const std::string& setup) {
  std::string node = testsupport::FindBinary("node");
  if (node.empty()) return "<no node>";
  testsupport::TempDir d;
  // The storage double is a Map, which keeps insertion order, so the printed entries also show the
  // order of the writes. setup runs before the script and can change the address, the frame or the
  // stored items; failOn makes setItem throw for one key, as a full storage does.
  d.Write("page.js", R"JS(
var window = globalThis; window.top = window;
var location = {protocol: "app:", hostname: "localhost"};
var posted = [];
window.webkit = {messageHandlers: {roskaLegacyStore: {postMessage: function(o) { posted.push(o); }}}};
var data = new Map(); var failOn = null;
window.localStorage = {
  get length() { return data.size; },
  key: function(i) { return Array.from(data.keys())[i]; },
  getItem: function(k) { return data.has(k) ? data.get(k) : null; },
  setItem: function(k, v) { if (k === failOn) { var e = new Error("full"); e.name = "QuotaExceededError"; throw e; } data.set(k, String(v)); },
  clear: function() { data.clear(); }
};
)JS" + setup + "\n" + script + "\nconsole.log(JSON.stringify({posted: posted, data: Array.from(data.entries())}));\n");
  auto r = testsupport::Run(node + " " + d.File("page.js"));
  return r.ok() ? r.output : "<failed> " + r.output;
}

TEST(WebStoreImport, ThePlanWritesThePreviousItemsIntoThePage) {
  ImportBed bed;
  const std::u16string odd = u"q\"b\\s\nl\u00e9\U0001F600";
  // Three of the five rows reach the plan: __everConnected is left behind, and a three-byte blob
  // cannot be split into two-byte units. The odd value takes a quote, a backslash, a newline and a
  // surrogate pair all the way from file to page.
  bed.previousStore({{std::string("token"), std::u16string(u"tok")},
                     {std::string("settings"), std::u16string(u"{\"logged-in\":\"true\"}")},
                     {std::u16string(u"k\u00e9y"), odd},
                     {std::string("__everConnected"), std::u16string(u"1")},
                     {std::string("bad"), Blob{"abc"}}});
  writeBytes(bed.dir.File("prefs/" + kPrevious + ".json"), json{{"didShowHideHint", true}}.dump());
  auto plan = importLegacyWebStore(bed.env);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->keys, 3);
  EXPECT_TRUE(plan->carriesSession);
  // Keys and values both count: token 5 and tok 3, settings 8 and its JSON 20, the accented key 3
  // and odd 10, its emoji being two units. That makes 49.
  EXPECT_EQ(plan->units, static_cast<int64_t>(5 + 3 + 8 + 20 + 3 + odd.size()));
  EXPECT_EQ(bed.lines().back(),
            "importing 3 key(s), " + std::to_string(plan->units) +
                " UTF-16 units, from the previous app's store (pre-macOS 14 file; 1 left behind, 1 unreadable row(s); "
                "session: yes; defaults carried: didShowHideHint)");
  EXPECT_EQ(bed.tries(), json(1));
  EXPECT_FALSE(bed.outcome());

  // The old item shows that a store without a session is emptied first: it is reported as replaced
  // and is gone from the data afterwards.
  std::string out = runPage(plan->script, "data.set('old', 'x');");
  if (out == "<no node>") GTEST_SKIP() << "node is not installed: the page script cannot be run";
  json page = json::parse(out);
  EXPECT_EQ(page["posted"], json::parse(R"([{"r":"imported","keys":3,"replaced":1}])"));
  // Every value arrives unchanged, the token last, then the marker.
  json want = json::array({json::array({"k\u00e9y", "q\"b\\s\nl\u00e9\U0001F600"}),
                           json::array({"settings", "{\"logged-in\":\"true\"}"}), json::array({"token", "tok"}),
                           json::array({"__qxLegacyImportV1", "1"})});
  EXPECT_EQ(page["data"], want);

  // The page's own state decides first.
  struct Case {
    std::string setup, posted;
  };
  // The marker counts by its presence, even with an empty value. A wrong host or a frame that is
  // not the top one posts nothing. In the last case the other keys come before token, so they are
  // already written when setItem throws and have to be taken out again.
  for (const auto& c : std::vector<Case>{
           {"data.set('__qxLegacyImportV1', '');", R"([{"r":"already"}])"},
           {"data.set('token', 'mine');", R"([{"r":"session"}])"},
           {"data.set('token', ''); data.set('settings', '{\"logged-in\":\"false\"}');", R"([{"r":"signed-out"}])"},
           {"location.hostname = 'evil.example';", "[]"},
           {"window.top = {};", "[]"},
           {"data.set('old', 'x'); failOn = 'token';",
            R"([{"r":"error","step":"write","name":"QuotaExceededError","rollback":"restored"}])"}}) {
    json p = json::parse(runPage(plan->script, c.setup));
    EXPECT_EQ(p["posted"], json::parse(c.posted)) << c.setup;
    if (c.setup.find("failOn") != std::string::npos) {
      EXPECT_EQ(p["data"], json::parse(R"([["old","x"]])")) << "rolled back, no token left";
    }
  }
}

TEST(WebStoreImport, PageResultsAndTheConfirmation) {
  struct Case {
    const char* name;
    MessageFrame frame;
    json body;
    bool removed;
    std::optional<std::string> outcome;
    std::string line;
  };
  // Upper case on purpose: the scheme is matched without regard to case.
  const MessageFrame main{true, "APP", "localhost"};
  // An ignored message must leave the handler in place for the real answer, which is what removed
  // records. keys given as the string "3" makes a message invalid. An error's texts are bounded:
  // 50 letters are cut to 40, and a rollback that is not a string is logged as a question mark.
  for (const auto& c : std::vector<Case>{
           {"subframe", {false, "app", "localhost"}, json{{"r", "already"}}, false, std::nullopt, ""},
           {"other origin", {true, "https", "localhost"}, json{{"r", "already"}}, false, std::nullopt, ""},
           {"imported without keys", main, json{{"r", "imported"}, {"keys", "3"}, {"replaced", 0}}, false, std::nullopt, ""},
           {"unknown", main, json{{"r", "what"}}, false, std::nullopt, ""},
           {"not an object", main, json("imported"), false, std::nullopt, ""},
           {"session", main, json{{"r", "session"}}, true, "session",
            "the page found a session in this app's store: nothing imported"},
           {"signed out", main, json{{"r", "signed-out"}}, true, "signed-out",
            "the page found a sign-out in this app's store: nothing imported"},
           {"already", main, json{{"r", "already"}}, true, "imported", "the page found the import done earlier"},
           {"error", main, json{{"r", "error"}, {"step", "write"}, {"name", std::string(50, 'N')}, {"rollback", 5}}, true,
            std::nullopt,
            "the page's import failed (" + std::string(40, 'N') +
                " while write, rollback ?): a later launch tries again while this store has no session"},
           {"imported, no delays", main, json{{"r", "imported"}, {"keys", 3}, {"replaced", 2}}, true, std::nullopt,
            "the import is not in the file yet: the next launch settles it"}}) {
    ImportBed bed;
    // A count from earlier launches shows which results are final: those that write an outcome
    // also remove the count, the others keep it for the next launch.
    ASSERT_FALSE(bed.defaults->Set(kTriesKey, 2));
    LegacyWebStoreReporter reporter(bed.env, true);
    EXPECT_EQ(reporter.didReceiveScriptMessage(c.frame, c.body), c.removed) << c.name;
    EXPECT_EQ(bed.outcome(), c.outcome) << c.name;
    EXPECT_EQ(bed.tries().has_value(), !c.outcome.has_value()) << c.name;
    auto lines = bed.lines();
    EXPECT_EQ(lines.empty() ? "" : lines.back(), c.line) << c.name;
  }

  // The confirmation finds the marker (and the token) in this app's file.
  ImportBed bed;
  bed.env.confirmDelays = {0.05, 0.05, 0.05};
  ASSERT_FALSE(bed.defaults->Set(kTriesKey, 1));
  // The marker alone does not confirm the import here, because the reporter below is told that a
  // session is carried.
  bed.ownStore({{std::string("__qxLegacyImportV1"), std::u16string(u"1")}});
  LegacyWebStoreReporter reporter(bed.env, true);
  EXPECT_TRUE(reporter.didReceiveScriptMessage(main, json{{"r", "imported"}, {"keys", 1}, {"replaced", 0}}));
  EXPECT_EQ(bed.lines().at(0), "the page imported 1 key(s), waiting for the file");
  // Without the token the session is not in the file yet.
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto l = bed.lines();
    return l.back() == "the import is not in the file yet: the next launch settles it";
  }));
  EXPECT_FALSE(bed.outcome());
  bed.ownStore({{std::string("token"), std::u16string(u"t")}});
  LegacyWebStoreReporter again(bed.env, true);
  again.didReceiveScriptMessage(main, json{{"r", "imported"}, {"keys", 2}, {"replaced", 1}});
  EXPECT_EQ(bed.lines().back(), "the page imported 2 key(s) in place of the 1 key(s) of a session-less store, waiting for the file");
  // Outcome and count are awaited together and the log line separately, so the test does not
  // depend on the order in which the task writes them.
  ASSERT_TRUE(testsupport::Eventually([&] { return bed.outcome() == "imported" && !bed.tries(); }));
  EXPECT_TRUE(testsupport::Eventually([&] { return bed.lines().back() == "the import is in the file: done"; }));
}

// Between its looks at the file the confirmation holds no pool thread: the
// process's end, which waits for tasks at work, does not wait for it.
TEST(WebStoreImport, AConfirmationBetweenLooksDoesNotHoldTheEnd) {
  // The wait at the end concerns the process's tasks as a whole, so the check needs a process
  // without other tests' tasks in it.
  if (!testsupport::InFreshProcess()) return;
  ImportBed bed;
  bed.env.confirmDelays = {60};
  LegacyWebStoreReporter reporter(bed.env, false);
  ASSERT_TRUE(reporter.didReceiveScriptMessage({true, "app", "localhost"},
                                               json{{"r", "imported"}, {"keys", 1}, {"replaced", 0}}));
  // The delay is 60 seconds and the wait is given 2, so this succeeds only if a sleeping
  // confirmation does not count as a task at work.
  EXPECT_TRUE(base::WaitForTasksAtExit(std::chrono::seconds(2)));
}

TEST(WebStoreImport, EarlierBuildsCountIsResetWhenTheTempFolderHasALink) {
  ImportBed bed;
  fs::create_directories(bed.dir.File("realtmp"));
  fs::create_symlink(bed.dir.File("realtmp"), bed.dir.File("linktmp"));
  bed.env.tempRoot = bed.dir.File("linktmp");
  // A count without a budget beside it is taken for an earlier build's. As the temp root is a
  // link, its 3 launches are not held against the import: the count is cleared and the budget
  // written.
  ASSERT_FALSE(bed.defaults->Set(kTriesKey, 3));
  EXPECT_FALSE(importLegacyWebStore(bed.env));  // no previous store: "none"
  EXPECT_EQ(bed.lines().at(0),
            "the earlier build's 3 launch(es) read no store - SQLite would refuse copies under that temp dir (a symbolic "
            "link in its path): the count starts again");
  EXPECT_EQ(bed.defaults->Get(kBudgetKey), json(2));
  // Without a link, or with the budget already settled, nothing is reset.
  ImportBed plain;
  // No budget here either, but the temp root is a plain folder, so the earlier "gave-up" stands.
  ASSERT_FALSE(plain.defaults->Set(kOutcomeKey, "gave-up"));
  EXPECT_FALSE(importLegacyWebStore(plain.env));
  EXPECT_EQ(plain.outcome(), "gave-up");
  EXPECT_TRUE(plain.lines().empty());
}

}  // namespace
}  // namespace legacywebstore
