/*
 * Drives VestrelPluginBridge through its public entry points and checks the exact scripts that
 * reach the page, with fakes in place of the tunnel controller, the extension and the quit
 * counters. Detached work runs inline, while main-thread work waits in a manual queue, so a test
 * sees page output only after that queue is drained. Controller-side events are raised by calling
 * the observers and hooks the plugin registered during setup. The two folder tests build a second
 * plugin over a temporary directory and look at what setup creates and tells the core.
 */
#include "app/shell/plugin_service.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/shell/shell_log.h"
#include "app/shell/shell_testing.h"

namespace appshell {
namespace {

using nlohmann::json;

// Records each controller call and keeps the plugin's two observers, so a test can raise status
// and consent events itself by calling `status` or `consent`.
class FakeTunnel : public TunnelControl {
 public:
  std::optional<VestrelError> start(const std::string& id, const std::optional<std::string>& name,
                                    const std::string& transport) override {
    starts.push_back(id + "|" + name.value_or("-") + "|" + transport);
    return startResult;
  }
  void stop(const std::string& id) override { stops.push_back(id); }
  bool isActive(const std::optional<std::string>&) override { return active; }
  bool clearSavedTransportWhileIdle(const std::string& reason) override {
    clears.push_back(reason);
    return true;
  }
  void onVpnStatusChange(StatusObserver fn) override { status = std::move(fn); }
  void onVpnConsent(ConsentObserver fn) override { consent = std::move(fn); }

  std::vector<std::string> starts, stops, clears;
  // Empty means the start succeeds; a test sets an error here to make the following starts fail
  // with it.
  std::optional<VestrelError> startResult;
  bool active = false;
  StatusObserver status;
  ConsentObserver consent;
};

class FakeExtension : public ExtensionActivation {
 public:
  ExtensionState state() override { return current; }
  // Activation never finishes by itself: the completion is stored, and the test calls it later
  // with the outcome it wants. Entries are not removed, so the second request is pending[1].
  void activateExtension(std::function<void(bool, const std::string&)> done) override { pending.push_back(std::move(done)); }
  void setOnActivated(std::function<void()> hook) override { onActivated = std::move(hook); }
  ExtensionState current = ExtensionState::activated;
  std::vector<std::function<void(bool, const std::string&)>> pending;
  std::function<void()> onActivated;
};

// Counts began and ended calls separately, so a test can show that the two stay balanced on failed
// starts as well as successful ones.
class FakeQuit : public QuitCounters {
 public:
  bool isQuitting() override { return quitting; }
  void noteStartBegan() override { ++startsBegan; }
  void noteStartEnded() override { ++startsEnded; }
  void noteClearBegan() override { ++clearsBegan; }
  void noteClearEnded() override { ++clearsEnded; }
  bool quitting = false;
  int startsBegan = 0, startsEnded = 0, clearsBegan = 0, clearsEnded = 0;
};

// Builds the script the bridge is expected to run for an answer. The callback id is quoted here
// through JSON, but `payload` is pasted in as it is, so callers pass finished JSON text: null,
// true or "\"text\"".
std::string answerCall(const std::string& cb, bool ok, const std::string& payload, bool keep = false) {
  return "window.__cordovaCB(" + json(cb).dump() + ", " + (ok ? "true" : "false") + ", " + (keep ? "true" : "false") +
         ", " + payload + ");";
}

// Derives the expected payload from the error type itself, so these tests pin the message and the
// kind of error without repeating the layout of its details.
std::string marshalled(const std::string& message) {
  return json(VestrelError::InternalError(message).vestrelErrorDetails()).dump();
}

// Wires one plugin to a bridge, a recording page and the fakes. The bridge and the plugin share
// one main queue, so a single drain delivers the work of both in order.
class PluginServiceTest : public ::testing::Test {
 protected:
  PluginServiceTest() {
    CordovaBridge::Deps bd;
    bd.main = main_.runner();
    bridge_ = std::make_shared<CordovaBridge>(bd);
    bridge_->setWebView(page_);
    VestrelPluginBridge::Deps d;
    d.vpn = &vpn_;
    d.extension = &ext_;
    d.quit = &quit_;
    d.main = main_.runner();
    // Runs detached work at once on the calling thread, which makes controller and core calls
    // complete before dispatchAction returns.
    d.detached = [](std::function<void()> fn) { fn(); };
    // Delayed work is only stored with its delay; a test runs it by hand and needs no real
    // waiting.
    d.mainAfter = [this](int ms, std::function<void()> fn) { later_.push_back({ms, std::move(fn)}); };
    d.postVpnStatus = [this](int s) { posted_.push_back(s); };
    d.postUiLanguage = [this](const std::string& l) { languages_.push_back(l); };
    d.replaySplitTunnel = [this] { replays_.push_back("split"); };
    d.replayReconnectPolicy = [this] { replays_.push_back("policy"); };
    // Covers the three shapes of a core result: a value (Echo returns its input), no result object
    // (Nothing), and an error in JSON for any other method name.
    d.invokeMethod = [](const std::string& method, const std::string& input) {
      VestrelPluginBridge::CoreResult r;
      if (method == "Echo") r.value = input;
      else if (method == "Nothing") r.present = false;
      else r.errorJson = R"({"code":"ERR_INTERNAL_ERROR","message":"unknown method )" + method + "\"}";
      return r;
    };
    plugin_ = std::make_shared<VestrelPluginBridge>(d);
    plugin_->setup(bridge_);
  }
  // Clears the page first, so the returned scripts belong to this call alone and not to earlier
  // reports.
  std::vector<std::string> dispatch(const std::string& action, json args, const std::string& cb = "cb") {
    page_->clear();
    plugin_->dispatchAction(action, args, cb);
    return pageScripts();
  }
  // Drains before reading, because scripts still queued for the main thread are not on the page
  // yet. Reading also empties the page, so a second call returns only what came after the first.
  std::vector<std::string> pageScripts() {
    main_.drain();
    auto s = page_->scripts();
    page_->clear();
    return s;
  }

