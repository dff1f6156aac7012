#include "platform/engine/outbound_vmess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/vmess_crypto.h"
#include "tests/support/scatter_expect.h"
#include "tests/support/scripted_conn.h"

namespace engine {
namespace {

// The server, played from a script (see ScriptedConn).
using ScriptedServer = testsupport::ScriptedConn;

// The server's side of one request's response: its header, then chunks.
class ResponseWriter {
 public:
  ResponseWriter(const vmess::Key16& reqKey, const vmess::Key16& reqIV, uint8_t v)
      : key_(vmess::Sha256First16(reqKey)),
        iv_(vmess::Sha256First16(reqIV)),
        v_(v),
        aead_(vmess::Cipher::kAES128GCM, key_, iv_) {}

  std::string Header() {
    const std::string plain = {static_cast<char>(v_), 0, 0, 0};
    std::string out;
    const uint8_t len[2] = {0, static_cast<uint8_t>(plain.size())};
    auto lk = vmess::KDF(key_, {"AEAD Resp Header Len Key"});
    auto li = vmess::KDF(iv_, {"AEAD Resp Header Len IV"});
    EXPECT_FALSE(vmess::AESGCMSeal(first16(lk), {li.data(), 12}, {}, len, out));
    auto hk = vmess::KDF(key_, {"AEAD Resp Header Key"});
    auto hi = vmess::KDF(iv_, {"AEAD Resp Header IV"});
    EXPECT_FALSE(vmess::AESGCMSeal(first16(hk), {hi.data(), 12}, {}, bytes(plain), out));
    return out;
  }

  // Chunks sealed in order (the nonces count them).
  std::string Chunks(const std::vector<std::string>& plains) {
    std::string out;
    for (const auto& p : plains) out += Chunk(p);
    return out;
  }

  std::string Chunk(const std::string& plain) {
    std::string out;
    const size_t n = plain.size() + 16;
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    EXPECT_FALSE(aead_.Seal(bytes(plain), out));
    return out;
  }

 private:
  static vmess::Key16 first16(const std::array<uint8_t, 32>& k) {
    vmess::Key16 out;
    std::memcpy(out.data(), k.data(), 16);
    return out;
  }
  static std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }

  vmess::Key16 key_, iv_;
  uint8_t v_;
  vmess::ChunkAEAD aead_;
};

constexpr uint8_t kV = 7;
const vmess::Key16 kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const vmess::Key16 kIV = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

base::StreamConnPtr vmessOver(std::shared_ptr<ScriptedServer> srv) {
  return NewVmessConn(srv, vmess::Cipher::kAES128GCM, kKey, kIV, kV, "");
}

// One scattered read hands on the plaintext of every chunk already received
// whole, into buffers of any size, reading the server only while it has
// nothing (so never waiting once it has bytes); a chunk's rest, the end and
// a broken stream come with later calls, and a broken stream stays broken.
TEST(VmessConn, ScatteredReadTakesEveryChunkAtHand) {
  using Call = testsupport::ScatterCall;
  struct Case {
    const char* name;
    // The segments the server sends, from its header and chunk writer.
    std::function<std::vector<std::string>(ResponseWriter&)> segments;
    bool ends;  // the server ends after them
    std::vector<Call> calls;
  };
  const std::string big(5000, 'b');
  const Case cases[] = {
      {"header and three chunks in one segment",
       [&](ResponseWriter& w) {
         std::string h = w.Header();
         return std::vector<std::string>{h + w.Chunks({"alpha", big, "gamma"})};
       },
       false,
       {{"alpha" + big + "gamma", nullptr, 1}}},
      {"a chunk split across segments",
       [&](ResponseWriter& w) {
         std::string h = w.Header(), one = w.Chunk("one"), b = w.Chunk(big), three = w.Chunk("three");
         return std::vector<std::string>{h, one + b.substr(0, 1000), b.substr(1000) + three};
       },
       false,
       {{"one", nullptr, 2}, {big + "three", nullptr, 1}}},
      {"chunks, then the last (empty) chunk",
       [&](ResponseWriter& w) {
         std::string h = w.Header();
         return std::vector<std::string>{h + w.Chunks({"data", ""})};
       },
       false,
       {{"data", nullptr, 1}, {"", "EOF", 0}, {"", "EOF", 0}}},
      {"a chunk that fails authentication",
       [&](ResponseWriter& w) {
         std::string h = w.Header(), good = w.Chunk("good"), bad = w.Chunk("forged");
         bad[4] ^= 1;
         return std::vector<std::string>{h + good + bad + w.Chunk("after")};
       },
       false,
       {{"good", nullptr, 1}, {"", "authentication", 0}, {"", "authentication", 0}}},
      {"a chunk size below the tag",
       [&](ResponseWriter& w) {
         std::string h = w.Header();
         return std::vector<std::string>{h + w.Chunk("fine") + std::string("\x00\x0f", 2)};
       },
       false,
       {{"fine", nullptr, 1}, {"", "bad chunk size", 0}}},
      {"the server ends inside a chunk",
       [&](ResponseWriter& w) {
         std::string h = w.Header(), whole = w.Chunk("whole");
         return std::vector<std::string>{h + whole + w.Chunk("cut").substr(0, 9)};
       },
       true,
       {{"whole", nullptr, 1}, {"", "unexpected", 1}, {"", "unexpected", 0}}},
      {"the server ends between chunks",
       [&](ResponseWriter& w) {
         std::string h = w.Header();
         return std::vector<std::string>{h + w.Chunk("all")};
       },
       true,
       {{"all", nullptr, 1}, {"", "EOF", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = std::make_shared<ScriptedServer>();
    ResponseWriter w(kKey, kIV, kV);
    for (auto& seg : c.segments(w)) srv->Push(seg);
    if (c.ends) srv->End();
    auto conn = vmessOver(srv);
    auto* scatter = dynamic_cast<base::ScatterReader*>(conn.get());
    ASSERT_NE(scatter, nullptr);
    for (const Call& call : c.calls) {
      testsupport::ExpectScatteredRead(*scatter, *srv, {3, 1000, 64 * 1024}, call);
    }
    conn->Close();
  }
}

// An idle stream waits for the server holding no read buffer; a chunk at
// hand ends the wait at once, and a read then hands it on.
TEST(VmessConn, IdleWaitHoldsNoBuffer) {
  auto srv = std::make_shared<ScriptedServer>();
  ResponseWriter w(kKey, kIV, kV);
  std::string h = w.Header();
  srv->Push(h + w.Chunks({"first", "second"}));
  auto conn = vmessOver(srv);
  auto* waiter = dynamic_cast<base::ReadWaiter*>(conn.get());
  ASSERT_NE(waiter, nullptr);

  uint8_t small[5];
  auto r = conn->Read(small);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small), r.n), "first");
  waiter->WaitReadable();  // "second" is at hand: returns without waiting on the server
  EXPECT_EQ(srv->Waiting(), 0);
  uint8_t buf[64];
  r = conn->Read(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "second");
  EXPECT_GT(VmessReadBufferBytes(*conn), 0u);

  std::atomic<bool> woke{false};
  std::thread t([&] {
    waiter->WaitReadable();
    woke = true;
  });
  for (int i = 0; i < 2000 && srv->Waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(srv->Waiting(), 1);
  EXPECT_EQ(VmessReadBufferBytes(*conn), 0u);
  EXPECT_FALSE(woke.load());
  srv->Push(w.Chunk("wake"));
  t.join();
  r = conn->Read(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "wake");
  conn->Close();
}

}  // namespace
}  // namespace engine
