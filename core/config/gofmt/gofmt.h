// Values written the way the configuration notes and the route log quote
// them: durations such as "1m0s", double-quoted texts with escapes (the %q
// form), numbers in their shortest decimal form and lists in brackets.
//
// Every note of the configuration normaliser and every route-log line that
// quotes a value goes through these, so the texts compare byte for byte.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// `s` in double quotes: quote and backslash escaped, \a \b \f \n \r \t \v by
// name, other control characters and bytes that are not valid UTF-8 as
// \xNN, non-printing code points (C1 controls, format characters, line and
// paragraph separators) as \uNNNN; every other character as it is.
std::string goQuote(std::string_view s);

// A duration as hours, minutes and seconds with unit letters: "4s", "1m0s",
// "1h0m0s", "1.5s", "500ms", "2µs", "0s".
std::string goDuration(std::chrono::nanoseconds d);

// The shortest decimal text that reads back to `v`, never in exponent form
// ("65536", "2.5", "0.000001"); empty for NaN and infinities.
std::string goFloatPlain(double v);

// The shortest decimal text of `v` in the general form (the %v form):
// exponent form from one million up and below 1e-4 ("1e+06", "1e-05"),
// plain digits otherwise ("2.5", "1", "123456").
std::string goFloat(double v);

// A list of texts in brackets, separated by single blanks: "[a b]".
std::string goList(const std::vector<std::string>& items);

// `s` cut to its first `max` bytes followed by "…" when it is longer.
std::string cutText(std::string_view s, size_t max);

}  // namespace config
