// Throughput of the Shadowsocks AEAD layer: sealing and opening a stream of
// full records, and sealing MTU-sized datagrams, for every cipher.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/transport/shadowsocks/cipher.h"
#include "platform/transport/shadowsocks/packet.h"
#include "platform/transport/shadowsocks/stream.h"

namespace shadowsocks {
namespace {

// The benchmark argument indexes this table: DenseRange(0, 3) includes both ends, so it runs 0, 1,
// 2 and 3, one per entry. A cipher added here is measured only once those ranges grow too.
const char* const kCiphers[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};

std::shared_ptr<const EncryptionKey> key(int i) { return *NewEncryptionKey(kCiphers[i], "bench secret"); }

void BM_StreamSeal(benchmark::State& state) {
  auto k = key(static_cast<int>(state.range(0)));
  auto sealer = std::move(*StreamSealer::New(k, *RandomSaltGenerator()));
  std::vector<uint8_t> plain(64 * 1024, 0x42), out;
  // Reserved ahead of the timed loop; clear() keeps the capacity, so passes reuse this memory.
  // Without the clear, Seal would keep appending to the last pass's output.
  out.reserve(SealedStreamSize(plain.size()) + 64);
  for (auto _ : state) {
    out.clear();
    if (sealer->Seal(plain, out)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
  state.SetLabel(kCiphers[state.range(0)]);
}
BENCHMARK(BM_StreamSeal)->DenseRange(0, 3);

void BM_StreamOpen(benchmark::State& state) {
  auto k = key(static_cast<int>(state.range(0)));
  // One long sealed stream, opened again and again from the start.
  auto sealer = std::move(*StreamSealer::New(k, *NewPrefixSaltGenerator(std::vector<uint8_t>(8, 7))));
  std::vector<uint8_t> plain(kMaxPayloadSize, 0x42), wire;
  for (int i = 0; i < 16; ++i) (void)sealer->Seal(plain, wire);
  size_t total = 16 * plain.size();
  for (auto _ : state) {
    // Each pass rereads the wire from offset 0, so it needs a fresh opener, whose set-up is
    // therefore part of the time.
    StreamOpener op(k);
    size_t off = 0, got = 0;
    // Counts opened plaintext, not wire bytes, which also carry the sealing overhead.
    while (got < total) {
      auto next = op.Next();
      if (!next) {
        state.SkipWithError("open failed");
        break;
      }
      // An empty result means that more wire bytes are needed; otherwise the plaintext is consumed
      // before Next is asked again.
      if (!next->empty()) {
        got += next->size();
        op.Consume(next->size());
        continue;
      }
      auto space = op.Space();
      // Near the end of the wire less may remain than fits: with 100 bytes left and space for
      // 4096, n is 100.
      size_t n = std::min(space.size(), wire.size() - off);
      std::memcpy(space.data(), wire.data() + off, n);
      op.Received(n);
      off += n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  state.SetLabel(kCiphers[state.range(0)]);
}
BENCHMARK(BM_StreamOpen)->DenseRange(0, 3);

void BM_PacketSeal(benchmark::State& state) {
  auto k = key(static_cast<int>(state.range(0)));
  PacketSealer sealer(k, nullptr);
  const size_t plainLen = 1400;
  // Seal gets no separate plaintext, only this buffer and a length, so it must hold the whole
  // sealed datagram.
  std::vector<uint8_t> buf(sealer.SealedSize(plainLen));
  for (auto _ : state) {
    auto n = sealer.Seal(buf, plainLen);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // Throughput counts 1400 plaintext bytes per datagram, without the overhead.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plainLen));
  state.SetLabel(kCiphers[state.range(0)]);
}
BENCHMARK(BM_PacketSeal)->DenseRange(0, 3);

}  // namespace
}  // namespace shadowsocks