  testing::ManualQueue main_;
  std::shared_ptr<testing::RecordingPage> page_ = std::make_shared<testing::RecordingPage>();
  std::shared_ptr<CordovaBridge> bridge_;
  FakeTunnel vpn_;
  FakeExtension ext_;
  FakeQuit quit_;
  std::vector<std::pair<int, std::function<void()>>> later_;
  std::vector<int> posted_;
  std::vector<std::string> languages_, replays_;
  // Declared last so that the fixture lets go of the plugin first, before the fakes it points to
  // are destroyed.
  std::shared_ptr<VestrelPluginBridge> plugin_;
};

TEST_F(PluginServiceTest, StartStopAndQueryThroughTheController) {
  EXPECT_EQ(dispatch("start", json::array({"t1", "Svc", "ss://x"})), std::vector<std::string>{answerCall("cb", true, "null")});
  EXPECT_EQ(vpn_.starts, std::vector<std::string>{"t1|Svc|ss://x"});
  EXPECT_EQ(quit_.startsBegan, 1);
  EXPECT_EQ(quit_.startsEnded, 1);
  EXPECT_EQ(dispatch("stop", json::array({"t1"})), std::vector<std::string>{answerCall("cb", true, "null")});
  EXPECT_EQ(vpn_.stops, std::vector<std::string>{"t1"});
  vpn_.active = true;
  EXPECT_EQ(dispatch("isRunning", json::array({"t1"})), std::vector<std::string>{answerCall("cb", true, "true")});
  EXPECT_EQ(dispatch("clearSavedTransport", json::array({"acct-migrate"})), std::vector<std::string>{answerCall("cb", true, "true")});
  // A reason other than the accepted "acct-migrate" is not passed on as given: "other" reaches the
  // controller as "signout".
  dispatch("clearSavedTransport", json::array({"other"}));
  EXPECT_EQ(vpn_.clears, (std::vector<std::string>{"acct-migrate", "signout"}));
  EXPECT_EQ(quit_.clearsBegan, 2);
  EXPECT_EQ(quit_.clearsEnded, 2);
}

// Argument errors come in two forms: start answers with a marshalled error, the other actions with
// a plain JSON string. Action names are case-sensitive, so "Start" is unknown.
TEST_F(PluginServiceTest, ArgumentErrors) {
  struct Case {
    const char* action;
    json args;
    std::string payload;
  } cases[] = {
      {"stop", json::array(), "\"Missing tunnel ID\""},
      {"isRunning", json::array({5}), "\"Missing tunnel ID\""},
      {"start", json::array(), marshalled("missing tunnel ID")},
      {"start", json::array({"t1"}), marshalled("missing service name")},
      {"start", json::array({"t1", "n", 3}), marshalled("configuration is not a string")},
      {"invokeMethod", json::array(), "\"Missing method name\""},
      {"invokeMethod", json::array({"Echo"}), "\"Missing method input\""},
      {"authProofListen", json::array(), "\"Missing ref\""},
      {"setSplitTunnel", json::array({"off"}), "\"Missing split tunnel config\""},
      {"setReconnectPolicy", json::array(), "\"Missing/invalid reconnect policy\""},
      {"Start", json::array(), "\"unknown VestrelPlugin action: Start\""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(dispatch(c.action, c.args), std::vector<std::string>{answerCall("cb", false, c.payload)}) << c.action;
  }
  EXPECT_TRUE(vpn_.starts.empty());
  // The three lower-case start rows each count once; "Start" does not, since it never becomes a
  // start.
  EXPECT_EQ(quit_.startsBegan, 3);  // failed starts are counted too
  EXPECT_EQ(quit_.startsEnded, 3);
}

TEST_F(PluginServiceTest, StartWaitsForTheExtensionsActivation) {
  ext_.current = ExtensionState::needsApproval;
  // An empty result means the page has no answer yet: the start is held until the activation
  // outcome arrives.
  EXPECT_TRUE(dispatch("start", json::array({"t1", "n", "cfg"}), "first").empty());
  ASSERT_EQ(ext_.pending.size(), 1u);
  // The state changes before the completion runs, so the extension already reads as activated when
  // the held start goes on.
  ext_.current = ExtensionState::activated;
  ext_.pending[0](true, "approved");
  auto scripts = pageScripts();
  EXPECT_EQ(scripts.back(), answerCall("first", true, "null"));
  EXPECT_EQ(vpn_.starts, std::vector<std::string>{"t1|n|cfg"});

  ext_.current = ExtensionState::needsApproval;
  dispatch("start", json::array({"t1", "n", "cfg"}), "second");
  ext_.pending[1](false, "still waiting");
  scripts = pageScripts();
  // A refused activation gives exactly two scripts, the troubleshooting modal first and then the
  // failed answer, and leaves its card pending.
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0].find("_showTroubleshootModal('macos-sysext'"), std::string::npos);
  EXPECT_EQ(scripts[1], answerCall("second", false, marshalled("system extension not active")));
  EXPECT_EQ(plugin_->pendingCard, "sysext");
  // Still the one start from the approved case; the refused one did not reach the controller.
  EXPECT_EQ(vpn_.starts.size(), 1u);

