// What the post-quantum key share costs a TLS client: ML-KEM-768's three
// operations, and the client's side of one handshake's key exchange with
// the X25519MLKEM768 share (key generation, then the secret from the
// server's share) beside the same with X25519 alone (OpenSSL).
//
// The handshake as a whole has its target in the TLS client's benchmark
// (within 1.5x of OpenSSL's client); these figures say how much of a
// handshake the hybrid share takes.  Times are CPU time of the thread.
#include <openssl/evp.h>

#include <time.h>

#include <cstdio>
#include <functional>

#include "platform/mlkem/hybrid.h"
#include "platform/mlkem/mlkem768.h"

namespace {

// This thread's CPU time in microseconds: on a shared machine the wall
// clock also counts the time other programs had the core.
double threadCPUMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// CPU microseconds per call of `fn`, over at least 0.3 s of CPU time.
double perCallMicros(const std::function<void()>& fn) {
  for (int i = 0; i < 20; i++) fn();
  size_t n = 0;
  double start = threadCPUMicros();
  while (threadCPUMicros() - start < 300000) {
    for (int i = 0; i < 50; i++) fn();
    n += 50;
  }
  return (threadCPUMicros() - start) / static_cast<double>(n);
}

void x25519Exchange(EVP_PKEY* peer) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(k, nullptr);
  unsigned char out[32];
  size_t len = sizeof out;
  EVP_PKEY_derive_init(c);
  EVP_PKEY_derive_set_peer(c, peer);
  EVP_PKEY_derive(c, out, &len);
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(k);
}

}  // namespace

int main() {
  mlkem::KeyPair kp = mlkem::GenerateKey();
  auto enc = mlkem::Encapsulate(kp.ek);
  double keygen = perCallMicros([] { (void)mlkem::GenerateKey(); });
  double encaps = perCallMicros([&] { (void)mlkem::Encapsulate(kp.ek); });
  double decaps = perCallMicros([&] { (void)mlkem::Decapsulate(kp.dk.bytes, enc->ciphertext); });
  std::printf("ML-KEM-768 KeyGen      %8.1f us  (%7.0f /s)\n", keygen, 1e6 / keygen);
  std::printf("ML-KEM-768 Encaps      %8.1f us  (%7.0f /s)\n", encaps, 1e6 / encaps);
  std::printf("ML-KEM-768 Decaps      %8.1f us  (%7.0f /s)\n", decaps, 1e6 / decaps);

  auto server = mlkem::HybridServerRespond(mlkem::HybridClientKey::Generate().Share());
  double hybrid = perCallMicros([&] {
    auto k = mlkem::HybridClientKey::Generate();
    (void)k.Share();
    (void)k.Finish(server->share);
  });
  EVP_PKEY* peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  double classic = perCallMicros([&] { x25519Exchange(peer); });
  EVP_PKEY_free(peer);
  std::printf("client key exchange, X25519MLKEM768   %8.1f us\n", hybrid);
  std::printf("client key exchange, X25519 (OpenSSL) %8.1f us\n", classic);
  std::printf("hybrid / X25519: %.1fx (no target of its own; the handshake target is in the TLS client's benchmark)\n",
              hybrid / classic);
  return 0;
}
