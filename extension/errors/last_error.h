// The extension's last error: the code and JSON details of its last start
// or self-cancel error, kept as a binary property list under
// "lastDisconnectError" in the extension's standard defaults, and handed out
// unchanged when the app asks.
//
//   saveLastDisconnectErrorDetails(defaults, err);    // nullptr clears it
//   auto bytes = loadLastErrorToIPCResponse(defaults);  // optional<Bytes>
//   auto rec = LastErrorIPCData::Decode(*bytes);        // Result<LastErrorIPCData>
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/netext/defaults.h"
#include "platform/netext/nserror.h"

namespace vestrelerrors {

inline constexpr const char* kLastDisconnectErrorKey = "lastDisconnectError";

struct LastErrorIPCData {
  std::string errorCode;
  std::string errorJson;

  // A binary property list ("bplist00") whose top level is a dictionary of
  // the two keys with string values.
  base::Result<std::vector<uint8_t>> Encode() const;
  // Requires a dictionary holding both keys, each a string.
  static base::Result<LastErrorIPCData> Decode(const std::vector<uint8_t>& bytes);
  std::string description() const;
};

// Stores the error (or removes the stored one for nullptr).
void saveLastDisconnectErrorDetails(const netext::UserDefaultsPtr& defaults, const netext::NSErrorPtr& error);
// The stored bytes, unchecked, or nullopt.
std::optional<std::vector<uint8_t>> loadLastErrorToIPCResponse(const netext::UserDefaultsPtr& defaults);

}  // namespace vestrelerrors
