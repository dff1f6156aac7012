/*
 * Checks the pipe through its two ends: idleness and sealing, close and interrupt, merging of
 * small writes, the size limit, timeouts and handed-in errors. Where a call has to block, a second
 * thread makes it while the test thread watches the counters or a flag and then releases it. Such
 * a thread must be released before it is joined, or the test hangs.
 */
#include "platform/engine/pipe.h"
#include "platform/engine/engine_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace engine {
namespace {

using enginetest::bytesOf;

// Starts a reader that takes one batch and then parks on the empty pipe.
struct ParkedReader {
  // Joined in the destructor, so a read that is still parked has to be ended before this object
  // goes out of scope.
  std::thread th;
  std::atomic<int> reads{0};
  base::Error lastErr;
  ParkedReader(std::shared_ptr<Reader> r, int batches) {
    th = std::thread([this, r, batches] {
      for (int i = 0; i < batches; ++i) {
        MultiBuffer mb;
        lastErr = r->ReadMultiBuffer(mb);
        reads++;
        if (lastErr) return;
      }
    });
  }
  ~ParkedReader() {
    if (th.joinable()) th.join();
  }
};

// Polls for about two seconds (400 times 5 ms), then looks one last time. This lets a test wait
// for another thread's progress without a fixed sleep.
bool waitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 400; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// The batch holds a buffer but no bytes. Write returns success before it touches the queue, so not
// even the empty buffer is counted.
TEST(PipeTest, EmptyWriteChangesNothing) {
  auto [r, w] = NewPipe();
  MultiBuffer empty;
  empty.push_back(NewBuffer());
  EXPECT_FALSE(w->WriteMultiBuffer(std::move(empty)));
  EXPECT_EQ(w->BufferCount(), 0u);
  EXPECT_EQ(w->Len(), 0);
  EXPECT_EQ(w->ReadCount(), 0u);
}

// No read has been tried yet, so both try counters are 0 and the reader does not count as having
// come back.
TEST(PipeTest, FreshPipeIsNotIdleAndDoesNotSeal) {
  auto [r, w] = NewPipe();
  EXPECT_FALSE(w->ReaderIdle());
  EXPECT_EQ(w->ReadCount(), 0u);
  EXPECT_FALSE(r->SealIfIdle(0));
}

TEST(PipeTest, IdleReaderIsSealedAtItsCount) {
  auto pipe = NewPipe();
  auto r = pipe.reader;
  auto w = pipe.writer;  // captured below: a variable, not a binding
  ASSERT_FALSE(w->WriteMultiBuffer(bytesOf(10)));
  ParkedReader reader(r, 2);  // takes the 10 bytes, then waits
  // Idle needs the second read attempt: after the first one the counters are equal, and only the
  // return to the empty queue puts readTries_ ahead.
  ASSERT_TRUE(waitFor([&] { return w->ReaderIdle(); }));
  uint64_t n = w->ReadCount();
  EXPECT_EQ(n, 1u);
  EXPECT_FALSE(r->SealIfIdle(n - 1)) << "an older count must not seal";
  EXPECT_TRUE(r->SealIfIdle(n));
  EXPECT_TRUE(base::errors::Is(w->WriteMultiBuffer(bytesOf(5)), ErrClosedPipe()));
  // The refused write still notifies the reader, whose loop finds nothing and waits again. The
  // pause gives a read that wrongly returned time to show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(reader.reads.load(), 1) << "the sealed pipe must not wake its reader";
  // Ends the parked read; without it the join in ParkedReader's destructor would wait forever.
  w->Interrupt();
}

TEST(PipeTest, ClosedPipeDoesNotSeal) {
  auto [r, w] = NewPipe();
  ASSERT_FALSE(w->WriteMultiBuffer(bytesOf(3)));
  MultiBuffer mb;
  ASSERT_FALSE(r->ReadMultiBuffer(mb));
  w->Close();
  // The queue is drained and the count matches, but a pipe that is no longer open is refused
  // first.
  EXPECT_FALSE(r->SealIfIdle(r->ReadCountR()));
}

TEST(PipeTest, CloseDrainsThenEnds) {
  auto [r, w] = NewPipe();
  ASSERT_FALSE(w->WriteMultiBuffer(bytesOf(7)));
  // Asked for before the end, so this handle is created unfired and must fire later, on the read
  // that finds the closed queue empty.
  auto eof = w->ReadEOF();
  w->Close();
  EXPECT_TRUE(base::errors::Is(w->WriteMultiBuffer(bytesOf(1)), ErrClosedPipe()));
  MultiBuffer mb;
  ASSERT_FALSE(r->ReadMultiBuffer(mb));
  EXPECT_EQ(MultiBufferLen(mb), 7u);
  EXPECT_FALSE(eof->Fired());
  EXPECT_TRUE(base::errors::Is(r->ReadMultiBuffer(mb), base::ErrEOF()));
  EXPECT_TRUE(eof->Fired());
  EXPECT_TRUE(w->ReaderDone()->Fired());
  EXPECT_TRUE(w->ReadEOF()->Fired()) << "a late ask gets a fired handle";
  EXPECT_EQ(w->ReadEOF(), eof) << "every ask returns the same handle";
}

TEST(PipeTest, InterruptCases) {
  struct Case {
    const char* name;
    bool close;
    size_t queued;
    bool wantInterrupted, wantReadEOF, wantReaderDone;
  };
  // Only the closed and empty pipe keeps its state, which is why its later read gives the end of
  // the stream instead of the closed pipe error.
  const Case cases[] = {
      {"open, empty", false, 0, true, false, true},
      {"open, queued", false, 5, true, false, true},
      {"closed, empty", true, 0, false, true, true},
      {"closed, queued", true, 5, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [r, w] = NewPipe();
    if (c.queued) {
      ASSERT_FALSE(w->WriteMultiBuffer(bytesOf(c.queued)));
    }
    if (c.close) w->Close();
    w->Interrupt();
    EXPECT_EQ(w->Interrupted(), c.wantInterrupted);
    EXPECT_EQ(w->ReadEOF()->Fired(), c.wantReadEOF);
    EXPECT_EQ(w->ReaderDone()->Fired(), c.wantReaderDone);
    EXPECT_EQ(w->Len(), 0);
    MultiBuffer mb;
    base::Error e = r->ReadMultiBuffer(mb);
    EXPECT_TRUE(base::errors::Is(e, c.wantInterrupted ? ErrClosedPipe() : base::ErrEOF())) << e.Text();
  }
}

TEST(PipeTest, CompactionMergesOnlyWhenAllowedAndSwitchedOn) {
  struct Case {
    const char* name;
    bool allow, sw;
    size_t second;
    bool udp;
    size_t wantBuffers;
  };
  // Each row but the first breaks one condition for merging. In the size row, 100 bytes already
  // queued leave at most kBufferSize - 100 free, which is 50 too few for the second write.
  const Case cases[] = {
      {"merged", true, true, 100, false, 1},
      {"switch off", true, false, 100, false, 2},
      {"not allowed", false, true, 100, false, 2},
      {"too large for the room", true, true, kBufferSize - 50, false, 2},
      {"datagram", true, true, 100, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pipeCompactWrites.store(c.sw);
    auto [r, w] = NewPipe();
    if (c.allow) r->AllowCompactWrites();
    ASSERT_FALSE(w->WriteMultiBuffer(bytesOf(100)));
    MultiBuffer second = bytesOf(c.second);
    if (c.udp) second[0]->udp = Destination{Network::kUDP, "127.0.0.1", 53};
    ASSERT_FALSE(w->WriteMultiBuffer(std::move(second)));
    EXPECT_EQ(w->BufferCount(), c.wantBuffers);
    EXPECT_EQ(w->Len(), static_cast<int32_t>(100 + c.second));
  }
  // The switch is process-wide, so it is put back for the tests that follow.
  pipeCompactWrites.store(false);
}

TEST(PipeTest, FullPipeBlocksWriterUntilReadOrClose) {
  for (bool closeIt : {false, true}) {
    SCOPED_TRACE(closeIt ? "closed" : "read");
    auto [r, w] = NewPipe(WithSizeLimit(10));
    // The empty pipe accepts all 11 bytes because the limit is tested before adding. The next
    // write then finds 11 > 10 and waits.
    ASSERT_FALSE(w->WriteMultiBuffer(bytesOf(11)));  // past the limit in one write
    std::atomic<bool> done{false};
    base::Error werr;
    // The init-capture makes w a real variable in the lambda, since a structured binding cannot be
    // captured by reference in C++17. werr is read only after the join.
    std::thread writer([&, w = w] {
      werr = w->WriteMultiBuffer(bytesOf(1));
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done.load());
    MultiBuffer mb;
    if (closeIt) {
      // The wait is ended by Interrupt here, which drops the queue and makes the blocked write
      // fail.
      w->Interrupt();
    } else {
      ASSERT_FALSE(r->ReadMultiBuffer(mb));
    }
    writer.join();
    if (closeIt) {
      EXPECT_TRUE(base::errors::Is(werr, ErrClosedPipe()));
    } else {
      EXPECT_FALSE(werr);
    }
  }
}

TEST(PipeTest, DiscardOverflowDropsInsteadOfWaiting) {
  // With limit 0 the first write passes (0 > 0 is false); the second finds 5 > 0 and is dropped,
  // yet reports success.
  auto [r, w] = NewPipe(PipeOptions{0, true});
  ASSERT_FALSE(w->WriteMultiBuffer(bytesOf(5)));
  EXPECT_FALSE(w->WriteMultiBuffer(bytesOf(5)));
  EXPECT_EQ(w->Len(), 5);
}

TEST(PipeTest, ReadTimeoutAndReturnedError) {
  auto [r, w] = NewPipe();
  MultiBuffer mb;
  EXPECT_TRUE(base::errors::Is(r->ReadMultiBufferTimeout(mb, std::chrono::milliseconds(10)), ErrReadTimeout()));
  base::Error mine = base::NewError("mine");
  // Does not block, because the slot is empty. The read below empties it again, so the second call
  // does not block either.
  r->ReturnAnError(mine);
  EXPECT_EQ(r->ReadMultiBuffer(mb), mine);
  r->ReturnAnError(mine);
  EXPECT_EQ(r->Recover(), mine);
  EXPECT_FALSE(r->Recover());
}

}  // namespace
}  // namespace engine
