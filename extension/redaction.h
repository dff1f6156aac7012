// The redaction formatter in front of every sink of the extension's log: it
// masks URLs, private keys, tokens, secret-named values, e-mail addresses,
// UUIDs, long hex runs and IP addresses in each line before it is written.
//
//   RedactLogText("dial 192.168.1.20:443 ok");   // "dial 192…20:443 ok"
//
// The rules are compiled once per process (ICU regular expressions, matched
// without regard to case); a rule that does not compile is left out.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <spdlog/formatter.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace extlog {

// The ellipsis that replaces a masked value.
inline constexpr const char* kMask = "\u2026";

// Applies every rule, in order, to `text`.
std::string RedactLogText(std::string_view text);

// A formatter that wraps another one (or none) and redacts what it yields.
class RoskaLogRedactingFormatter : public spdlog::formatter {
 public:
  explicit RoskaLogRedactingFormatter(std::unique_ptr<spdlog::formatter> inner) : roskaInner(std::move(inner)) {}
  // The line to be written, or nullopt to drop it.
  std::optional<std::string> formatLogMessage(const spdlog::details::log_msg& msg) const;
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

  std::unique_ptr<spdlog::formatter> roskaInner;
};

}  // namespace extlog
