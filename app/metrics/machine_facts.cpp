// The machine's facts from Linux sources: machine-id, DMI, os-release,
// uname, sysconf, statx and the environment.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/metrics/device_metrics.h"
#include "platform/base/text.h"

namespace appmetrics {
namespace {

// Adds a separator only when root has none, so "/tmp/r" and "/tmp/r/" both give
// "/tmp/r/etc/machine-id". An empty root or "/" reads the live system. Pass rel without a leading
// slash.
std::string joinRoot(const std::string& root, const char* rel) {
  if (root.empty() || root == "/") return std::string("/") + rel;
  return root + (root.back() == '/' ? "" : "/") + rel;
}

// The first line of a small file, trimmed; "" when it cannot be read.
std::string firstLineOf(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  return std::string(base::TrimASCIISpace(line));
}

// VERSION_ID of an os-release file (quotes removed), as major.minor.patch:
// missing parts are 0, parts that are not numbers end the version there.
std::string osVersionFrom(const std::string& path) {
  std::ifstream in(path);
  std::string line, value;
  while (in && std::getline(in, line)) {
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    value = line.substr(11);
    // The size test must come first, since front() and back() need a non-empty string. Quotes are
    // removed only as a matching pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    break;
  }
  if (value.empty()) return "";
  long parts[3] = {0, 0, 0};
  std::string_view rest = value;
  // "22.10" gives 22.10.0 and "3.x" gives 3.0.0. A first part that is not a number gives "", and a
  // fourth part is ignored.
  for (int i = 0; i < 3 && !rest.empty(); ++i) {
    size_t dot = rest.find('.');
    auto n = base::ParseDecimalU64(rest.substr(0, dot));
    if (!n) {
      if (i == 0) return "";
      break;
    }
    parts[i] = static_cast<long>(*n);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  std::ostringstream o;
  o << parts[0] << '.' << parts[1] << '.' << parts[2];
  return o.str();
}

// Seconds since the epoch, or nothing when the path is empty, the call fails or the filesystem has
// no birth time.
std::optional<int64_t> birthTimeOf(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) != 0) return std::nullopt;
  // statx can succeed without a birth time. The mask tells, and without this test the zeroed field
  // would be reported as 1970.
  if (!(sx.stx_mask & STATX_BTIME)) return std::nullopt;
  return static_cast<int64_t>(sx.stx_btime.tv_sec);
}

// A variable that is set but empty counts as no proxy.
bool proxyInEnvironment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

}  // namespace

MachineFacts readMachineFacts(const std::string& root, std::string home) {
  MachineFacts f;
  std::string id = base::LowerASCII(firstLineOf(joinRoot(root, "etc/machine-id")));
  // Only 32 hex digits are accepted. Any other content, such as "uninitialized", leaves machineId
  // unset.
  bool hex = id.size() == 32;
  for (char c : id) hex = hex && base::IsHexDigit(c);
  if (hex) f.machineId = id;
  std::string vendor = firstLineOf(joinRoot(root, "sys/class/dmi/id/sys_vendor"));
  std::string product = firstLineOf(joinRoot(root, "sys/class/dmi/id/product_name"));
  f.model = vendor.empty() ? product : product.empty() ? vendor : vendor + " " + product;
  f.osVersion = osVersionFrom(joinRoot(root, "etc/os-release"));
  // The second file is also tried when the first exists but yields no numeric version.
  if (f.osVersion.empty()) f.osVersion = osVersionFrom(joinRoot(root, "usr/lib/os-release"));
  // uname, sysconf and the environment ignore root and describe the running system.
  struct utsname u {};
  if (uname(&u) == 0) f.machine = u.machine;
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  f.processors = cpus > 0 ? cpus : 0;
  long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, so both values are checked before the casts, which would turn
  // -1 into a huge number.
  if (pages > 0 && pageSize > 0) f.memoryBytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  // A home passed by the caller wins over HOME. With neither, birthTimeOf gets an empty path and
  // homeCreated stays empty.
  if (home.empty()) {
    const char* h = std::getenv("HOME");
    if (h) home = h;
  }
  f.homeCreated = birthTimeOf(home);
  f.proxyEnabled = proxyInEnvironment();
  return f;
}

}  // namespace appmetrics
