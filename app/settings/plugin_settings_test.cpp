/*
 * Drives PluginSettings through dispatch and the replays, then compares what the page was told,
 * what the tunnel was sent and what was logged. SettingsBed wires the object to doubles for page,
 * profile and thread hops; detached work runs at once, and so does main-thread work unless a test
 * queues it, so most checks can follow the call directly. The proof tests use a real
 * AuthProofListener over loopback HTTP and therefore poll for its callbacks. The remaining tests
 * cover the page script, run under node, and the opening of settings panes, with a recording
 * opener and with the desktop's own.
 */
#include "app/settings/plugin_settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <mutex>

#include "app/signin/auth_proof_listener.h"
#include "app/signin/loopback_client_testing.h"

#include "app/settings/workspace_opener.h"
#include "platform/netext/defaults.h"
#include "tests/support/support.h"

namespace appsettings {
namespace {

using nlohmann::json;

// Records what reaches the page. The lock is needed because listener callbacks may arrive on
// another thread while the test reads.
class RecordingPage : public appcommon::PageAnswers {
 public:
  void sendCallback(const std::string& id, bool ok, const std::optional<json>& payload) override {
    std::lock_guard<std::mutex> l(mu);
    // Each answer becomes one line of id, result and payload: "cb ok -" is a success without
    // payload, "cb ok \"reconnect\"" one with a JSON string.
    answers.push_back(id + (ok ? " ok " : " err ") + (payload ? payload->dump() : "-"));
  }
  void evaluateScript(const std::string& s) override {
    std::lock_guard<std::mutex> l(mu);
    scripts.push_back(s);
  }
  // Returns a copy made under the lock, so a polling test can compare it while more answers come
  // in.
  std::vector<std::string> answersNow() {
    std::lock_guard<std::mutex> l(mu);
    return answers;
  }
  std::mutex mu;
  std::vector<std::string> answers, scripts;
};

// A tunnel connection whose status and send result are set by the test.
class MessageConnection : public vpnprofiles::Connection {
 public:
  int status() override { return st; }
  netext::NSErrorPtr startTunnel(const json&) override { return nullptr; }
  void stopVPNTunnel() override {}
  netext::NSErrorPtr sendProviderMessage(const std::vector<uint8_t>& m, std::optional<std::vector<uint8_t>>&) override {
    // Recorded even when sendError is set, so a failed send still shows up in sent.
    sent.emplace_back(m.begin(), m.end());
    return sendError;
  }
  uint64_t observeStatus(std::function<void()>) override { return 1; }
  void unobserve(uint64_t) override {}
  int st = vpnprofiles::kDisconnected;
  std::vector<std::string> sent;
  netext::NSErrorPtr sendError;
};

// The single profile that the bed's chooser hands out.
class OneProfile : public vpnprofiles::Profile {
 public:
  OneProfile() {
    // Without a protocol, sessionIsUp would report the tunnel as down whatever its status.
    protocol = vpnprofiles::TunnelProtocol{};
    protocol->providerConfiguration = json{{"id", "t1"}};
  }
  vpnprofiles::ConnectionPtr connection() override { return conn; }
  netext::NSErrorPtr saveToPreferences() override { return nullptr; }
  netext::NSErrorPtr loadFromPreferences() override { return nullptr; }
  netext::NSErrorPtr removeFromPreferences() override { return nullptr; }
  std::shared_ptr<MessageConnection> conn = std::make_shared<MessageConnection>();
};

// The settings with doubles around them; detached work runs at once.
struct SettingsBed {
  testsupport::TempDir dir;
  std::shared_ptr<netext::UserDefaults> defaults = std::make_shared<netext::UserDefaults>(dir.File("defaults.json"));
  std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();
  std::shared_ptr<OneProfile> profile = std::make_shared<OneProfile>();
  // When set, loading the profiles fails with this error.
  netext::NSErrorPtr loadError;
  std::vector<std::string> syncs, log;
  // Holds main-thread work while queueMain is true, so that a test can decide when each callback
  // runs.
  std::deque<std::function<void()>> mainQueue;
  bool queueMain = false;
  int shown = 0;
  bool quitting = false;
  std::unique_ptr<appsignin::AuthProofListener> listener;
  std::shared_ptr<PluginSettings> settings;

