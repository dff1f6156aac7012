// Fuzzes the device's outside inputs: the UAPI set text (first byte 0) and
// datagrams from the network (any other first byte), on one device that has
// a peer, obfuscation values and a session with that peer.
#include <sodium.h>

#include <cstdint>
#include <cstring>

#include "platform/awg/awg_testing.h"
#include "platform/awg/device.h"

namespace {

struct Fixture {
  std::shared_ptr<awg::testing::MemNetwork> net = std::make_shared<awg::testing::MemNetwork>();
  std::shared_ptr<awg::Device> dev;
  Fixture() {
    if (sodium_init() < 0) abort();
    auto tun = std::make_shared<awg::testing::ChanTun>();
    auto bind = std::make_shared<awg::testing::MemBind>(net, *base::AddrPort::Parse("192.0.2.1:51820"));
    dev = awg::Device::Create(tun, bind, {});
    uint8_t priv[32], pub[32];
    randombytes_buf(priv, 32);
    randombytes_buf(pub, 32);
    char ph[65], qh[65];
    sodium_bin2hex(ph, sizeof ph, priv, 32);
    sodium_bin2hex(qh, sizeof qh, pub, 32);
    dev->IpcSet(std::string("private_key=") + ph + "\ns1=8\nh4=1000-2000\npublic_key=" + qh +
                "\nendpoint=192.0.2.2:1\nallowed_ip=10.0.0.0/8\n");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One device for the whole run, never torn down (it outlives the fuzzer's exit).
  static Fixture& f = *new Fixture;
  if (size == 0) return 0;
  if (data[0] == 0) {
    f.dev->IpcSet(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
  }
  std::vector<uint8_t> d(data + 1, data + size);
  f.dev->ReceiveDatagram(d, *base::AddrPort::Parse("192.0.2.2:1"));
  return 0;
}
