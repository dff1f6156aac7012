// Fuzzes the parsing of DNS answers and of incoming packets' headers.
#include <cstdint>

#include "platform/awg/netstack/dns.h"
#include "platform/awg/netstack/inbound.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (size >= 2) (void)awg::dns::ParseAnswer(in, uint16_t((data[0] << 8) | data[1]));
  awg::forkDropIPv4Fragment(in);
  static awg::AckWatches watches;
  static auto release = watches.Watch(*base::AddrPort::Parse("10.0.0.2:1"), *base::AddrPort::Parse("10.0.0.1:2"));
  watches.NoteIncoming(in);
  return 0;
}
