// The command line of `Wendrow`: help texts, the version, exit codes and
// the parsing of numeric options with their allowed ranges.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace wendrowcli {

// Exit codes of every command (documented in `Wendrow --help`).
enum ExitCode : int {
  kExitOK = 0,        // done; `run`: stopped by a signal; `status`: a tunnel is up
  kExitFailure = 1,   // the command failed (the tunnel did not start, no answer, ...)
  kExitUsage = 2,     // unusable command line or profile
  kExitEnded = 3,     // `run`: the tunnel ended on its own; `status`: no tunnel is up
};

// The program's help (commands, exit codes).
std::string ProgramHelp();
// The help of `command` ("run", "message", ...), or "" for no such command.
std::string CommandHelp(std::string_view command);
// "Wendrow <version>" and the build identity.
std::string VersionText();

// True for "--help", "-h" and "help".
bool IsHelpFlag(std::string_view arg);

// `text` as a whole number (decimal, or hexadecimal with 0x) from `min` to
// `max`; else an error that names `option` and the range.
base::Result<uint32_t> ParseRanged(std::string_view option, std::string_view text, uint32_t min, uint32_t max);

}  // namespace wendrowcli
