// Fuzz target: the stored last-error record, as read back from a file that
// may be damaged.  A record that reads must encode and read back the same.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "extension/errors/last_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  auto rec = vestrelerrors::LastErrorIPCData::Decode(bytes);
  if (!rec) return 0;
  auto again = rec->Encode();
  if (!again) std::abort();
  auto back = vestrelerrors::LastErrorIPCData::Decode(*again);
  if (!back || back->errorCode != rec->errorCode || back->errorJson != rec->errorJson) std::abort();
  return 0;
}
