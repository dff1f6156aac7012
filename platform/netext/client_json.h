// JSON that a local client hands in (a request to the VPN service, an app
// message, a start option), read with its nesting bounded.
//
//   auto doc = netext::ParseClientJSON(line);
//   if (!doc) ...   // "nested deeper than 16 levels" (ErrJSONTooDeep), or "not JSON"
//
// The JSON reader itself keeps no recursion, but copying, writing out and
// comparing a document recurse once per level: a request of a few hundred
// kilobytes of brackets would overflow the stack of whoever copies it.  The
// documents the app, the service and the extension exchange are a few levels
// deep, so anything deeper is refused as it is read, before any of it is
// kept.
//
// Thread-safety: none needed.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/result.h"

namespace netext {

// Arrays and objects inside one another that a client's document may hold.
inline constexpr int kMaxClientJSONDepth = 16;

// The error of a document nested deeper than that: "nested deeper than 16
// levels".
const base::Error& ErrJSONTooDeep();

// `text` as JSON, or why it is refused: ErrJSONTooDeep, or "not JSON".
base::Result<nlohmann::json> ParseClientJSON(std::string_view text);

}  // namespace netext