  SettingsBed() {
    appsignin::AuthProofListenerOptions lo;
    lo.log = [](const std::string&) {};
    listener = std::make_unique<appsignin::AuthProofListener>(lo);
    PluginSettingsDeps d;
    d.defaults = defaults;
    d.page = page;
    // Captures the bed itself, so a test can change loadError or the profile between two calls.
    d.chooseProfile = [this](vpnprofiles::ProfilePtr& out) {
      if (loadError) return loadError;
      out = profile;
      return netext::NSErrorPtr();
    };
    // The controller reads noKillSwitch from the stored reconnect policy.
    d.ksRemoteOff = [this] {
      auto text = defaults->GetString(kReconnectPolicyKey);
      if (!text) return false;
      // Parsing without exceptions turns bad text into a discarded value. That is no object, so it
      // reads as the switch not being set.
      auto j = json::parse(*text, nullptr, false);
      return j.is_object() && j.value("noKillSwitch", false) == true;
    };
    d.syncKillSwitchWhileIdle = [this](const std::string& reason) { syncs.push_back(reason); };
    d.listener = listener.get();
    d.showWindow = [this] { ++shown; };
    d.quitInProgress = [this] { return quitting; };
    // Running detached work inline means that dispatch returns only after the sends, syncs and
    // answers are done.
    d.detached = [](std::function<void()> fn) { fn(); };
    d.main = [this](std::function<void()> fn) {
      if (queueMain) mainQueue.push_back(std::move(fn));
      else fn();
    };
    d.log = [this](const std::string& line) { log.push_back(line); };
    // Long enough that a proof accepted during a test does not expire before its replay.
    d.proofLifetime = std::chrono::seconds(60);
    settings = PluginSettings::Make(d);
  }
  // The listener goes first, while the page, the queue and the settings that its callbacks use
  // still exist.
  ~SettingsBed() { listener.reset(); }
};

// Each row gives the stored start mode, tunnel status, backend policy and new settings, with the
// answer, syncs and log line they must produce.
TEST(PluginSettings, SplitTunnelAnswersByTheTunnelsState) {
  struct Case {
    const char* name;
    // The mode the running tunnel was started with; nullopt leaves the key unset.
    std::optional<std::string> ksMode;
    int status;
    std::optional<std::string> policy;
    // Decides the outcome only in the rows with noKillSwitch; the other rows compare modes.
    bool includeAll;
    json settings;
    std::string answer;
    std::vector<std::string> syncs;
    // Holds the whole expected line, not just its start. When empty, nothing may be logged.
    std::string logPrefix;
  };
  const std::string crossed = "[killswitch] split-tunnel mode crossed the off boundary while the tunnel is up";
  const std::string remoteOff = "[killswitch] the running tunnel was started with the kill switch the backend switched off (noKillSwitch)";
  std::vector<Case> cases = {
      {"up, off to manual", "off", vpnprofiles::kConnected, std::nullopt, true, json{{"mode", "manual"}},
       "cb ok \"reconnect\"", {}, crossed + " (started with off, now manual) -> reconnect needed"},
      {"up, manual to server", "manual", vpnprofiles::kReasserting, std::nullopt, false, json{{"mode", "server"}},
       "cb ok -", {}, ""},
      {"up, no mode is off", "manual", vpnprofiles::kConnecting, std::nullopt, false, json{{"serverIps", json::array()}},
       "cb ok \"reconnect\"", {}, crossed + " (started with manual, now off) -> reconnect needed"},
      {"up, no started mode stored", std::nullopt, vpnprofiles::kConnected, std::nullopt, false, json{{"mode", "manual"}},
       "cb ok -", {}, ""},
      {"up, mode Off is not off", "off", vpnprofiles::kConnected, std::nullopt, false, json{{"mode", "Off"}},
       "cb ok \"reconnect\"", {}, crossed + " (started with off, now Off) -> reconnect needed"},
      {"up, noKillSwitch, kill switch on", "off", vpnprofiles::kConnected, R"({"noKillSwitch":true})", true,
       json{{"mode", "manual"}}, "cb ok \"reconnect\"", {}, remoteOff + " (mode off, now manual) -> reconnect needed"},
      {"up, noKillSwitch, kill switch off", "off", vpnprofiles::kConnected, R"({"noKillSwitch":true})", false,
       json{{"mode", "manual"}}, "cb ok -", {}, ""},
      {"down", "off", vpnprofiles::kDisconnected, std::nullopt, true, json{{"mode", "manual"}}, "cb ok -",
       {"setSplitTunnel"}, ""},
      {"disconnecting is down", "off", vpnprofiles::kDisconnecting, std::nullopt, true, json{{"mode", "manual"}},
       "cb ok -", {"setSplitTunnel"}, ""},
  };
  for (const auto& c : cases) {
    // A fresh bed for each row keeps stored settings, syncs and log lines from leaking into the
    // next.
    SettingsBed bed;
    if (c.ksMode) {
      // Set returns an error pointer, so a false value means that the mode was stored.
      ASSERT_FALSE(bed.defaults->Set(kKsModeKey, *c.ksMode));
    }
    if (c.policy) {
      ASSERT_FALSE(bed.defaults->Set(kReconnectPolicyKey, *c.policy));
    }
    bed.profile->conn->st = c.status;
    bed.profile->protocol->includeAllNetworks = c.includeAll;
    bed.settings->dispatch("setSplitTunnel", json::array({c.settings}), "cb");
    // The whole list is compared, so a second answer to the same callback would fail too.
    EXPECT_EQ(bed.page->answersNow(), std::vector<std::string>{c.answer}) << c.name;
    EXPECT_EQ(bed.syncs, c.syncs) << c.name;
    // The settings must be stored whether or not a tunnel is up.
    EXPECT_EQ(bed.defaults->Get(kSplitTunnelConfigKey), c.settings) << c.name;
    std::vector<std::string> wantLog;
    if (!c.logPrefix.empty()) wantLog.push_back(c.logPrefix);
    EXPECT_EQ(bed.log, wantLog) << c.name;
    // The settings go to a running tunnel only.
    std::vector<std::string> sent;
    // The rows with reasserting and connecting count as up and expect one message; disconnecting
    // counts as down and expects none.
    if (vpnprofiles::isUpStatus(c.status)) sent.push_back(json{{"splitTunnel", c.settings}}.dump());
    EXPECT_EQ(bed.profile->conn->sent, sent) << c.name;
  }
}

// The bed reads noKillSwitch from the stored policy, so the dispatch itself causes the flip from
// unset to true that the code has to notice.
TEST(PluginSettings, ReconnectPolicyStoresSendsAndSyncsWhenNoKillSwitchFlips) {
  SettingsBed bed;
  bed.profile->conn->st = vpnprofiles::kConnected;
  bed.settings->dispatch("setReconnectPolicy", json::array({json{{"noKillSwitch", true}, {"maxTries", 3}}}), "cb1");
  EXPECT_EQ(bed.page->answersNow(), std::vector<std::string>{"cb1 ok -"});
  // nlohmann::json keeps object keys sorted, so maxTries comes first although it was given second.
  EXPECT_EQ(bed.defaults->GetString(kReconnectPolicyKey), R"({"maxTries":3,"noKillSwitch":true})");
  // The policy is a string inside the message, hence the escaped quotes.
  EXPECT_EQ(bed.profile->conn->sent,
            std::vector<std::string>{R"({"reconnectPolicy":"{\"maxTries\":3,\"noKillSwitch\":true}"})"});
  EXPECT_EQ(bed.log, std::vector<std::string>{"[killswitch] backend noKillSwitch=true: the saved manager follows it "
                                              "while no tunnel is up, a running tunnel at its next connect"});
  EXPECT_EQ(bed.syncs, std::vector<std::string>{"noKillSwitch"});
  // The same again: no flip, no line, no sync.
  bed.settings->dispatch("setReconnectPolicy", json::array({json{{"noKillSwitch", true}, {"maxTries", 3}}}), "cb2");
  // The log and the syncs stay at one entry each, because the switch read true both before and
  // after the second save.
  EXPECT_EQ(bed.log.size(), 1u);
  EXPECT_EQ(bed.syncs.size(), 1u);
  // Going back to false is a flip as well and adds a log line.
  bed.settings->dispatch("setReconnectPolicy", json::array({json{{"noKillSwitch", false}}}), "cb3");
  // rfind with position 0 tests for a prefix, so the rest of the line is not checked.
  EXPECT_EQ(bed.log.back().rfind("[killswitch] backend noKillSwitch=false:", 0), 0u);
  // A policy that is not an object is refused with an error answer.
  bed.settings->dispatch("setReconnectPolicy", json::array({json("text")}), "cb4");
  EXPECT_EQ(bed.page->answersNow().back(), "cb4 err \"Missing/invalid reconnect policy\"");
}

// Uses a connected tunnel throughout, so whether a replay sends depends only on what is stored and
// on the errors set below.
TEST(PluginSettings, SendFailuresAreLoggedAndReplaysSendTheStoredSettings) {
  SettingsBed bed;
  bed.profile->conn->st = vpnprofiles::kConnected;
  // Nothing stored: the replays send nothing.
  bed.settings->replaySplitTunnel();
  bed.settings->replayReconnectPolicy();
  EXPECT_TRUE(bed.profile->conn->sent.empty());
  // Written straight to the defaults, as if left by an earlier run, so the messages below can come
  // only from the replays.
  ASSERT_FALSE(bed.defaults->Set(kSplitTunnelConfigKey, json{{"mode", "manual"}, {"userIps", {"10.0.0.0/8"}}}));
  ASSERT_FALSE(bed.defaults->Set(kReconnectPolicyKey, "{\"a\":1}"));
  bed.settings->replaySplitTunnel();
  bed.settings->replayReconnectPolicy();
  EXPECT_EQ(bed.profile->conn->sent,
            (std::vector<std::string>{R"({"splitTunnel":{"mode":"manual","userIps":["10.0.0.0/8"]}})",
                                      R"({"reconnectPolicy":"{\"a\":1}"})"}));
  // From here the tunnel itself refuses the message, and the error's description must end up in
  // the log.
  bed.profile->conn->sendError = netext::NSError::Make("NEVPNErrorDomain", 1, {{"NSLocalizedDescription", "gone"}});
  bed.settings->replaySplitTunnel();
  EXPECT_EQ(bed.log.back(), "[vestrel] split-tunnel send failed: gone");
  // This failure comes earlier, while the profile is being chosen. It is logged in the same form,
  // and no message is sent.
  bed.loadError = netext::NSError::Make("NEVPNErrorDomain", 1, {{"NSLocalizedDescription", "no profiles"}});
  bed.settings->replayReconnectPolicy();
  EXPECT_EQ(bed.log.back(), "[vestrel] reconnect-policy send failed: no profiles");
}

// Sends the request that a browser would make when it hands the proof to the loopback listener,
// and returns the raw response.
std::string getProof(uint16_t port, const std::string& ref, const std::string& proof) {
  return appsignin::testing::loopbackExchange(port, "GET /auth-proof?ref=" + ref + "&proof=" + proof +
                                                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                                        "\r\n\r\n");
}

// Reads the port out of an answer such as cb1 ok {"port":51234}: the searched text is 8 characters
// long and stoi stops at the brace. An answer without a port gives 0.
uint16_t portOf(const std::string& answer) {
  auto pos = answer.find("{\"port\":");
  return pos == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(answer.substr(pos + 8)));
}

// Follows one proof from the listen request over HTTP into the page, then through a replay and a
// close.
TEST(PluginSettings, SignInProofReachesThePageAndIsReplayedUntilTooOld) {
  const std::string ref = "0123456789abcdef0123456789abcdef", proof = "proof-0123456789abcdef";
  SettingsBed bed;
  bed.settings->dispatch("authProofListen", json::array({"NOT-A-REF"}), "cb0");
  // The listener may report back later, so the test waits for the answer before reading it.
  ASSERT_TRUE(testsupport::Eventually([&] { return bed.page->answersNow().size() == 1; }));
  EXPECT_EQ(bed.page->answersNow()[0], "cb0 err \"auth proof listener: invalid ref\"");

  bed.settings->dispatch("authProofListen", json::array({ref}), "cb1");
  // Two answers, because the refused request's answer is still in the list.
  ASSERT_TRUE(testsupport::Eventually([&] { return bed.page->answersNow().size() == 2; }));
  uint16_t port = portOf(bed.page->answersNow()[1]);
  ASSERT_NE(port, 0) << bed.page->answersNow()[1];
  EXPECT_NE(getProof(port, ref, proof).find("200 OK"), std::string::npos);
  ASSERT_TRUE(testsupport::Eventually([&] {
    // scripts has no copying accessor, so the test takes the page's lock itself.
    std::lock_guard<std::mutex> l(bed.page->mu);
    return bed.page->scripts.size() == 1;
  }));
  EXPECT_EQ(bed.page->scripts[0], PluginSettings::authProofScript(ref, proof));
  EXPECT_EQ(bed.shown, 1);
  bed.settings->replayAuthProof();  // "nativeReady": delivered again
  // Can be checked without waiting: the replay runs on this thread and evaluates the script before
  // it returns.
  EXPECT_EQ(bed.page->scripts.size(), 2u);
  bed.settings->authProofClose();  // cleared
  bed.settings->replayAuthProof();
  // Still two: closing dropped the pending proof, so the replay had nothing to deliver.
  EXPECT_EQ(bed.page->scripts.size(), 2u);
}

// Holds a proof in the main queue while a second listen request arrives, and then lets the proof
// run.
TEST(PluginSettings, ProofOfAnEarlierListenRequestIsDropped) {
  const std::string ref = "0123456789abcdef0123456789abcdef", proof = "proof-0123456789abcdef";
  SettingsBed bed;
  bed.queueMain = true;  // the main thread is busy: callbacks wait their turn
  bed.settings->dispatch("authProofListen", json::array({ref}), "cb1");
  ASSERT_TRUE(testsupport::Eventually([&] { return bed.mainQueue.size() == 1; }));
  // The first queued callback is the port answer. It is run by hand because the test needs the
  // port.
  bed.mainQueue.front()();
  bed.mainQueue.pop_front();
  uint16_t port = portOf(bed.page->answersNow().at(0));
  EXPECT_NE(getProof(port, ref, proof).find("200 OK"), std::string::npos);
  // The proof waits for the main thread while the page asks for a new listener.
  ASSERT_TRUE(testsupport::Eventually([&] { return bed.mainQueue.size() == 1; }));
  // New callbacks run at once again, while the proof already queued stays where it is.
  bed.queueMain = false;
  // This request raises the token from 1 to 2.
  bed.settings->dispatch("authProofListen", json::array({"fedcba9876543210fedcba9876543210"}), "cb2");
  // The held proof carries token 1, no longer matches and is dropped: no script reaches the page
  // and no window is shown.
  bed.mainQueue.front()();
  bed.mainQueue.pop_front();
  EXPECT_TRUE(bed.page->scripts.empty());
  EXPECT_EQ(bed.shown, 0);
}

// First accepts a proof during a quit, then lets a second settings object find its proof too old.
TEST(PluginSettings, OldProofIsClearedAtReplayAndAQuitKeepsTheWindowBack) {
  const std::string ref = "0123456789abcdef0123456789abcdef", proof = "proof-0123456789abcdef";
  SettingsBed bed;
  // Quitting holds back only the window; the proof must still reach the page.
  bed.quitting = true;
  bed.settings->dispatch("authProofListen", json::array({ref}), "cb1");
  ASSERT_TRUE(testsupport::Eventually([&] { return bed.page->answersNow().size() == 1; }));
  getProof(portOf(bed.page->answersNow()[0]), ref, proof);
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard<std::mutex> l(bed.page->mu);
    return bed.page->scripts.size() == 1;
  }));
  EXPECT_EQ(bed.shown, 0);
  // The same proof, 1800 s later (here: a lifetime of zero).
  PluginSettingsDeps d;
  // Shares the page and the listener with the first object, so answers and scripts are added to
  // the same lists.
  d.page = bed.page;
  d.listener = bed.listener.get();
  // With a lifetime of zero any age is too old, since the check is "at or above the lifetime". The
  // test needs no waiting.
  d.proofLifetime = std::chrono::seconds(0);
  d.main = [](std::function<void()> fn) { fn(); };
  auto expiring = PluginSettings::Make(d);
  expiring->dispatch("authProofListen", json::array({ref}), "cb2");
  ASSERT_TRUE(testsupport::Eventually([&] { return bed.page->answersNow().size() == 2; }));
  getProof(portOf(bed.page->answersNow()[1]), ref, proof);
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard<std::mutex> l(bed.page->mu);
    return bed.page->scripts.size() == 2;
  }));
  // The first replay finds the proof too old and clears it; the second finds nothing pending.
  expiring->replayAuthProof();
  expiring->replayAuthProof();
  // One delivery from each settings object and none from the replays.
  EXPECT_EQ(bed.page->scripts.size(), 2u);
}