  ext_.current = ExtensionState::pendingReboot;
  scripts = dispatch("start", json::array({"t1", "n", "cfg"}), "third");
  EXPECT_EQ(scripts.back(), answerCall("third", false, marshalled("system extension pending reboot")));
  // The newer card replaces "sysext", as only one card can be pending.
  EXPECT_EQ(plugin_->pendingCard, "reboot");
}

TEST_F(PluginServiceTest, RefusedPermissionShowsTheVpnCard) {
  vpn_.startResult = VestrelError::VpnPermissionNotGranted(nullptr);
  auto scripts = dispatch("start", json::array({"t1", "n", "cfg"}));
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], "window.__roskaNativeCard && window.__roskaNativeCard('vpn');");
  EXPECT_EQ(scripts[1], answerCall("cb", false, json(vpn_.startResult->vestrelErrorDetails()).dump()));
  EXPECT_EQ(plugin_->pendingCard, "vpn");
  // nativeReady shows the pending card again ahead of its own answer, which serves a page that was
  // not ready when the card was first shown.
  EXPECT_EQ(dispatch("nativeReady", json::array()),
            (std::vector<std::string>{"window.__roskaNativeCard && window.__roskaNativeCard('vpn');", answerCall("cb", true, "null")}));
  // Activation clears whichever card is pending, here the VPN one, both on the page and in
  // `pendingCard`.
  ext_.onActivated();
  EXPECT_EQ(pageScripts(), std::vector<std::string>{"window.__roskaNativeCardClear && window.__roskaNativeCardClear();"});
  EXPECT_FALSE(plugin_->pendingCard);
}

