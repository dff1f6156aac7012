/*
 * Drives the controller through a fake web view, a clock moved by hand and queues in place of
 * threads, so each crash, timer and background result happens at a chosen moment. The fixture
 * wires these into Deps, a test sets the fake's answers and calls the controller, then reads what
 * the fake recorded. The fake answers evaluate and runPanel before they return, while timers wait
 * for advance and queued work for runQueues. The defaults and the "www" folder are real files in a
 * temporary folder.
 */
#include "app/shell/web_view_controller.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <utility>

#include <gtest/gtest.h>

#include "app/shell/shell_log.h"

namespace appshell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Records what the controller asks of the view. Each evaluate gets the same `answer` whatever the
// script, so in didFinishNavigation the label query and the language query see one value, and its
// type decides which of them accepts it.
class FakeHost : public WebViewHost {
 public:
  // Address and timeout are kept as one text, so a single comparison checks both.
  void loadUrl(const std::string& url, int timeout) override { loads.push_back(url + " " + std::to_string(timeout)); }
  void loadHtml(const std::string& html) override { loads.push_back(html); }
  void reload() override { ++reloads; }
  void evaluate(const std::string& script, std::function<void(std::optional<json>)> done) override {
    evaluated.push_back(script);
    done(answer);
  }
  bool isInFront() override { return inFront; }
  void showAlert(const std::string& title, const std::string& body) override { alerts.push_back(title + "|" + body); }
  void addUserScript(const std::string& source) override { added.push_back(source); }
  bool isWindowVisible() override { return visible; }
  // Becomes visible as a real window would, so a following panel does not bring it forward again.
  void bringToFront() override {
    ++broughtToFront;
    visible = true;
  }
  void runPanel(const JavaScriptPanel& panel, std::function<void(int, std::string)> done) override {
    panels.push_back(panel);
    // Calls back at once with the preset button: 0 is the first, -1 a dismissed panel.
    done(pressed, typed);
  }

  std::vector<std::string> loads, evaluated, alerts, added;
  std::vector<JavaScriptPanel> panels;
  int reloads = 0, broughtToFront = 0, pressed = 0;
  std::string typed;
  bool inFront = true, visible = true;
  std::optional<json> answer;
};

