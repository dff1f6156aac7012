// Fuzz target: outside files of the legacy web store.  The first byte picks
// what the rest is: 0 an origin file, anything else a store database that is
// read through the private copy (a hostile or corrupt one must end as a
// failure reason).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/webstore/reader.h"

namespace {

const std::string& fuzzDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/zephlin-webstore-fuzz-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 0) {
    legacywebstore::parseOriginFile(rest);
    return 0;
  }
  const std::string store = fuzzDir() + "/localstorage.sqlite3";
  FILE* f = std::fopen(store.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(rest.data(), 1, rest.size(), f);
  std::fclose(f);
  legacywebstore::readItemTable(store, fuzzDir(), 0.5);
  return 0;
}