TEST_F(PluginServiceTest, QuittingRefusesStartsAndSilencesReports) {
  // Registers a status callback first, so the silence checked below comes from quitting and not
  // from a missing listener.
  dispatch("onStatusChange", json::array(), "watch");
  quit_.quitting = true;
  EXPECT_EQ(dispatch("start", json::array({"t1", "n", "c"})),
            std::vector<std::string>{answerCall("cb", false, marshalled("the app is quitting"))});
  vpn_.status(3, "t1");
  EXPECT_TRUE(pageScripts().empty());
  EXPECT_TRUE(posted_.empty());
}

// Four connection statuses yield two reports: 2 becomes page status 2, 4 maps to 2 again and is
// dropped, 0 has no page status, and 3 becomes 0. The answers carry keep = true, so the callback
// stays usable.
TEST_F(PluginServiceTest, StatusReportsGoToTheKeptCallbackOncePerChange) {
  EXPECT_TRUE(dispatch("onStatusChange", json::array(), "watch").empty());
  vpn_.status(2, "t1");
  vpn_.status(4, "t1");  // reasserting is connecting again: not repeated
  vpn_.status(0, "t1");  // invalid is never reported
  vpn_.status(3, "t1");
  vpn_.consent("granted", "t1");
  // The JSON library sorts object keys, hence "id" before "status" and "consent" before "id".
  EXPECT_EQ(pageScripts(), (std::vector<std::string>{answerCall("watch", true, R"({"id":"t1","status":2})", true),
                                                      answerCall("watch", true, R"({"id":"t1","status":0})", true),
                                                      answerCall("watch", true, R"({"consent":"granted","id":"t1"})", true)}));
  EXPECT_EQ(posted_, (std::vector<int>{2, 0}));
  // Only the connected report schedules delayed work. Running it replays the split tunnel before
  // the reconnect policy; the proof replay is left unset in the fixture and is skipped.
  ASSERT_EQ(later_.size(), 1u);
  EXPECT_EQ(later_[0].first, 600);
  later_[0].second();
  EXPECT_EQ(replays_, (std::vector<std::string>{"split", "policy"}));
}

TEST_F(PluginServiceTest, SmallActions) {
  dispatch("setUiLanguage", json::array({"zh-Hant"}));
  dispatch("setUiLanguage", json::array({""}));
  // The empty tag and this 17-character one are still answered with success, but neither is
  // posted, so "zh-Hant" stays the only language seen.
  EXPECT_EQ(dispatch("setUiLanguage", json::array({"abcdefghijklmnopq"})), std::vector<std::string>{answerCall("cb", true, "null")});
  EXPECT_EQ(languages_, std::vector<std::string>{"zh-Hant"});
  EXPECT_EQ(dispatch("reportEvents", json::array()), std::vector<std::string>{answerCall("cb", true, "true")});
  EXPECT_EQ(dispatch("invokeMethod", json::array({"Echo", "in"})), std::vector<std::string>{answerCall("cb", true, "\"in\"")});
  EXPECT_EQ(dispatch("invokeMethod", json::array({"Nothing", ""})),
            std::vector<std::string>{answerCall("cb", false, "\"unexpected invoke error\"")});
  auto err = dispatch("invokeMethod", json::array({"Bogus", ""}));
  ASSERT_EQ(err.size(), 1u);
  EXPECT_NE(err[0].find("unknown method Bogus"), std::string::npos);
  // rfind with position 0 tests for a prefix: the script must begin with a failed answer to "cb",
  // whatever the rest of the payload holds.
  EXPECT_EQ(err[0].rfind("window.__cordovaCB(\"cb\", false", 0), 0u);
}

