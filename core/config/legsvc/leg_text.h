// Small texts shared by the leg services and the leg selector: one-line
// folding, the duration words of log lines, the short gist of an engine
// error, the local-network words and the blank-close test.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/errors.h"
#include "platform/base/time.h"

namespace config {

// Each "\r\n", then each remaining "\n" and "\r", becomes one blank.
std::string legOneLine(std::string_view text);

// `text` with ASCII letters lowered.
std::string legLower(std::string_view text);
// The 64-bit FNV-1a hash of the bytes (the network key and the leg keys).
uint64_t legFNV1a64(std::string_view bytes);

// A whole number of seconds as "15s" (300 s is "300s", never "5m0s"); any
// other duration in the compact form ("1.5s", "2m30.5s", "800ms", "12µs").
std::string legDur(base::Duration d);

// At most `limit` bytes of `text`, cut back to the start of a UTF-8
// character so no character is split.
std::string legCutUTF8(std::string_view text, size_t limit);
// The same, followed by "…" when anything was cut.
std::string legCutEllipsis(std::string_view text, size_t limit);

// The short one-line text of an error for log lines and verdicts (fetch
// hosts redacted, the engine's error chain narrowed to its gist, at most 160
// bytes plus "…"); "" for no error.
std::string legShortErr(const base::Error& err);
// The gist of an "xray outbound: " error, or "".
std::string legErrGist(const base::Error& err, std::string_view full);
// The last meaningful piece of an engine error chain ("a > b > c"), or "".
std::string xrayErrGist(std::string_view text);
// Drops an engine component path prefix ("proxy/vless/outbound: x" -> "x").
std::string xrayErrMsg(std::string_view text);

// The first local-network phrase in the error's text ("no route to host",
// "network is unreachable", ...), else "local network error".
std::string legLocalMark(const base::Error& err);
// True for the closed-pipe error that says nothing about the path.
bool legBlankErr(const base::Error& err);

}  // namespace config
