// Shared fixtures of the supervision tests: a private state directory set as
// the log directory, and settable clocks.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/config/routelog/routelog.h"
#include "core/config/supervision/supervision_clock.h"

namespace config::testing {

inline int64_t& fakeUnixMilli() {
  static int64_t t = 1'700'000'000'000;
  return t;
}
inline base::TimePoint& fakeSteady() {
  static base::TimePoint t = base::TimePoint{} + base::hours(1000);
  return t;
}
inline int64_t fakeUnixMilliFn() { return fakeUnixMilli(); }
inline base::TimePoint fakeSteadyFn() { return fakeSteady(); }

inline std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const std::string& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

inline bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A fresh private directory set as the log directory, fake clocks, and an
// empty in-memory route log.
class StateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zsupervision-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    // Files a test reaches without a log directory stay in its own folder.
    const char* tmp = ::getenv("TMPDIR");
    oldTmp_ = tmp ? tmp : "";
    hadTmp_ = tmp != nullptr;
    ::setenv("TMPDIR", dir_.c_str(), 1);
    SetSingboxLogDir(dir_);
    setSupervisionClocks(fakeUnixMilliFn, fakeSteadyFn);
    (void)drainRouteLog();
  }
  void TearDown() override {
    SetSingboxLogDir("");
    setSupervisionClocks(nullptr, nullptr);
    if (hadTmp_) {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  // The route log written so far.
  std::string routeLog() const { return slurp(at("roska-singbox.log")); }

  std::string dir_;
  std::string oldTmp_;
  bool hadTmp_ = false;
};

}  // namespace config::testing
