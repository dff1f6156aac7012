// The core's structured log: leveled key=value lines on standard error.
//
//   slog::Info("tunnel connected", "count", n, "err", err);
//
// Lines look like
//   time=2026-12-16T03:40:00.123Z level=INFO msg="tunnel connected" count=3
// Values are written with fmt ("{}"); a value with spaces, quotes or '=' is
// quoted.  Attributes come in (key, value) pairs.
//
// Thread-safety: all functions may be called from any thread; each line is
// written whole.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/errors.h"

namespace slog {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

void SetLevel(Level l);
Level GetLevel();
// Replaces the sink (standard error by default); nullptr restores it.
// Tests use it to read lines.
void SetSink(std::function<void(std::string_view line)> sink);

namespace detail {
void emit(Level l, std::string_view msg, const std::vector<std::pair<std::string_view, std::string>>& attrs);

template <typename V>
std::string toText(const V& v) {
  if constexpr (std::is_same_v<V, bool>) {
    return v ? "true" : "false";
  } else {
    return fmt::format("{}", v);
  }
}

inline void collect(std::vector<std::pair<std::string_view, std::string>>&) {}
template <typename V, typename... Rest>
void collect(std::vector<std::pair<std::string_view, std::string>>& out, std::string_view k, const V& v,
             const Rest&... rest) {
  out.emplace_back(k, toText(v));
  collect(out, rest...);
}

template <typename... KV>
void log(Level l, std::string_view msg, const KV&... kv) {
  static_assert(sizeof...(KV) % 2 == 0, "attributes come in key, value pairs");
  if (static_cast<int>(l) < static_cast<int>(GetLevel())) return;
  std::vector<std::pair<std::string_view, std::string>> attrs;
  attrs.reserve(sizeof...(KV) / 2);
  collect(attrs, kv...);
  emit(l, msg, attrs);
}
}  // namespace detail

template <typename... KV>
void Debug(std::string_view msg, const KV&... kv) { detail::log(Level::Debug, msg, kv...); }
template <typename... KV>
void Info(std::string_view msg, const KV&... kv) { detail::log(Level::Info, msg, kv...); }
template <typename... KV>
void Warn(std::string_view msg, const KV&... kv) { detail::log(Level::Warn, msg, kv...); }
template <typename... KV>
void Error(std::string_view msg, const KV&... kv) { detail::log(Level::Error, msg, kv...); }

}  // namespace slog