// Runs the generated script instead of comparing its text, so an escaping mistake shows up as a
// syntax error or a changed value.
TEST(PluginSettings, ProofScriptSetsTheInboxAndFiresTheEvent) {
  std::string node = testsupport::FindBinary("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed: the page script cannot be run";
  testsupport::TempDir d;
  // Supplies the browser parts that the script touches and records each event. The proof holds
  // both kinds of quotes and a closing script tag, to show that they arrive unchanged.
  d.Write("page.js",
          "var window = globalThis; var seen = [];\n"
          "globalThis.CustomEvent = function(t, o) { this.type = t; this.detail = o.detail; };\n"
          "window.dispatchEvent = function(e) { seen.push([e.type, e.detail]); };\n" +
              PluginSettings::authProofScript("0123456789abcdef0123456789abcdef", "p'\"</script>") +
              "\nconsole.log(JSON.stringify([window.__authProofInbox.ref, window.__authProofInbox.proof,"
              " typeof window.__authProofInbox.at, seen]));\n");
  auto r = testsupport::Run(node + " " + d.File("page.js"));
  ASSERT_TRUE(r.ok()) << r.output;
  // Only the type of the time is compared, since its value differs on every run. Inbox and event
  // must carry the same ref and proof.
  EXPECT_EQ(r.output,
            "[\"0123456789abcdef0123456789abcdef\",\"p'\\\"</script>\",\"number\",[[\"auth-proof\","
            "{\"ref\":\"0123456789abcdef0123456789abcdef\",\"proof\":\"p'\\\"</script>\"}]]]\n");
}

// The first row opens at once, the second at its second URL, and the last opens nothing and so
// reaches the fallback.
TEST(PluginSettings, SettingsPanesAreTriedInOrderThenTheFallback) {
  // Records each URL and reports success only for the one named in opens.
  struct Opener : SettingsOpener {
    std::vector<std::string> tried;
    std::string opens;
    bool openURL(const std::string& url) override {
      tried.push_back(url);
      return url == opens;
    }
  };
  struct Case {
    std::string pane, opens;
    std::vector<std::string> tried;
  };
  for (const auto& c : std::vector<Case>{
           {"vpn", "x-apple.systempreferences:com.apple.Network-Settings.extension",
            {"x-apple.systempreferences:com.apple.Network-Settings.extension"}},
           {"sysext", "x-apple.systempreferences:com.apple.LoginItems-Settings.extension",
            {"x-apple.systempreferences:com.apple.ExtensionsPreferences",
             "x-apple.systempreferences:com.apple.LoginItems-Settings.extension"}},
           {"other", "",
            {"x-apple.systempreferences:com.apple.ExtensionsPreferences",
             "x-apple.systempreferences:com.apple.LoginItems-Settings.extension",
             "x-apple.systempreferences:com.apple.preference.security?General", "x-apple.systempreferences:"}}}) {
    Opener opener;
    opener.opens = c.opens;
    // Only the opener is set; the constructor fills in what it needs and the pane action uses
    // nothing else.
    PluginSettingsDeps d;
    d.opener = &opener;
    auto s = PluginSettings::Make(d);
    // The callback id is empty because this action answers nobody.
    s->dispatch("openSystemSettings", json::array({c.pane}), "");
    EXPECT_EQ(opener.tried, c.tried) << c.pane;
  }
  // On this desktop only the network panes and the settings app have a program.
  EXPECT_EQ(workspace::SettingsCommandFor("x-apple.systempreferences:com.apple.Network-Settings.extension"),
            (std::vector<std::string>{"gnome-control-center", "network"}));
  EXPECT_EQ(workspace::SettingsCommandFor("x-apple.systempreferences:com.apple.ExtensionsPreferences"), std::nullopt);
}

// The desktop's opener counts a pane as open only when its program runs:
// with none installed every URL is tried and none counts; with the
// settings program on PATH the network pane opens there.
std::string fileText(const std::string& path) {
  // A file that does not exist yet reads as an empty string, so polling can start before the
  // program has written it.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(WorkspaceOpener, APaneOpensOnlyWhenItsProgramRuns) {
  testsupport::TempDir dir;
  ::mkdir(dir.File("bin").c_str(), 0755);
  // PATH holds only the empty bin directory, so a settings program installed on the test machine
  // is not found.
  testsupport::ScopedEnv path("PATH", dir.File("bin").c_str());
  WorkspaceSettingsOpener opener;
  EXPECT_FALSE(opener.openURL("x-apple.systempreferences:com.apple.Network-Settings.extension"));
  EXPECT_FALSE(opener.openURL("x-apple.systempreferences:"));
  EXPECT_FALSE(opener.openURL("https://example.com/"));

  dir.Write("bin/gnome-control-center", "#!/bin/sh\necho \"$@\" >> " + dir.File("panes.txt") + "\n");
  ::chmod(dir.File("bin/gnome-control-center").c_str(), 0755);
  PluginSettingsDeps d;
  d.opener = &opener;
  auto s = PluginSettings::Make(d);
  s->dispatch("openSystemSettings", json::array({"vpn"}), "");
  // The program runs as a process of its own, so its output may come late. The one line "network"
  // shows that the network pane was asked for.
  EXPECT_TRUE(testsupport::Eventually([&] { return fileText(dir.File("panes.txt")) == "network\n"; },
                                      std::chrono::seconds(5)))
      << fileText(dir.File("panes.txt"));
}

}  // namespace
}  // namespace appsettings