class WebViewControllerTest : public ::testing::Test {
 protected:
  // Some tests call this again to start over with a new host, store and controller. The clock,
  // timers_, languages_ and hash_ are not reset here and carry over.
  void SetUp() override {
    host_ = FakeHost();
    mainQueue_.clear();
    utilityQueue_.clear();
    // The process id keeps test processes running side by side out of each other's folder.
    dir_ = fs::temp_directory_path() / ("zshell-wvc-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    defaults_ = std::make_shared<netext::UserDefaults>((dir_ / "defaults.json").string());
    WebViewController::Deps d;
    d.host = &host_;
    d.defaults = defaults_;
    d.wwwFolder = (dir_ / "www").string();
    d.now = [this] { return now_; };
    // Stores the absolute due time in seconds: 700 ms asked for at 1000 is due at 1000.7.
    d.mainAfter = [this](int ms, std::function<void()> fn) { timers_.push_back({now_ + ms / 1000.0, std::move(fn)}); };
    d.applyUiLanguage = [this](const std::string& l) { languages_.push_back(l); };
    d.main = [this](std::function<void()> fn) { mainQueue_.push_back(std::move(fn)); };
    d.utility = [this](std::function<void()> fn) { utilityQueue_.push_back(std::move(fn)); };
    // Read when the job runs, so a test may set hash_ after the controller is built.
    d.networkEnvHash = [this] { return hash_; };
    // "Ja" differs from the built-in "OK", which shows that the label came from the bundle's text.
    d.mainBundleString = [](const std::string& key) { return key == "OK" ? std::string("Ja") : key; };
    c_ = std::make_shared<WebViewController>(d);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Runs the queued background work, then what it sent to the main thread.
  void runQueues() {
    // Background jobs go first because they fill mainQueue_. Each queue is swapped for an empty
    // one before its jobs run, so a job adding to it cannot disturb the loop.
    for (auto& fn : std::exchange(utilityQueue_, {})) fn();
    for (auto& fn : std::exchange(mainQueue_, {})) fn();
  }
  // Moves the clock and runs the timers that came due.
  void advance(double seconds) {
    now_ += seconds;
    for (size_t i = 0; i < timers_.size();) {
      // The small tolerance keeps a timer due exactly now from being missed through floating-point
      // rounding.
      if (timers_[i].first <= now_ + 1e-9) {
        // Taken out and erased before the call, since the callback may add timers and move the
        // vector's storage. The index stays, as the next timer has slid into this place.
        auto fn = std::move(timers_[i].second);
        timers_.erase(timers_.begin() + static_cast<long>(i));
        fn();
      } else {
        ++i;
      }
    }
  }

  fs::path dir_;
  FakeHost host_;
  netext::UserDefaultsPtr defaults_;
  double now_ = 1000;
  std::vector<std::pair<double, std::function<void()>>> timers_;
  std::vector<std::string> languages_;
  std::vector<std::function<void()>> mainQueue_, utilityQueue_;
  std::optional<std::string> hash_;
  std::shared_ptr<WebViewController> c_;
};

TEST_F(WebViewControllerTest, CrashReloadsAreSpacedByADoublingBackOff) {
  ShellLogCapture log;
  // At 1000 s: the back-off is still 0, so the reload is immediate and the back-off becomes 2.
  c_->webContentProcessDidTerminate();
  EXPECT_EQ(host_.reloads, 1);
  EXPECT_EQ(c_->reloadBackoff(), 2);
  advance(1);
  log.clear();
  c_->webContentProcessDidTerminate();  // 1 s after: throttled, retried 1 s later
  EXPECT_EQ(host_.reloads, 1);
  EXPECT_TRUE(log.has("[webview] content process terminated — throttled (1s since last, backoff 2s); retry in 1s"));
  // At 1002 s the retry set at 1001 s comes due.
  advance(1);
  EXPECT_EQ(host_.reloads, 2);
  EXPECT_EQ(c_->reloadBackoff(), 2);  // the retry leaves the back-off alone
  // At 1003 s, 3 s have passed since the counted reload at 1000 s, more than the back-off of 2.
  // Had the retry at 1002 s counted, this crash would be throttled.
  advance(1);
  c_->webContentProcessDidTerminate();  // 3 s after the last counted reload
  EXPECT_EQ(host_.reloads, 3);
  EXPECT_EQ(c_->reloadBackoff(), 4);
  // Starts from 4. Steps of 31 s exceed even the longest back-off, so each crash reloads and
  // doubles it until 32 is cut to 30.
  for (double expected : {8.0, 16.0, 30.0, 30.0}) {
    advance(31);
    c_->webContentProcessDidTerminate();
    EXPECT_EQ(c_->reloadBackoff(), expected);
  }
  EXPECT_TRUE(log.has("[webview] content process terminated — reloading (next backoff 30s)"));
}

TEST_F(WebViewControllerTest, CrashInTheBackgroundWaitsForTheFront) {
  host_.inFront = false;
  c_->webContentProcessDidTerminate();
  EXPECT_EQ(host_.reloads, 0);
  EXPECT_TRUE(c_->reloadPendingWhileHidden());
  // A window event alone is not enough: the window must really be in front, and the pending flag
  // survives until it is.
  c_->windowBecameActiveOrVisible();
  EXPECT_EQ(host_.reloads, 0);
  host_.inFront = true;
  c_->windowBecameActiveOrVisible();
  // The first call used up the pending flag, so this one adds no reload.
  c_->windowBecameActiveOrVisible();
  EXPECT_EQ(host_.reloads, 1);
  EXPECT_EQ(c_->reloadBackoff(), 0);
  c_->webContentProcessDidTerminate();  // the back-off was reset: at once
  EXPECT_EQ(host_.reloads, 2);

  // A throttled retry that comes due while hidden only marks the reload pending.
  advance(1);
  // 1 s into a back-off of 2 s, so a retry is set for 1 s later; by then the window is hidden.
  c_->webContentProcessDidTerminate();
  host_.inFront = false;
  advance(2);
  EXPECT_EQ(host_.reloads, 2);
  EXPECT_TRUE(c_->reloadPendingWhileHidden());
}

TEST_F(WebViewControllerTest, StartPageOrSetupPage) {
  ShellLogCapture log;
  c_->viewDidAppear();
  ASSERT_EQ(host_.loads.size(), 1u);
  EXPECT_NE(host_.loads[0].find("<h3>Zephlin native shell — setup</h3>"), std::string::npos);
  EXPECT_NE(host_.loads[0].find("drag `modified/client/www` into the target"), std::string::npos);
  // The folder alone does not make a web interface; the entry file must be there too.
  fs::create_directories(dir_ / "www");
  c_->viewDidAppear();
  EXPECT_EQ(host_.loads.size(), 2u);
  EXPECT_EQ(host_.loads.back().substr(0, 5), "<html");  // a folder without its entry file
  std::ofstream(dir_ / "www" / "index_cordova.html") << "x";
  c_->viewDidAppear();
  EXPECT_EQ(host_.loads.back(), "app://localhost/index_cordova.html 60");
  EXPECT_TRUE(log.has("[webview] loading app://localhost/index_cordova.html"));
}

TEST_F(WebViewControllerTest, ScriptsInOrderWithAStableDeviceId) {
  ShellLogCapture log;
  appmetrics::DeviceMetrics m;
  m.env = "0123456789ab";
  auto scripts = c_->userScripts(std::string("legacy();"), std::nullopt, "12.4.0", m);
  // Legacy, device and metrics scripts: the missing shim leaves no gap, only a warning in the log.
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0], "legacy();");
  EXPECT_EQ(scripts[2], appmetrics::metricsScript(m));
  EXPECT_EQ(c_->deviceMetrics(), m);
  EXPECT_TRUE(log.has("[webview] ⚠️ cordova-shim.js not found in bundle — add it as a resource"));
  auto id = defaults_->GetString(kDeviceIdKey);
  ASSERT_TRUE(id);
  // The fixed 4 and the [89ab] check the version and variant bits that newLowerUuid sets.
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(scripts[1].find("\"uuid\":\"" + *id + "\""), std::string::npos);
  EXPECT_NE(scripts[1].find("\"version\":\"12.4.0\""), std::string::npos);
  EXPECT_NE(scripts[1].find("window.uuid = \"" + *id + "\";"), std::string::npos);
  // The platform facts are this machine's.
  EXPECT_NE(scripts[1].find("\"platform\":\"Linux\""), std::string::npos) << scripts[1];
  EXPECT_NE(scripts[1].find("\"cordova\":\"gtk\""), std::string::npos) << scripts[1];
  for (const char* mac : {"macOS", "Mac\"", "Apple", "appkit"}) EXPECT_EQ(scripts[1].find(mac), std::string::npos) << mac;

