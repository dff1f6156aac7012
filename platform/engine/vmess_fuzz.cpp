// Feeds server bytes to the VMess response reader (header, then chunks)
// under a fixed request key: every length is checked before it is read.
#include <cstdint>
#include <cstring>

#include "platform/engine/vmess_crypto.h"
#include "tests/support/reply_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks header-or-chunks, so the chunk path is reached
  // without a valid header.
  bool header = data[0] & 1;
  testsupport::ReplyConn c(data + 1, size - 1);
  engine::vmess::Key16 k{}, iv{};
  engine::vmess::ResponseReader r(engine::vmess::Cipher::kAES128GCM, k, iv, 7);
  if (header && r.ReadHeader(c)) return 0;
  std::vector<uint8_t> out;
  for (int i = 0; i < 64 && !r.ReadChunk(c, out); ++i) {
  }
  return 0;
}
