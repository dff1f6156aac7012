#include "platform/engine/relay.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/engine/pipe.h"

namespace engine {
namespace {

// Records what the uplink copy hands it: each call's part sizes and the bytes.
class RecordingConn : public base::StreamConn {
 public:
  base::IoResult Read(std::span<uint8_t>) override { return {0, base::ErrEOF()}; }
  base::IoResult Write(std::span<const uint8_t> d) override {
    std::lock_guard lk(mu);
    calls.push_back({d.size()});
    bytes.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {d.size(), {}};
  }
  base::Error Close() override { return {}; }
  base::Error CloseRead() override { return {}; }
  base::Error CloseWrite() override {
    writeClosed = true;
    return {};
  }
  base::NetAddr LocalAddr() const override { return {}; }
  base::NetAddr RemoteAddr() const override { return {}; }
  base::Error SetReadDeadline(base::Deadline) override { return {}; }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }

  std::mutex mu;
  std::vector<std::vector<size_t>> calls;
  std::string bytes;
  bool writeClosed = false;
};

class GatheringConn : public RecordingConn, public base::GatherWriter {
 public:
  base::IoResult WriteGather(std::span<const std::span<const uint8_t>> parts) override {
    std::lock_guard lk(mu);
    std::vector<size_t> sizes;
    size_t n = 0;
    for (auto p : parts) {
      sizes.push_back(p.size());
      bytes.append(reinterpret_cast<const char*>(p.data()), p.size());
      n += p.size();
    }
    calls.push_back(sizes);
    return {n, {}};
  }
};

// What the pipe holds reaches the connection in order: one write per buffer
// for a plain connection; for a gathering one, calls of several buffers at
// most kUplinkBatchBytes each (empty buffers left out), then the half-close.
TEST(CopyUplink, GathersQueuedBuffersIntoBoundedBatches) {
  for (bool gathering : {false, true}) {
    SCOPED_TRACE(gathering ? "gathering" : "plain");
    auto p = NewPipe(WithoutSizeLimit());
    std::string want;
    MultiBuffer mb;
    for (int i = 0; i < 20; ++i) {
      size_t n = i == 5 ? 0 : i == 9 ? 100 : kBufferSize;
      BufferPtr b = NewBuffer();
      for (size_t j = 0; j < n; ++j) b->Tail()[j] = uint8_t('a' + (i + j) % 26);
      b->Extend(n);
      want.append(reinterpret_cast<const char*>(b->Data()), n);
      mb.push_back(std::move(b));
    }
    ASSERT_FALSE(p.writer->WriteMultiBuffer(std::move(mb)));
    p.writer->Close();
    std::shared_ptr<RecordingConn> conn =
        gathering ? std::make_shared<GatheringConn>() : std::make_shared<RecordingConn>();
    ASSERT_FALSE(CopyUplink(base::Context::Background(), *p.reader, *conn));
    EXPECT_TRUE(conn->bytes == want);
    EXPECT_TRUE(conn->writeClosed);
    size_t buffers = 0;
    for (const auto& c : conn->calls) {
      size_t total = 0;
      for (size_t n : c) {
        EXPECT_GT(n, 0u);
        total += n;
      }
      EXPECT_LE(total, kUplinkBatchBytes);  // buffers are smaller than a batch
      buffers += c.size();
    }
    EXPECT_EQ(buffers, 19u);
    if (gathering) {
      EXPECT_EQ(conn->calls.size(), 3u);  // 8 + 8 + 3 buffers
    } else {
      EXPECT_EQ(conn->calls.size(), 19u);
    }
  }
}

}  // namespace
}  // namespace engine
