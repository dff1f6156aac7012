// The controller on a manual clock with in-memory profiles, a temporary
// defaults file and captured log lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/tunnel/fake_profiles.h"
#include "app/tunnel/vestrel_vpn.h"

namespace apptunnel::testing {

// Gives each test a controller whose time, profiles, defaults and log are all in the test's hands.
// Tests set up the store and clock, call vpn() to build the controller on first use, then inspect
// the captured lines. Detached work is only queued in `detached`; it runs when a test calls it.
class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    char tmpl[] = "/tmp/zapptunnel-XXXXXX";
    // mkdtemp writes the final name into tmpl, so it must be a writable array.
    dir_ = mkdtemp(tmpl);
    defaults = std::make_shared<netext::UserDefaults>(dir_ + "/defaults.json");
  }
  ~ControllerTest() override { std::filesystem::remove_all(dir_); }

  VestrelVpn& vpn() {
    if (!vpn_) {
      ControllerDeps d;
      d.store = &store;
      d.clock = &clock;
      d.defaults = defaults;
      d.bundleId = "com.example.app";
      d.syncAtLaunch = false;
      d.runDetached = [this](std::string, std::function<void()> fn) { detached.push_back(std::move(fn)); };
      d.log = [this](slog::Level l, const std::string& text) { lines.push_back({l, text}); };
      vpn_ = std::make_unique<VestrelVpn>(d);
    }
    return *vpn_;
  }
  // Milliseconds since `t0`.
  int64_t since(int64_t t0) { return clock.nowMs() - t0; }
  bool logged(const std::string& part) const {
    for (auto& l : lines) {
      if (l.second.find(part) != std::string::npos) return true;
    }
    return false;
  }
  int loggedCount(const std::string& part) const {
    int n = 0;
    // Adds one for each matching line, however often the text occurs in it.
    for (auto& l : lines) n += l.second.find(part) != std::string::npos;
    return n;
  }
  static netext::NSErrorPtr nevpnError(int code) {
    return netext::NSError::Make(kNEVPNErrorDomain, code, {{netext::NSLocalizedDescriptionKey, "refused"}});
  }

  ManualClock clock;
  FakeStore store;
  netext::UserDefaultsPtr defaults;
  std::vector<std::pair<slog::Level, std::string>> lines;
  std::vector<std::function<void()>> detached;

 private:
  std::string dir_;
  // Declared last, so it is destroyed first, while the clock and store it points to still exist.
  std::unique_ptr<VestrelVpn> vpn_;
};

}  // namespace apptunnel::testing
