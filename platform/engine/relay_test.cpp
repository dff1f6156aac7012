#include "platform/engine/relay.h"

#include <gtest/gtest.h>

#include <cstring>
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

// A stream whose data arrives in the scripted pieces: a read returns at
// most what is left of the current piece (scattered reads likewise).
class ScriptedConn : public RecordingConn {
 public:
  explicit ScriptedConn(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  base::IoResult Read(std::span<uint8_t> buf) override {
    std::span<uint8_t> one[1] = {buf};
    return readInto(one);
  }

 protected:
  base::IoResult readInto(std::span<const std::span<uint8_t>> bufs) {
    while (at_ < pieces_.size() && off_ == pieces_[at_].size()) {
      ++at_;
      off_ = 0;
    }
    if (at_ == pieces_.size()) return {0, base::ErrEOF()};
    size_t n = 0;
    for (auto b : bufs) {
      size_t k = std::min(b.size(), pieces_[at_].size() - off_);
      std::memcpy(b.data(), pieces_[at_].data() + off_, k);
      off_ += k;
      n += k;
    }
    return {n, {}};
  }

 private:
  std::vector<std::string> pieces_;
  size_t at_ = 0, off_ = 0;
};

class ScatteringConn : public ScriptedConn, public base::ScatterReader {
 public:
  using ScriptedConn::ScriptedConn;
  base::IoResult ReadScatter(std::span<const std::span<uint8_t>> bufs) override { return readInto(bufs); }
};

// One buffer per read while reads come back short; after a read that
// filled all it had, up to kReadBatchBuffers at once, until one comes back
// short again.  A connection that cannot scatter always gets one.
TEST(StreamBufferReader, ReadsSeveralBuffersOnlyWhileDataStreams) {
  std::vector<std::string> pieces = {std::string(100, 'a'), std::string(100000, 'b'), std::string(300, 'c')};
  std::string want;
  for (const auto& p : pieces) want += p;
  struct Case {
    bool scatter;
    std::vector<size_t> buffersPerRead;
  };
  const Case cases[] = {
      // 100 | 8192 | 8 x 8192 | the 26272 left of the second piece | 300
      {true, {1, 1, kReadBatchBuffers, 4, 1}},
      {false, std::vector<size_t>(1 + (100000 + kBufferSize - 1) / kBufferSize + 1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scatter ? "scattering" : "plain");
    std::shared_ptr<ScriptedConn> conn =
        c.scatter ? std::make_shared<ScatteringConn>(pieces) : std::make_shared<ScriptedConn>(pieces);
    StreamBufferReader in(*conn);
    std::string got;
    std::vector<size_t> perRead;
    for (;;) {
      MultiBuffer mb;
      auto r = in.Read(mb);
      if (r.err) {
        EXPECT_TRUE(base::errors::Is(r.err, base::ErrEOF())) << r.err.Text();
        EXPECT_TRUE(mb.empty());
        break;
      }
      EXPECT_EQ(MultiBufferLen(mb), r.n);
      perRead.push_back(mb.size());
      for (auto& b : mb) got.append(reinterpret_cast<const char*>(b->Data()), b->Len());
    }
    EXPECT_TRUE(got == want);
    EXPECT_EQ(perRead, c.buffersPerRead);
  }
}

}  // namespace
}  // namespace engine
