// Test doubles of the shell's tests: a main-thread queue run by hand, a
// script target that records what the page was sent, a pasteboard.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/cordova_bridge.h"

namespace appshell::testing {

// A main runner whose work runs when the test drains it.
class ManualQueue {
 public:
  std::function<void(std::function<void()>)> runner() {
    return [this](std::function<void()> fn) {
      std::lock_guard<std::mutex> g(lock_);
      queue_.push_back(std::move(fn));
    };
  }
  // Runs queued work (and work it queues) until none is left.
  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> g(lock_);
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

 private:
  std::mutex lock_;
  std::deque<std::function<void()>> queue_;
};

class RecordingPage : public ScriptTarget {
 public:
  void evaluateJavaScript(const std::string& script) override {
    std::lock_guard<std::mutex> g(lock_);
    scripts_.push_back(script);
  }
  std::vector<std::string> scripts() {
    std::lock_guard<std::mutex> g(lock_);
    return scripts_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    scripts_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<std::string> scripts_;
};

class MemoryPasteboard : public Pasteboard {
 public:
  std::optional<std::string> text;
  std::optional<std::string> readString() override { return text; }
  void clearContents() override { text.reset(); }
  void setString(const std::string& t) override { text = t; }
};

}  // namespace appshell::testing
