// Fuzz target: one Set-Cookie line, and the same text as a cookie date.
#include <cstdint>
#include <string_view>

#include "platform/http/cookie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  http::ParseSetCookie(text);
  http::ParseCookieDate(text);
  return 0;
}