  // Without a legacy script the shim moves to the front.
  auto again = c_->userScripts(std::nullopt, std::string("shim();"), "12.4.0", {});
  EXPECT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0], "shim();");
  EXPECT_EQ(defaults_->GetString(kDeviceIdKey), id);  // reused
  (void)defaults_->Remove(kDeviceIdKey);
  // With the stored id removed, a new one is made and kept.
  c_->userScripts(std::nullopt, std::nullopt, "1.0.0", {});
  EXPECT_NE(defaults_->GetString(kDeviceIdKey), id);
}

TEST_F(WebViewControllerTest, LanguageAndCancelLabelFromThePage) {
  host_.answer = json::array({"cancel"});  // the page has no translation: its key
  c_->didFinishNavigation();
  EXPECT_EQ(c_->cachedCancelLabel(), "Cancel");
  EXPECT_TRUE(languages_.empty());  // an array is not a language
  // A plain text is accepted as the language but not as a list of labels, so the cancel label
  // falls back to "Cancel".
  host_.answer = json("de");
  c_->didFinishNavigation();
  EXPECT_EQ(languages_, std::vector<std::string>{"de"});
  host_.answer = json::array({"Abbrechen"});
  c_->uiLanguageChanged("de");
  // Only the 0.7 s query has run; the one set for 3 s is the timer still left.
  advance(0.7);
  EXPECT_EQ(c_->cachedCancelLabel(), "Abbrechen");
  EXPECT_EQ(timers_.size(), 1u);
}

TEST_F(WebViewControllerTest, HideHintOnlyOnce) {
  // The title comes back as its own key, so the built-in title is used, while the body is taken
  // from the page.
  host_.answer = json::array({"macos-hide-hint-title", "Body from the page"});
  c_->showHideHintIfNeeded();
  c_->showHideHintIfNeeded();
  EXPECT_EQ(host_.alerts, std::vector<std::string>{"Zephlin is up here|Body from the page"});
}

