/*
 * Decides at load time whether this process is the system extension, by looking for bundle markers
 * in the executable's path. Both detectors share pathContains and take the path source as a
 * function, so they can be run on made-up paths. A failing path lookup counts as "no", so the
 * flags then stay false.
 */
#include "core/config/platformmode/platformmode.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/locations/locations.h"

namespace config {

std::atomic<bool> appleNativeDesktop{false};
std::atomic<bool> macCatalystNE{false};

namespace {

bool pathContains(std::string_view systemName, std::initializer_list<std::string_view> systems,
                  const ExecutablePathFn& executable, std::string_view marker) {
  bool known = false;
  for (auto s : systems) known = known || systemName == s;
  // An unlisted system returns before the path is asked for. With "darwin" as kRuntimeOS,
  // detectMacCatalystNE, which lists just "ios", therefore stops here.
  if (!known || !executable) return false;
  auto path = executable();
  if (!path.ok()) return false;
  return path->find(marker) != std::string::npos;
}

}  // namespace

bool detectAppleNativeDesktop(std::string_view systemName, const ExecutablePathFn& executable) {
  return pathContains(systemName, {"ios", "darwin"}, executable, ".systemextension/Contents/MacOS/");
}

bool detectMacCatalystNE(std::string_view systemName, const ExecutablePathFn& executable) {
  return pathContains(systemName, {"ios"}, executable, ".appex/Contents/MacOS/");
}

base::Result<std::string> executablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return base::SysErr("readlink /proc/self/exe", errno);
  // readlink does not write a terminating NUL, so the string is built from the returned length.
  return std::string(buf, size_t(n));
}

bool detectSystemExtensionHere(const ExecutablePathFn& executable) {
  // The bundle marker is tried first; if it is absent, the path is fetched a second time for the
  // program check.
  if (detectAppleNativeDesktop(kRuntimeOS, executable)) return true;
  if (!executable) return false;
  auto path = executable();
  return path.ok() && locations::IsSystemExtensionProgram(*path);
}

void initPlatformFlags() {
  appleNativeDesktop = detectSystemExtensionHere(executablePath);
  macCatalystNE = detectMacCatalystNE(kRuntimeOS, executablePath);
}

namespace {
// The flags are known before any other code of the core asks for them.
const bool flagsAtLoad = (initPlatformFlags(), true);
}  // namespace

}  // namespace config
