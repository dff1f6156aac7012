// Feeds server bytes to the VMess response reader (header, then chunks)
// under a fixed request key: every length is checked before it is read.
// The same bytes also go through the stream the outbound reads from, in
// scattered reads over buffers of odd sizes.
#include <cstdint>
#include <cstring>

#include "platform/engine/outbound_vmess.h"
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

  auto stream = engine::NewVmessConn(std::make_shared<testsupport::ReplyConn>(data + 1, size - 1),
                                     engine::vmess::Cipher::kAES128GCM, k, iv, 7, "");
  auto* scatter = dynamic_cast<base::ScatterReader*>(stream.get());
  if (!scatter) std::abort();
  static uint8_t a[3], b[100], d[70000];
  std::span<uint8_t> bufs[] = {a, b, d};
  for (int i = 0; i < 64; ++i) {
    base::IoResult got = scatter->ReadScatter(bufs);
    if (got.n > sizeof a + sizeof b + sizeof d || (got.n == 0) == !got.err) std::abort();
    if (got.err) break;
  }
  return 0;
}