// Each case starts with the same stored value and differs in what the background job returns. A
// changed value must reach the metrics, the defaults, the loaded page and the scripts for later
// loads; an equal one causes no push.
TEST_F(WebViewControllerTest, FreshNetworkEnvReachesThePageWhenItDiffers) {
  const std::string stored = "0123456789ab", fresh = "fedcba987654";
  struct Case {
    const char* name;
    std::optional<std::string> hash;  // what the sources gave
    std::string env;                  // what the page ends with
    bool pushed;                      // a new value went to the page and the defaults
  } cases[] = {
      {"same network as last run", stored, stored, false},
      {"another network", fresh, fresh, true},
      {"no gateway: the stored value is cleared", std::string(), "", true},
      {"unreadable sources count as empty", std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case its own host, store and controller, so one case's pushes are not counted in
    // the next.
    SetUp();
    (void)defaults_->Set(appmetrics::kNetworkEnvKey, stored);
    appmetrics::DeviceMetrics m;
    // The page starts with the stored value, as the metrics hold what the fresh one is compared
    // with.
    m.env = appmetrics::storedNetworkEnv(*defaults_);
    c_->userScripts(std::nullopt, std::string("shim();"), "1.0.0", m);
    hash_ = c.hash;
    c_->refreshNetworkEnv();
    EXPECT_TRUE(host_.evaluated.empty());  // nothing before the value comes back
    ASSERT_EQ(utilityQueue_.size(), 1u);   // computed off the main thread
    runQueues();
    EXPECT_EQ(c_->deviceMetrics().env, c.env);
    EXPECT_EQ(c_->freshNetworkEnv(), c.env);
    EXPECT_EQ(defaults_->GetString(appmetrics::kNetworkEnvKey), c.env);
    auto update = appmetrics::envUpdateScript(c.env);
    EXPECT_EQ(host_.added, c.pushed ? std::vector<std::string>{update} : std::vector<std::string>{});
    EXPECT_EQ(host_.evaluated, c.pushed ? std::vector<std::string>{update} : std::vector<std::string>{});
    // Every finished navigation hands the page the fresh value again.
    host_.evaluated.clear();
    c_->didFinishNavigation();
    // Holds for the unchanged network too: the fresh value is kept even when it was not pushed at
    // first. The label and language queries are in the list as well, hence the count of this one
    // script.
    EXPECT_EQ(std::count(host_.evaluated.begin(), host_.evaluated.end(), update), 1);
    TearDown();
  }
}

TEST_F(WebViewControllerTest, NetworkEnvOfAGoneControllerIsDropped) {
  c_->userScripts(std::nullopt, std::nullopt, "1.0.0", {});
  hash_ = "fedcba987654";
  c_->refreshNetworkEnv();
  // Drops the only strong reference. The background job still runs on its own copies, but the step
  // on the main thread finds the controller gone and stores nothing.
  c_.reset();
  runQueues();
  EXPECT_TRUE(host_.evaluated.empty());
  EXPECT_FALSE(defaults_->GetString(appmetrics::kNetworkEnvKey));

  // Before a value came back, a finished navigation pushes nothing.
  SetUp();
  host_.answer = json::array({"cancel"});
  c_->didFinishNavigation();
  // The label and language queries are expected here; only a script carrying the metrics would be
  // wrong.
  for (const auto& s : host_.evaluated) EXPECT_EQ(s.find("__roskaNativeMetrics"), std::string::npos) << s;
}

TEST_F(WebViewControllerTest, JavaScriptPanelsUseTheAppsLabels) {
  host_.answer = json::array({"Abbrechen"});  // the page's "cancel"
  c_->didFinishNavigation();
  ASSERT_EQ(c_->cachedCancelLabel(), "Abbrechen");
  using K = JavaScriptPanelKind;
  // A confirm answers through the flag alone and a prompt through the text alone, so a prompt
  // closed with "OK" still reports false.
  struct Case {
    K kind;
    int pressed;
    JavaScriptPanel panel;
    bool confirmed;
    std::optional<std::string> text;
  } cases[] = {
      {K::alert, 0, {"Saved", {"Ja"}, false, ""}, false, std::nullopt},
      {K::confirm, 0, {"Sign out?", {"Ja", "Abbrechen"}, false, ""}, true, std::nullopt},
      {K::confirm, 1, {"Sign out?", {"Ja", "Abbrechen"}, false, ""}, false, std::nullopt},
      {K::confirm, -1, {"Sign out?", {"Ja", "Abbrechen"}, false, ""}, false, std::nullopt},
      {K::prompt, 0, {"Name?", {"Ja", "Abbrechen"}, true, "home"}, false, std::string("typed")},
      {K::prompt, 1, {"Name?", {"Ja", "Abbrechen"}, true, "home"}, false, std::nullopt},
      {K::prompt, -1, {"Name?", {"Ja", "Abbrechen"}, true, "home"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    host_.panels.clear();
    host_.pressed = c.pressed;
    host_.typed = "typed";
    // Stays empty unless the callback runs, which tells a missing call from an answer of false
    // without text.
    std::optional<std::pair<bool, std::optional<std::string>>> answer;
    // Alerts and confirms are given a default text too; the expected panels hold an empty one, so
    // it must be dropped.
    c_->runJavaScriptPanel(c.kind, c.panel.message, c.kind == K::prompt ? "home" : "ignored",
                           [&](bool confirmed, std::optional<std::string> text) { answer.emplace(confirmed, text); });
    ASSERT_EQ(host_.panels.size(), 1u);
    EXPECT_EQ(host_.panels[0], c.panel) << c.panel.message << " " << c.pressed;
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first, c.confirmed);
    EXPECT_EQ(answer->second, c.text);
  }
  EXPECT_EQ(host_.broughtToFront, 0);
  host_.visible = false;  // a hidden window comes to the front for its panel
  // A null callback is allowed; the panel is still shown.
  c_->runJavaScriptPanel(K::alert, "x", "", nullptr);
  EXPECT_EQ(host_.broughtToFront, 1);
}

}  // namespace
}  // namespace appshell
