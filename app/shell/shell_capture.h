// shellCapture: runs a system tool with a time-out and answers what it
// wrote to its standard output.  The tool is started directly (no shell),
// with its standard input and error on the null device, a fixed small
// environment (PATH of the system folders, LC_ALL=C so its output does not
// follow the user's language) and its own process group, so a time-out
// ends it and whatever it started.  Its output is bounded.
//
//   auto out = appshell::shellCapture("/usr/sbin/ip", {"-4", "route", "show", "default"}, 2.0);
//
// `shellCapture` runs only the tools of `kSystemTools`; the arguments are
// passed as they are, one each, so no text in them is ever read as a
// command.
//
// Thread-safety: any thread but the main one (it blocks for up to the
// time-out and one second more).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace appshell {

// The tools the app may run: the system's network tool, where Debian and
// others keep it.
inline constexpr const char* kSystemTools[] = {"/usr/sbin/ip", "/usr/bin/ip", "/sbin/ip", "/bin/ip"};

struct CaptureLimits {
  size_t maxOutput = 1 << 20;  // more than this answers nothing
  double termGrace = 0.5;      // seconds between SIGTERM and SIGKILL
  double readGrace = 1.0;      // seconds for the output's end after the exit
};

// The tool's standard output as text ("" when it is not valid UTF-8), or
// nullopt when `path` is not one of kSystemTools, when it cannot be
// started, when it outlives `timeout` seconds (it is then terminated, and
// killed 0.5 s later when it is still there), when its output does not end
// within a second of its exit, or when it writes more than the bound.
std::optional<std::string> shellCapture(const std::string& path, const std::vector<std::string>& args,
                                        double timeout);

// The same for a program the caller names (an absolute path it fixed
// itself, never one from outside).
std::optional<std::string> captureProgramOutput(const std::string& path, const std::vector<std::string>& args,
                                                double timeout, const CaptureLimits& limits = {});

}  // namespace appshell