TEST_F(PluginServiceTest, SetupMakesTheCoreFolders) {
  // The process id keeps test processes running side by side out of each other's folders; the
  // removal below clears what an earlier run may have left.
  auto root = std::filesystem::temp_directory_path() / ("zshell-support-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::vector<std::string> dataDirs, invoked;
  // Fresh dependencies without controller, extension or quit counters: setup has to work with
  // those pointers null.
  VestrelPluginBridge::Deps d;
  d.main = main_.runner();
  d.detached = [](std::function<void()> fn) { fn(); };
  // Returns the path without creating it, so the directory check at the end depends on setup
  // making the parent folders too.
  d.applicationSupport = [&] { return std::optional<std::string>(root.string()); };
  d.setCoreDataDir = [&](const std::string& dir) {
    dataDirs.push_back(dir);
    return true;
  };
  d.invokeMethod = [&](const std::string& m, const std::string& in) {
    invoked.push_back(m + " " + in);
    return VestrelPluginBridge::CoreResult{};
  };
  d.bundleId = "com.example.app";
  auto plugin = std::make_shared<VestrelPluginBridge>(d);
  plugin->setup(bridge_);
  std::string data = (root / "com.example.app").string();
  EXPECT_EQ(dataDirs, std::vector<std::string>{data});
  EXPECT_EQ(invoked, std::vector<std::string>{"SetSingboxLogDir " + data + "/singbox-logs"});
  EXPECT_TRUE(std::filesystem::is_directory(data + "/singbox-logs"));
  std::filesystem::remove_all(root);
}

// Given the folder the tunnel's core writes, the app's core reads from it,
// even before it exists, and makes no folder of its own for it.
TEST_F(PluginServiceTest, SetupPointsTheCoreAtTheTunnelsFolder) {
  auto root = std::filesystem::temp_directory_path() / ("zshell-tunnel-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::vector<std::string> invoked;
  VestrelPluginBridge::Deps d;
  d.main = main_.runner();
  d.detached = [](std::function<void()> fn) { fn(); };
  // The app's own data sits under "user", apart from the tunnel's folder, so the checks below can
  // tell which of the two was created.
  d.applicationSupport = [&] { return std::optional<std::string>((root / "user").string()); };
  d.setCoreDataDir = [](const std::string&) { return true; };
  d.invokeMethod = [&](const std::string& m, const std::string& in) {
    invoked.push_back(m + " " + in);
    return VestrelPluginBridge::CoreResult{};
  };
  d.tunnelCoreFolder = (root / "wendrow" / "core").string();
  d.bundleId = "com.example.app";
  // Must exist before setup runs, because the warning about the unreadable folder is logged during
  // it.
  ShellLogCapture log;
  auto plugin = std::make_shared<VestrelPluginBridge>(d);
  plugin->setup(bridge_);
  EXPECT_EQ(invoked, std::vector<std::string>{"SetSingboxLogDir " + d.tunnelCoreFolder});
  EXPECT_FALSE(std::filesystem::exists(root / "user" / "com.example.app" / "singbox-logs"));
  EXPECT_FALSE(std::filesystem::exists(d.tunnelCoreFolder)) << "the app made the tunnel's folder";
  EXPECT_TRUE(log.has("[vestrel] ⚠️ the tunnel's core folder " + d.tunnelCoreFolder +
                      " cannot be read yet (No such file or directory)"));
  std::filesystem::remove_all(root);
}

// The plugin holds the bridge weakly, so dropping the fixture's reference leaves it with none. The
// action is then dropped whole: the stop does not reach the controller either.
TEST_F(PluginServiceTest, NoAnswerWithoutABridge) {
  bridge_.reset();
  plugin_->dispatchAction("stop", json::array({"t1"}), "cb");
  main_.drain();
  EXPECT_TRUE(vpn_.stops.empty());
}

}  // namespace
}  // namespace appshell
