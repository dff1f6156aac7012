#include "app/shell/web_view_controller.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "app/shell/shell_log.h"

namespace appshell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FakeHost : public WebViewHost {
 public:
  void loadUrl(const std::string& url, int timeout) override { loads.push_back(url + " " + std::to_string(timeout)); }
  void loadHtml(const std::string& html) override { loads.push_back(html); }
  void reload() override { ++reloads; }
  void evaluate(const std::string& script, std::function<void(std::optional<json>)> done) override {
    evaluated.push_back(script);
    done(answer);
  }
  bool isInFront() override { return inFront; }
  void showAlert(const std::string& title, const std::string& body) override { alerts.push_back(title + "|" + body); }

  std::vector<std::string> loads, evaluated, alerts;
  int reloads = 0;
  bool inFront = true;
  std::optional<json> answer;
};

class WebViewControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zshell-wvc-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    defaults_ = std::make_shared<netext::UserDefaults>((dir_ / "defaults.json").string());
    WebViewController::Deps d;
    d.host = &host_;
    d.defaults = defaults_;
    d.wwwFolder = (dir_ / "www").string();
    d.now = [this] { return now_; };
    d.mainAfter = [this](int ms, std::function<void()> fn) { timers_.push_back({now_ + ms / 1000.0, std::move(fn)}); };
    d.applyUiLanguage = [this](const std::string& l) { languages_.push_back(l); };
    c_ = std::make_shared<WebViewController>(d);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Moves the clock and runs the timers that came due.
  void advance(double seconds) {
    now_ += seconds;
    for (size_t i = 0; i < timers_.size();) {
      if (timers_[i].first <= now_ + 1e-9) {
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
  std::shared_ptr<WebViewController> c_;
};

TEST_F(WebViewControllerTest, CrashReloadsAreSpacedByADoublingBackOff) {
  ShellLogCapture log;
  c_->webContentProcessDidTerminate();
  EXPECT_EQ(host_.reloads, 1);
  EXPECT_EQ(c_->reloadBackoff(), 2);
  advance(1);
  log.clear();
  c_->webContentProcessDidTerminate();  // 1 s after: throttled, retried 1 s later
  EXPECT_EQ(host_.reloads, 1);
  EXPECT_TRUE(log.has("[webview] content process terminated — throttled (1s since last, backoff 2s); retry in 1s"));
  advance(1);
  EXPECT_EQ(host_.reloads, 2);
  EXPECT_EQ(c_->reloadBackoff(), 2);  // the retry leaves the back-off alone
  advance(1);
  c_->webContentProcessDidTerminate();  // 3 s after the last counted reload
  EXPECT_EQ(host_.reloads, 3);
  EXPECT_EQ(c_->reloadBackoff(), 4);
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
  c_->windowBecameActiveOrVisible();
  EXPECT_EQ(host_.reloads, 0);
  host_.inFront = true;
  c_->windowBecameActiveOrVisible();
  c_->windowBecameActiveOrVisible();
  EXPECT_EQ(host_.reloads, 1);
  EXPECT_EQ(c_->reloadBackoff(), 0);
  c_->webContentProcessDidTerminate();  // the back-off was reset: at once
  EXPECT_EQ(host_.reloads, 2);

  // A throttled retry that comes due while hidden only marks the reload pending.
  advance(1);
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
  auto scripts = c_->userScripts(std::string("legacy();"), std::nullopt, "12.4.0", "metrics();");
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0], "legacy();");
  EXPECT_EQ(scripts[2], "metrics();");
  EXPECT_TRUE(log.has("[webview] ⚠️ cordova-shim.js not found in bundle — add it as a resource"));
  auto id = defaults_->GetString(kDeviceIdKey);
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(scripts[1].find("\"uuid\":\"" + *id + "\""), std::string::npos);
  EXPECT_NE(scripts[1].find("\"version\":\"12.4.0\""), std::string::npos);
  EXPECT_NE(scripts[1].find("window.uuid = \"" + *id + "\";"), std::string::npos);

  auto again = c_->userScripts(std::nullopt, std::string("shim();"), "12.4.0", "");
  EXPECT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0], "shim();");
  EXPECT_EQ(defaults_->GetString(kDeviceIdKey), id);  // reused
  (void)defaults_->Remove(kDeviceIdKey);
  c_->userScripts(std::nullopt, std::nullopt, "1.0.0", "");
  EXPECT_NE(defaults_->GetString(kDeviceIdKey), id);
}

TEST_F(WebViewControllerTest, LanguageAndCancelLabelFromThePage) {
  host_.answer = json::array({"cancel"});  // the page has no translation: its key
  c_->didFinishNavigation();
  EXPECT_EQ(c_->cachedCancelLabel(), "Cancel");
  EXPECT_TRUE(languages_.empty());  // an array is not a language
  host_.answer = json("de");
  c_->didFinishNavigation();
  EXPECT_EQ(languages_, std::vector<std::string>{"de"});
  host_.answer = json::array({"Abbrechen"});
  c_->uiLanguageChanged("de");
  advance(0.7);
  EXPECT_EQ(c_->cachedCancelLabel(), "Abbrechen");
  EXPECT_EQ(timers_.size(), 1u);
}

TEST_F(WebViewControllerTest, HideHintOnlyOnce) {
  host_.answer = json::array({"macos-hide-hint-title", "Body from the page"});
  c_->showHideHintIfNeeded();
  c_->showHideHintIfNeeded();
  EXPECT_EQ(host_.alerts, std::vector<std::string>{"Zephlin is up here|Body from the page"});
}

}  // namespace
}  // namespace appshell
