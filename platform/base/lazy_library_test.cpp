#include "platform/base/lazy_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

// zlib: installed wherever this project builds, and not linked into this
// test program, so it is loaded only when a test opens it.
constexpr const char* kZlib = "libz.so.1";

bool loadedInProcess(const char* soname) {
  void* h = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);  // drops only the reference NOLOAD took
  return h != nullptr;
}

TEST(LazyLibrary, OpensOnFirstUseAndBindsWorkingFunctions) {
  if (loadedInProcess(kZlib)) GTEST_SKIP() << kZlib << " is already loaded in this test program";
  LazyLibrary zlib(kZlib);
  EXPECT_FALSE(zlib.IsOpen());
  EXPECT_FALSE(loadedInProcess(kZlib));  // naming a library loads nothing

  auto version = zlib.Function<const char*()>("zlibVersion");
  ASSERT_TRUE(version) << version.error().Text();
  EXPECT_TRUE(zlib.IsOpen());
  EXPECT_TRUE(loadedInProcess(kZlib));
  EXPECT_EQ((*version)()[0], '1');  // "1.2.13": the real function ran

  // A second object for the same library shares the loaded copy.
  LazyLibrary again(kZlib);
  auto version2 = again.Function<const char*()>("zlibVersion");
  ASSERT_TRUE(version2);
  EXPECT_EQ(*version2, *version);
}

TEST(LazyLibrary, ErrorsNameTheLibraryOrTheFunction) {
  struct Case {
    const char* soname;
    const char* function;
    std::vector<std::string> want;  // pieces the error's text holds
  };
  const Case cases[] = {
      {"libzephlin-not-installed.so.7", "anything", {"libzephlin-not-installed.so.7", "cannot be loaded"}},
      {kZlib, "zephlin_no_such_function", {kZlib, "has no function zephlin_no_such_function"}},
  };
  for (const auto& c : cases) {
    LazyLibrary lib(c.soname);
    for (int attempt = 0; attempt < 2; ++attempt) {  // the same answer every time
      auto fn = lib.Function<void()>(c.function);
      ASSERT_FALSE(fn) << c.soname << " " << c.function;
      const Error& err = fn.error();
      for (const auto& piece : c.want) EXPECT_NE(err.Text().find(piece), std::string::npos) << err.Text();
    }
  }
  LazyLibrary missing("libzephlin-not-installed.so.7");
  EXPECT_TRUE(missing.Open());
  EXPECT_FALSE(missing.IsOpen());
}

TEST(LazyLibrary, ThreadsRacingToTheFirstUseGetOneLibrary) {
  LazyLibrary zlib(kZlib);
  std::vector<void*> got(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto p = zlib.Find("zlibVersion");
      if (p) got[i] = *p;
    });
  }
  for (auto& t : threads) t.join();
  for (void* p : got) {
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(p, got[0]);
  }
}

}  // namespace
}  // namespace base
