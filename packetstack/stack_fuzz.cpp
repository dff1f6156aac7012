// Fuzz target: IP packets from the tunnel into a fresh stack, which is then
// closed.  Stacks come and go in one process as they do across reconnects,
// so whatever a stack holds must be gone once it is closed.
//
// Input: records of [flags:1][length:2, big endian][packet], the last one
// cut to what remains.  Flag bit 0: let the flows' handler tasks run after
// this packet (a short pause).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <thread>

#include "packetstack/lwip_stack.h"

namespace {

class AcceptTCP : public core::TCPConnHandler {
 public:
  base::Error Handle(const core::TCPConnPtr&, const base::AddrPort&) override { return {}; }
};

class AcceptUDP : public core::UDPConnHandler {
 public:
  base::Error Connect(const core::UDPConnPtr&, const base::AddrPort&) override { return {}; }
  base::Error ReceiveTo(const core::UDPConnPtr&, std::span<const uint8_t>, const base::AddrPort&) override {
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  core::RegisterTCPConnHandler(std::make_shared<AcceptTCP>());
  core::RegisterUDPConnHandler(std::make_shared<AcceptUDP>());
  core::RegisterOutputFn([](std::span<const uint8_t> pkt) { return base::IoResult{pkt.size(), {}}; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto stack = core::NewLWIPStack();
  if (!stack) std::abort();
  size_t i = 0;
  while (i + 3 <= size) {
    uint8_t flags = data[i];
    size_t len = static_cast<size_t>(data[i + 1]) << 8 | data[i + 2];
    i += 3;
    len = std::min(len, size - i);
    (void)(*stack)->Write(std::span<const uint8_t>(data + i, len));
    i += len;
    if (flags & 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  (*stack)->Close();
  return 0;
}
