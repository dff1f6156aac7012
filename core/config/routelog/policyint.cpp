/*
 * Turns the raw text of a JSON value into a bounded whole number plus a flag saying whether it was
 * usable.
 */
#include "core/config/routelog/policyint.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#include "platform/base/text.h"

namespace config {

std::pair<int64_t, bool> policyInt(std::string_view raw) {
  std::string_view s = raw;
  s = base::TrimASCIISpace(s);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  if (s.empty() || s == "null") return {0, false};
  // strtod would skip leading blanks inside the quotes; a number has none.
  if (base::IsASCIISpace(s.front())) return {0, false};

  std::string text(s);
  // A separate "C" numeric locale keeps "." the decimal point whatever the process locale is.
  locale_t c = ::newlocale(LC_NUMERIC_MASK, "C", locale_t(0));
  if (c == locale_t(0)) return {0, false};
  char* end = nullptr;
  errno = 0;
  double v = ::strtod_l(text.c_str(), &end, c);
  ::freelocale(c);
  // Text left over, as in "12abc", refuses the whole value.
  if (end != text.c_str() + text.size()) return {0, false};
  // The range is tested before truncation, so 1000000.5 is refused, and the cast below stays
  // within int64_t.
  if (std::isnan(v) || v > 1'000'000 || v < -1'000'000) return {0, false};
  return {static_cast<int64_t>(std::trunc(v)), true};
}

}  // namespace config
