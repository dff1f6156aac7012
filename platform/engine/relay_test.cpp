#include "platform/engine/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/buffer.h"
#include "platform/engine/pipe.h"
#include "platform/base/sync.h"

namespace engine {
namespace {

// Records what the uplink copy hands it: each call's part sizes and the bytes.
class RecordingConn : public base::StreamConn {
 public:
  base::IoResult Read(std::span<uint8_t>) override { return {0, base::ErrEOF()}; }
  base::IoResult Write(std::span<const uint8_t> d) override {
    std::lock_guard lk(mu);
    pooledAtCall.push_back(PooledBuffers());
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
  std::vector<size_t> pooledAtCall;  // the pool's free buffers as each call came
  std::string bytes;
  bool writeClosed = false;
};

class GatheringConn : public RecordingConn, public base::GatherWriter {
 public:
  base::IoResult WriteGather(std::span<const std::span<const uint8_t>> parts) override {
    std::lock_guard lk(mu);
    pooledAtCall.push_back(PooledBuffers());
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

// The buffers of a read go back to the pool as their bytes are written,
// not once the whole read is: each write finds those of the writes before
// it in the pool (where the side refilling the pipe meanwhile takes them).
TEST(CopyUplink, ReturnsBuffersToThePoolAsTheyAreWritten) {
  for (bool gathering : {false, true}) {
    SCOPED_TRACE(gathering ? "gathering" : "plain");
    auto p = NewPipe(WithoutSizeLimit());
    MultiBuffer mb;
    for (int i = 0; i < 20; ++i) {
      BufferPtr b = NewBuffer();
      b->Extend(kBufferSize);
      mb.push_back(std::move(b));
    }
    ASSERT_FALSE(p.writer->WriteMultiBuffer(std::move(mb)));
    p.writer->Close();
    std::shared_ptr<RecordingConn> conn =
        gathering ? std::make_shared<GatheringConn>() : std::make_shared<RecordingConn>();
    ASSERT_FALSE(CopyUplink(base::Context::Background(), *p.reader, *conn));
    ASSERT_EQ(conn->calls.size(), gathering ? 3u : 20u);  // 8 + 8 + 4 buffers gathered
    size_t written = 0;
    for (size_t k = 0; k < conn->calls.size(); ++k) {
      EXPECT_EQ(conn->pooledAtCall[k] - conn->pooledAtCall[0], written) << "call " << k;
      written += conn->calls[k].size();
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

// Reading into a pipe with a limit, a batched read takes no more buffers
// than the pipe takes before it is over its limit, and one when it is full
// (that one's write then waits); a pipe without a limit bounds nothing.
TEST(StreamBufferReader, TakesNoMoreBuffersThanThePipeHasRoomFor) {
  struct Case {
    const char* name;
    PipeOptions opts;
    // Per step: buffers the read must take (it is then written to the
    // pipe), or 0: the pipe's reader takes everything queued.
    std::vector<size_t> steps;
  };
  const Case cases[] = {
      // 8 KiB queued, 16 KiB of room: two; then full: one; emptied: a batch.
      {"limit of three buffers", WithSizeLimit(3 * kBufferSize), {1, 2, 1, 0, 3, 0, 3}},
      // Room for part of a buffer counts as a buffer.
      {"limit of 2.5 buffers", WithSizeLimit(int32_t(2.5 * kBufferSize)), {1, 2, 0, 3}},
      {"limit above a batch", WithSizeLimit(int32_t(12 * kBufferSize)), {1, kReadBatchBuffers, 3, 1, 0, kReadBatchBuffers}},
      {"no limit", WithoutSizeLimit(), {1, kReadBatchBuffers, kReadBatchBuffers, kReadBatchBuffers}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScatteringConn conn({std::string(100 * kBufferSize, 'x')});
    auto p = NewPipe(c.opts);
    StreamBufferReader in(conn, p.writer.get());
    for (size_t step = 0; step < c.steps.size(); ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      if (c.steps[step] == 0) {
        MultiBuffer all;
        ASSERT_FALSE(p.reader->ReadMultiBuffer(all));
        continue;
      }
      MultiBuffer mb;
      auto r = in.Read(mb);
      ASSERT_FALSE(r.err);
      EXPECT_EQ(mb.size(), c.steps[step]);
      EXPECT_EQ(r.n, c.steps[step] * kBufferSize);
      ASSERT_FALSE(p.writer->WriteMultiBuffer(std::move(mb)));
    }
  }
}

// The server side of a flow, scripted by the test: chunks it hands in, then
// the end.  Counts the reads that had to wait for input (a read waits
// holding the caller's buffer).
class ScriptedServerConn : public base::StreamConn {
 public:
  void Push(std::string chunk) {
    std::lock_guard lk(mu_);
    chunks_.push_back(std::move(chunk));
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // Waits until the copy sits waiting for input (in a read or a wait).
  bool WaitUntilBlocked() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return blocked_ > 0; });
  }
  int ReadsThatWaited() {
    std::lock_guard lk(mu_);
    return readsThatWaited_;
  }

  base::IoResult Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    if (!ready()) {
      ++readsThatWaited_;
      waitLocked(lk);
    }
    if (closed_) return {0, base::ErrClosed()};
    if (chunks_.empty()) return {0, base::ErrEOF()};
    std::string& front = chunks_.front();
    const size_t n = std::min(buf.size(), front.size());
    std::memcpy(buf.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    return {n, {}};
  }
  base::IoResult Write(std::span<const uint8_t> data) override { return {data.size(), {}}; }
  base::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  base::Error CloseRead() override { return Close(); }
  base::Error CloseWrite() override { return {}; }
  base::NetAddr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  base::NetAddr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  base::Error SetReadDeadline(base::Deadline) override { return {}; }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }

 protected:
  void waitForInput() {
    std::unique_lock lk(mu_);
    if (!ready()) waitLocked(lk);
  }

 private:
  bool ready() const { return closed_ || ended_ || !chunks_.empty(); }
  void waitLocked(std::unique_lock<std::mutex>& lk) {
    ++blocked_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return ready(); });
    --blocked_;
  }

  std::mutex mu_;
  base::CondVar cv_;
  std::deque<std::string> chunks_;
  bool ended_ = false, closed_ = false;
  int blocked_ = 0;
  int readsThatWaited_ = 0;
};

// ... that can wait for input without a buffer.
class WaitingServerConn : public ScriptedServerConn, public base::ReadWaiter {
 public:
  void WaitReadable() override { waitForInput(); }
};

// ... that offers the wait but cannot tell (returns at once).
class GuessingServerConn : public ScriptedServerConn, public base::ReadWaiter {
 public:
  void WaitReadable() override {}
};

TEST(CopyDownlink, IdleFlowWaitsWithoutABufferAndKeepsEveryByteInOrder) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<ScriptedServerConn>()> make;
    bool holdsNoBuffer;  // while it waits for input
  };
  const Case cases[] = {
      {"waits for input", [] { return std::make_shared<WaitingServerConn>(); }, true},
      {"cannot tell", [] { return std::make_shared<GuessingServerConn>(); }, false},
      {"no wait offered", [] { return std::make_shared<ScriptedServerConn>(); }, false},
  };
  std::string big(3 * kBufferSize + 123, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  const std::vector<std::string> chunks = {"first", "x", big, "last bytes"};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = c.make();
    PipePair down = NewPipe(WithoutSizeLimit());
    { BufferPtr warm = NewBuffer(); }  // at least one buffer in the pool
    const size_t pooled = PooledBuffers();
    base::Error copyErr;
    std::thread copy([&] { copyErr = CopyDownlink(base::Context::Background(), *conn, *down.writer); });

    ASSERT_TRUE(conn->WaitUntilBlocked());
    if (c.holdsNoBuffer) {
      EXPECT_EQ(PooledBuffers(), pooled) << "the waiting copy took a buffer";
    } else {
      EXPECT_EQ(PooledBuffers() + 1, pooled);
    }
    for (const auto& ch : chunks) {
      conn->Push(ch);
      std::this_thread::yield();
    }
    conn->End();
    copy.join();
    EXPECT_FALSE(copyErr) << copyErr.Text();
    EXPECT_EQ(conn->ReadsThatWaited() == 0, c.holdsNoBuffer);

    down.writer->Close();
    std::string got;
    for (;;) {
      MultiBuffer mb;
      base::Error e = down.reader->ReadMultiBuffer(mb);
      for (auto& b : mb) got.append(reinterpret_cast<const char*>(b->Data()), b->Len());
      if (e) break;
    }
    std::string want;
    for (const auto& ch : chunks) want += ch;
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "bytes lost or out of order";
  }
}

}  // namespace
}  // namespace engine
