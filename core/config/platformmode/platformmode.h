// Platform detection at process start.
//
// `appleNativeDesktop` is the system-extension mode: true when the core runs
// inside the packet-tunnel system extension (its executable lies in a
// ".systemextension" bundle, or, on Linux, is the extension program itself:
// see platform/locations), false in the app's own copy of the core.
// Memory guard, reuse cache, memory ceiling and session traffic switch to
// their extension behaviour on it.  `macCatalystNE` (an app extension of a
// Mac Catalyst build) is never true here: the running system is never
// reported as "ios".
//
// Both flags are set once at start (before the core's other code runs) and
// only read afterwards; tests may set them directly.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace config {

// The system name the core reports for the platform it stands in for.
inline constexpr std::string_view kRuntimeOS = "darwin";

// Answers the path of the running executable, or an error.
using ExecutablePathFn = std::function<base::Result<std::string>()>;

// True when the system is "ios" or "darwin", the path function answers and
// the path contains ".systemextension/Contents/MacOS/".
bool detectAppleNativeDesktop(std::string_view systemName, const ExecutablePathFn& executable);

// True when the system is "ios", the path function answers and the path
// contains ".appex/Contents/MacOS/".
bool detectMacCatalystNE(std::string_view systemName, const ExecutablePathFn& executable);

// The running executable's path (from /proc/self/exe).
base::Result<std::string> executablePath();

extern std::atomic<bool> appleNativeDesktop;
extern std::atomic<bool> macCatalystNE;

// True when detectAppleNativeDesktop holds or the executable is the program
// that is the system extension on this platform
// (locations::IsSystemExtensionProgram).
bool detectSystemExtensionHere(const ExecutablePathFn& executable);

// Computes both flags for this process (detectSystemExtensionHere, detectMacCatalystNE).  Runs
// when the program is loaded; calling it again recomputes the same answer.
void initPlatformFlags();

}  // namespace config
