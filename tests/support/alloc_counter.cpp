#include "tests/support/alloc_counter.h"

#include <cstdlib>
#include <new>

namespace testsupport {
namespace {
thread_local bool tCounting = false;
thread_local size_t tAllocs = 0;
}  // namespace

void CountAllocs(bool on) { tCounting = on; }
size_t CountedAllocs() { return tAllocs; }

}  // namespace testsupport

// The replacements pair malloc with free; g++ cannot see that new and delete
// pair up and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  if (testsupport::tCounting) ++testsupport::tAllocs;
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
