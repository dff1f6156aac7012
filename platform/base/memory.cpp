/*
 * Wraps glibc's heap controls and reads the resident size from /proc/self/status.
 */
#include "platform/base/memory.h"

#include <malloc.h>

#include <fstream>
#include <string>

namespace base {

void ReturnFreeMemory() { malloc_trim(0); }

void LimitHeapArenas(int n) { mallopt(M_ARENA_MAX, n); }

int64_t ResidentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmRSS:") != 0) continue;
    // stoll skips the leading blanks and stops at the unit: 1234 kB gives 1263616.
    return std::stoll(line.substr(6)) * 1024;  // "VmRSS:   1234 kB"
  }
  return 0;
}

}  // namespace base
