// TCP flows: delivery while dialling, read and write, half-closes, resets,
// release codes, back-pressure from the receive window, and the ownership
// guards.
#include <gtest/gtest.h>

#include <thread>

#include "packetstack/glue.h"
#include "packetstack/teststack.h"
#include "platform/base/deferred.h"

namespace core {
namespace {

using namespace teststack;

// Receives and acknowledges until `want` bytes arrived (or 5 s passed).
void pumpUntil(AppFlow& f, size_t want) {
  for (int i = 0; i < 5000 && f.received.size() < want; ++i) {
    f.recv();
    f.sendAck();
    if (f.received.size() < want) std::this_thread::sleep_for(1ms);
  }
}

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i % 251);
  return b;
}

TEST_F(StackTest, BytesSentWhileDiallingArriveOnceHandleReturns) {
  tcp->gate = base::Signal::Make();
  AppFlow f = flow("10.0.0.2:5001", "192.0.2.1:443");
  ASSERT_TRUE(f.connect());
  TCPConnPtr c = tcp->conn(0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(tcp->targets[0], AP("192.0.2.1:443"));
  f.sendData(text("hello "));  // refused while Handle dials
  tcp->gate->Fire();
  // Delivered without the app sending anything again.
  ReadOut r = readFor(c, 64);
  EXPECT_TRUE(r.r.err.ok()) << r.r.err.Text();
  EXPECT_EQ(r.data, text("hello "));
  f.sendData(text("world"));
  EXPECT_EQ(readFor(c, 64).data, text("world"));
}

TEST_F(StackTest, ReadAndWriteCarryBytesBothWays) {
  AppFlow f = flow("10.0.0.2:5002", "192.0.2.1:80");
  TCPConnPtr c = accept(f);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->LocalAddr().String(), "10.0.0.2:5002");
  EXPECT_EQ(c->RemoteAddr().String(), "192.0.2.1:80");
  f.sendData(text("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(readAll(c, 18), text("GET / HTTP/1.1\r\n\r\n"));
  base::IoResult w = c->Write(text("HTTP/1.1 204 No Content\r\n\r\n"));
  EXPECT_TRUE(w.err.ok());
  EXPECT_EQ(w.n, 27u);
  f.recv();
  EXPECT_EQ(f.received, text("HTTP/1.1 204 No Content\r\n\r\n"));
}

TEST_F(StackTest, LargeWriteWaitsForAcknowledgementsAndReturnsTheFullCount) {
  AppFlow f = flow("10.0.0.2:5003", "192.0.2.1:80");
  TCPConnPtr c = accept(f);
  ASSERT_NE(c, nullptr);
  const Bytes big = pattern(200000);
  auto fut = std::async(std::launch::async, [&] { return c->Write(big); });
  pumpUntil(f, big.size());
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  base::IoResult r = fut.get();
  EXPECT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(r.n, big.size());
  EXPECT_EQ(f.received, big);
}

// Write returns once the stack has taken every byte: what the send buffer
// cannot take waits in the writer's buffer, and the app's acknowledgements
// hand it over; the bytes leave in order.
TEST_F(StackTest, WriteReturnsOnceTheStackTookEveryByteAndTheyLeaveInOrder) {
  AppFlow f = flow("10.0.0.2:5020", "192.0.2.1:80");
  TCPConnPtr c = accept(f);
  ASSERT_NE(c, nullptr);
  // What fits the send buffer is taken at once.
  const Bytes first = pattern(TCP_SND_BUF);
  EXPECT_EQ(c->Write(first).n, first.size());
  // Nothing is acknowledged yet: a write beyond it waits.
  const Bytes more = pattern(20000);
  auto next = std::async(std::launch::async, [&] { return c->Write(more); });
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
  Bytes want = first;
  want.insert(want.end(), more.begin(), more.end());
  pumpUntil(f, want.size());
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  base::IoResult w = next.get();
  EXPECT_TRUE(w.err.ok()) << w.err.Text();
  EXPECT_EQ(w.n, more.size());
  EXPECT_EQ(f.received.size(), want.size());
  EXPECT_TRUE(f.received == want) << "the bytes arrived out of order";
}

// While part of the send buffer is unacknowledged, a waiting writer's bytes
// go to the stack only once half the buffer is free or all that is left
// fits, so that a window leaves in a few large flights rather than in the
// small pieces single acknowledgements free.
TEST_F(StackTest, AWaitingWritersBytesGoToTheStackOnceHalfTheBufferIsFreeOrTheRestFits) {
  struct Case {
    const char* name;
    size_t more;  // written while the send buffer is full
    // {bytes the app has acknowledged, bytes of `more` the stack holds then}
    std::vector<std::pair<size_t, size_t>> steps;
  } cases[] = {
      // Segments of 1,460 bytes; an acknowledgement frees whole segments.
      {"more than half the buffer",
       20000,
       {{1460, 0}, {8760, 0}, {16060, 0}, {17520, 17520}, {18980, 17520}, {20440, 20000}}},
      {"less than half: waits until all of it fits", 5000, {{1460, 0}, {4380, 0}, {5840, 5000}}},
  };
  uint16_t port = 5030;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AppFlow f = flow(("10.0.0.2:" + std::to_string(port++)).c_str(), "192.0.2.1:80");
    TCPConnPtr c = accept(f);
    ASSERT_NE(c, nullptr);
    const uint32_t start = f.rcvNxt;
    const Bytes first = pattern(TCP_SND_BUF);
    ASSERT_EQ(c->Write(first).n, first.size());
    auto held = [&] {
      std::lock_guard lk(stackMutex);
      struct tcp_pcb* p = impl(c)->pcbForCallback();
      return p == nullptr ? 0 : size_t(p->snd_lbb - start) - first.size();
    };
    const Bytes more = pattern(tc.more);
    auto next = std::async(std::launch::async, [&] { return c->Write(more); });
    ASSERT_EQ(next.wait_for(50ms), std::future_status::timeout);
    ASSERT_EQ(held(), 0u);
    for (const auto& [acked, want] : tc.steps) {
      SCOPED_TRACE(acked);
      // Acknowledge up to `acked`, as far as the stack has sent.
      for (int i = 0; i < 5000 && f.rcvNxt - start < acked; ++i) {
        f.recv();
        send(tcpPacket(f.app(), f.dst(), ACK, f.seq, start + uint32_t(std::min<size_t>(f.rcvNxt - start, acked))));
        if (f.rcvNxt - start < acked) std::this_thread::sleep_for(1ms);
      }
      send(tcpPacket(f.app(), f.dst(), ACK, f.seq, start + uint32_t(acked)));
      EXPECT_EQ(held(), want);
    }
    ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(next.get().n, more.size());
    Bytes want = first;
    want.insert(want.end(), more.begin(), more.end());
    pumpUntil(f, want.size());
    EXPECT_TRUE(f.received == want) << "the bytes arrived out of order";
  }
}

// A writer whose last bytes an acknowledgement handed to the stack returns
// at once: it does not wait for the stack's lock, which the thread that
// read the acknowledgement still holds while it sends them.
TEST_F(StackTest, AWriterReturnsWhileTheAcknowledgementThatTookItsLastBytesStillHoldsTheStack) {
  AppFlow f = flow("10.0.0.2:5040", "192.0.2.1:80");
  TCPConnPtr c = accept(f);
  ASSERT_NE(c, nullptr);
  const uint32_t start = f.rcvNxt;
  const Bytes first = pattern(TCP_SND_BUF);
  ASSERT_EQ(c->Write(first).n, first.size());
  const Bytes more = pattern(5000);
  auto next = std::async(std::launch::async, [&] { return c->Write(more); });
  ASSERT_EQ(next.wait_for(50ms), std::future_status::timeout);
  // The app receives the first 5,840 bytes and acknowledges 4,380 of them:
  // too little room for the 5,000 that wait.
  for (int i = 0; i < 5000 && f.rcvNxt - start < 5840; ++i) {
    f.recv();
    send(tcpPacket(f.app(), f.dst(), ACK, f.seq, start + uint32_t(std::min<size_t>(f.rcvNxt - start, 4380))));
    if (f.rcvNxt - start < 5840) std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(f.rcvNxt - start, 5840u);
  ASSERT_EQ(next.wait_for(50ms), std::future_status::timeout);

  // The segments the acknowledgement lets out are emitted under the
  // stack's lock: there, wait (bounded) for the writer to return.
  static std::atomic<int> returnedUnderTheLock{-1};
  static std::future<base::IoResult>* pending = nullptr;
  returnedUnderTheLock = -1;
  pending = &next;
  RegisterOutputFn([](std::span<const uint8_t> pkt) {
    if (returnedUnderTheLock.load() < 0) {
      returnedUnderTheLock = pending->wait_for(2s) == std::future_status::ready ? 1 : 0;
    }
    return base::IoResult{pkt.size(), {}};
  });
  send(tcpPacket(f.app(), f.dst(), ACK, f.seq, start + 5840));
  cap.reset();
  cap = std::make_unique<Capture>();
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(next.get().n, more.size());
  EXPECT_EQ(returnedUnderTheLock.load(), 1);
}

// The FIN (and the close) follow every byte the stack took; an abort drops
// them.
TEST_F(StackTest, TheFinFollowsEveryTakenByteAndAnAbortDropsThem) {
  struct Case {
    const char* name;
    std::function<void(AppFlow&, const TCPConnPtr&)> end;
    bool delivered;  // every byte, then one FIN
  } cases[] = {
      {"close write", [](AppFlow&, const TCPConnPtr& c) { EXPECT_TRUE(c->CloseWrite().ok()); }, true},
      {"close after the app's FIN",
       [](AppFlow& f, const TCPConnPtr& c) {
         f.sendFin();
         EXPECT_TRUE(base::errors::Is(readFor(c, 8).r.err, base::ErrEOF()));
         EXPECT_TRUE(c->Close().ok());
       },
       true},
      {"abort", [](AppFlow&, const TCPConnPtr& c) { c->Abort(); }, false},
  };
  uint16_t port = 5030;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AppFlow f = flow(fmt::format("10.0.0.2:{}", port++).c_str(), "192.0.2.1:80");
    TCPConnPtr c = accept(f);
    ASSERT_NE(c, nullptr);
    const Bytes big = pattern(TCP_SND_BUF);
    ASSERT_EQ(c->Write(big).n, big.size());
    tc.end(f, c);
    int fins = 0;
    for (int i = 0; i < 5000 && !f.gotRst && !(f.gotFin && f.received.size() >= big.size()); ++i) {
      for (auto& p : f.recv()) {
        fins += p.has(FIN) ? 1 : 0;
        // No FIN before the last byte.
        if (p.has(FIN)) {
          EXPECT_EQ(f.received.size(), big.size());
        }
      }
      f.sendAck();
      std::this_thread::sleep_for(1ms);
    }
    if (tc.delivered) {
      EXPECT_FALSE(f.gotRst);
      EXPECT_TRUE(f.received == big) << f.received.size() << " of " << big.size() << " bytes";
      EXPECT_EQ(fins, 1);
    } else {
      EXPECT_TRUE(f.gotRst);
      EXPECT_LT(f.received.size(), big.size());
      EXPECT_EQ(fins, 0);
    }
  }
}

// Request and answer, one byte at a time, each request sent around the
// moment the reader's look for data ends: every byte wakes the reader,
// whether it arrives while the reader looks, sleeps, or is between the two.
TEST_F(StackTest, EveryArrivalWakesAWaitingReader) {
  AppFlow f = flow("10.0.0.2:5040", "192.0.2.1:80");
  TCPConnPtr c = accept(f);
  ASSERT_NE(c, nullptr);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    uint8_t b[1];
    while (!stop.load()) {
      base::IoResult r = c->Read(b);
      if (r.err || r.n == 0 || c->Write(std::span<const uint8_t>(b, 1)).err) return;
    }
  });
  constexpr int kRounds = 1500;
  int done = 0;
  for (; done < kRounds; ++done) {
    f.sendData(Bytes{uint8_t(done)});
    bool answered = false;
    for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
      f.recv();
      if (f.received.size() > size_t(done)) {
        answered = true;
        break;
      }
    }
    if (!answered) break;
    f.sendAck();
    // 30 to 70 µs, busy: the next byte arrives around the moment the
    // reader's look for it ends and the reader goes to sleep.
    const auto next = std::chrono::steady_clock::now() + std::chrono::microseconds(30 + (done * 7) % 41);
    while (std::chrono::steady_clock::now() < next) {
    }
  }
  EXPECT_EQ(done, kRounds) << "a byte did not wake the reader";
  stop = true;
  c->Abort();
  echo.join();
}

// A writer waiting for send space returns exactly the count the stack took
// and the error when the flow ends under it: what it reports as written is
// never dropped afterwards for want of room.
TEST_F(StackTest, WaitingWriterReturnsTheCountTakenWhenTheFlowEnds) {
  struct Case {
    const char* name;
    std::function<void(AppFlow&, const TCPConnPtr&)> end;
    bool reset;  // the app's reset, known to the flow
  } cases[] = {
      {"abort", [](AppFlow&, const TCPConnPtr& c) { c->Abort(); }, false},
      {"close", [](AppFlow&, const TCPConnPtr& c) { c->Close(); }, false},
      {"app reset", [](AppFlow& f, const TCPConnPtr&) { f.sendRst(); }, true},
  };
  uint16_t port = 5200;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AppFlow f = flow(fmt::format("10.0.0.2:{}", port++).c_str(), "192.0.2.1:80");
    TCPConnPtr c = accept(f);
    ASSERT_NE(c, nullptr);
    const uint64_t mid = guards.writeMid.load();
    Bytes big(200000, 'z');
    auto fut = std::async(std::launch::async, [&] { return c->Write(big); });
    // The writer fills the send buffer and waits; the app acknowledges what
    // arrives until half the buffer is free, which the stack refills from
    // the writer's bytes.
    size_t acked = 0;
    for (int i = 0; i < 5000 && acked < TCP_SND_BUF / 2; ++i) {
      f.recv();
      f.sendAck();
      acked = f.received.size();
      if (acked < TCP_SND_BUF / 2) std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(acked, TCP_SND_BUF / 2);
    EXPECT_EQ(fut.wait_for(20ms), std::future_status::timeout);
    tc.end(f, c);
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    base::IoResult r = fut.get();
    EXPECT_EQ(r.n, TCP_SND_BUF + acked);
    EXPECT_TRUE(base::errors::Is(r.err, base::ErrClosed())) << r.err.Text();
    EXPECT_EQ(guards.writeMid.load(), mid + 1);
    if (tc.reset) {
      EXPECT_TRUE(base::errors::Is(readFor(c, 8).r.err, ErrAppReset()));
    }
  }
}

TEST_F(StackTest, ReadsAfterCloseFailWithErrClosed) {
  AppFlow f = flow("10.0.0.2:5210", "192.0.2.1:80");
  TCPConnPtr c = accept(f);
  ASSERT_NE(c, nullptr);
  auto fut = std::async(std::launch::async, [&] {
    Bytes buf(16);
    return c->Read(buf);
  });
  std::this_thread::sleep_for(20ms);
  c->Close();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(fut.get().err);  // the waiting read is woken
  ReadOut r = readFor(c, 16);
  EXPECT_TRUE(base::errors::Is(r.r.err, base::ErrClosed())) << r.r.err.Text();
}

TEST_F(StackTest, AppFinEndsReadsAfterQueuedDataWhileWritesGoOn) {
  AppFlow f = flow("10.0.0.2:5004", "192.0.2.1:80");
  TCPConnPtr c = accept(f);
  ASSERT_NE(c, nullptr);
  f.sendData(text("last words"));
  f.sendFin();
  EXPECT_EQ(readAll(c, 10), text("last words"));
  ReadOut r = readFor(c, 16);
  EXPECT_TRUE(base::errors::Is(r.r.err, base::ErrEOF())) << r.r.err.Text();
  EXPECT_TRUE(c->Write(text("still")).err.ok());
  f.recv();
  EXPECT_EQ(f.received, text("still"));
}

TEST_F(StackTest, CloseWriteSendsFinAndRefusesWritesWhileReadsGoOn) {
  AppFlow f = flow("10.0.0.2:5005", "192.0.2.1:80");
  TCPConnPtr c = accept(f);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->CloseWrite().ok());
  f.recv();
  EXPECT_TRUE(f.gotFin);
  base::IoResult w = c->Write(text("no"));
  EXPECT_EQ(w.n, 0u);
  EXPECT_TRUE(base::errors::Is(w.err, base::ErrClosed()));
  f.sendAck();
  f.sendData(text("more"));
  EXPECT_EQ(readAll(c, 4), text("more"));
}

TEST_F(StackTest, CloseTwiceSendsOneFinAndAnswersTheSame) {
  AppFlow f = flow("10.0.0.2:5006", "192.0.2.1:80");
  TCPConnPtr c = accept(f);
  ASSERT_NE(c, nullptr);
  base::Error a = c->Close();
  base::Error b = c->Close();
  EXPECT_EQ(a, b);
  int fins = 0;
  for (auto& p : f.recv()) fins += p.has(FIN) ? 1 : 0;
  EXPECT_EQ(fins, 1);
}

TEST_F(StackTest, AppResetEndsTheFlowWithAResetAndRunsTheHookOnce) {
  AppFlow f = flow("10.0.0.2:5007", "192.0.2.1:80");
  TCPConnPtr c = accept(f);
  ASSERT_NE(c, nullptr);
  std::atomic<int> runs{0};
  auto fired = base::Signal::Make();
  base::Error seen;
  auto cancel = c->OnReset([&](const base::Error& e) {
    seen = e;
    runs++;
    fired->Fire();
  });
  f.sendRst();
  ASSERT_TRUE(fired->WaitFor(5s));
  EXPECT_TRUE(base::errors::Is(seen, ErrAppReset())) << seen.Text();
  EXPECT_EQ(seen.Text(), "connection reseted: the app's tcp flow was reset: connection reset by peer");
  ReadOut r = readFor(c, 8);
  EXPECT_TRUE(base::errors::Is(r.r.err, ErrAppReset()));
  EXPECT_FALSE(cancel());  // already ran
  // Known reset: a new hook runs at once.
  auto again = base::Signal::Make();
  auto cancel2 = c->OnReset([&](const base::Error&) { again->Fire(); });
  EXPECT_TRUE(again->WaitFor(5s));
  EXPECT_FALSE(cancel2());
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(StackTest, CancelledHookNeverRuns) {
  AppFlow f = flow("10.0.0.2:5008", "192.0.2.1:80");
  TCPConnPtr c = accept(f);
  ASSERT_NE(c, nullptr);
  std::atomic<int> runs{0};
  auto cancel = c->OnReset([&](const base::Error&) { runs++; });
  EXPECT_TRUE(cancel());
  f.sendRst();
  readFor(c, 8);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 0);
}

// Work on a flow's behalf (its dial) hears of the flow's end, however it
// ends, also while Handle has not returned; an app that closes its side
// before then has given up, and ends it too.
// An app that sends its request and half-closes at once, while its dial is
// under way, is not an app that gave up: a dial done within the grace goes
// on, the request and then the end of the app's stream arrive, and the
// answer reaches the app.
TEST_F(StackTest, AnAppsFINAfterItsRequestIsAHalfCloseWhenTheDialIsDoneInTime) {
  tcp->gate = base::Signal::Make();
  AppFlow f = flow("10.0.0.2:5390", "192.0.2.1:80");
  ASSERT_TRUE(f.connect());
  TCPConnPtr c = tcp->conn(0);
  ASSERT_NE(c, nullptr);
  std::atomic<int> ended{0};
  auto cancel = c->OnEnd([&] { ended++; });
  f.sendData(text("request"));
  f.sendFin();  // dropped by the stack while the request waits
  std::this_thread::sleep_for(300ms);
  tcp->gate->Fire();
  EXPECT_EQ(readFor(c, 64).data, text("request"));
  f.seq -= 1;   // the app sends the same FIN again,
  f.sendFin();  // and the stack takes it now
  ReadOut eof = readFor(c, 64);
  EXPECT_TRUE(base::errors::Is(eof.r.err, base::ErrEOF())) << eof.r.err.Text();
  EXPECT_TRUE(c->Write(text("answer")).err.ok());
  f.recv();
  EXPECT_EQ(f.received, text("answer"));
  EXPECT_FALSE(f.gotRst);
  EXPECT_EQ(ended.load(), 0) << "the dial was ended";
  EXPECT_TRUE(cancel());
}

TEST_F(StackTest, TheEndHookRunsOnceWhenTheFlowEndsWhileDialling) {
  struct Case {
    const char* name;
    bool request;  // the app sent data first (refused while Handle dials)
    void (*end)(AppFlow&, const TCPConnPtr&);
  } cases[] = {
      {"app reset", true, [](AppFlow& f, const TCPConnPtr&) { f.sendRst(); }},
      {"abort", true, [](AppFlow&, const TCPConnPtr& c) { c->Abort(); }},
      // The stack drops this FIN, and each one the app sends again, while
      // the request waits.  (The dial it ends then fails Handle, which
      // aborts the flow.)
      {"app FIN after its request", true, [](AppFlow& f, const TCPConnPtr&) { f.sendFin(); }},
      {"app FIN alone", false, [](AppFlow& f, const TCPConnPtr&) { f.sendFin(); }},
  };
  uint16_t port = 5400;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tcp->gate = base::Signal::Make();
    const size_t i = tcp->conns.size();
    AppFlow f = flow(fmt::format("10.0.0.2:{}", port++).c_str(), "192.0.2.1:80");
    ASSERT_TRUE(f.connect());
    TCPConnPtr c = tcp->conn(i);
    ASSERT_NE(c, nullptr);
    if (tc.request) f.sendData(text("request"));
    std::atomic<int> runs{0};
    auto ended = base::Signal::Make();
    auto cancel = c->OnEnd([&] {
      runs++;
      ended->Fire();
    });
    EXPECT_FALSE(ended->WaitFor(20ms));
    tc.end(f, c);
    EXPECT_TRUE(ended->WaitFor(5s));
    EXPECT_FALSE(cancel());
    const bool gaveUp = std::string(tc.name).starts_with("app FIN");
    {
      std::lock_guard lk(tcp->mu);
      tcp->handleErr = gaveUp ? base::NewError("dial cancelled") : base::Error();
    }
    tcp->gate->Fire();
    if (gaveUp) {
      for (int n = 0; n < 5000 && impl(c)->currentState() != tcpConnState::Closed; ++n) std::this_thread::sleep_for(1ms);
      std::lock_guard lk(tcp->mu);
      tcp->handleErr = {};
      EXPECT_TRUE((f.recv(), f.gotRst)) << "the app's connection is reset";
    }
    // Ended already: a new hook runs at once.
    auto again = base::Signal::Make();
    EXPECT_FALSE(c->OnEnd([&] { again->Fire(); })());
    EXPECT_TRUE(again->WaitFor(5s));
    EXPECT_EQ(runs.load(), 1);
  }
  // A cancelled hook never runs.
  AppFlow g = flow("10.0.0.2:5499", "192.0.2.1:80");
  TCPConnPtr c = accept(g);
  ASSERT_NE(c, nullptr);
  std::atomic<int> runs{0};
  EXPECT_TRUE(c->OnEnd([&] { runs++; })());
  c->Abort();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 0);
}

// Each release code the stack passes ends the flow once; only aborts,
// resets and unlisted frees make it a reset.
TEST_F(StackTest, ReleaseCodesEndTheFlowWithTheirError) {
  struct Case {
    err_t code;
    const char* text;
    bool reset;
    std::atomic<uint64_t>* counter;
  } cases[] = {
      {ERR_ABRT, "connection aborted: the app's tcp flow was reset: connection reset by peer", true, nullptr},
      {ERR_RST, "connection reseted: the app's tcp flow was reset: connection reset by peer", true, nullptr},
      {ERR_CLSD, "connection closed by lwip", false, nullptr},
      {ERR_RX_CLOSED_FREE, "connection closed by lwip (rx-closed silent free)", false, &guards.rxClosedFree},
      {ERR_TIME_WAIT_FREE, "connection aborted by lwip (time-wait free)", false, &guards.timeWaitFree},
      {ERR_PCB_FREED, "connection freed by lwip (owned pcb): the app's tcp flow was reset: connection reset by peer",
       true, &guards.ownedFree},
      {ERR_BUF, "lwip error code -2: the app's tcp flow was reset: connection reset by peer", true, nullptr},
  };
  uint16_t port = 5100;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    AppFlow f = flow(fmt::format("10.0.0.2:{}", port++).c_str(), "192.0.2.1:80");
    TCPConnPtr c = accept(f);
    ASSERT_NE(c, nullptr);
    auto hookRan = base::Signal::Make();
    c->OnReset([&](const base::Error&) { hookRan->Fire(); });
    const uint64_t before = tc.counter ? tc.counter->load() : 0;
    const uint64_t resets = guards.flowReset.load();
    {
      // Release the block the way the stack does: free it, then call back.
      std::lock_guard lk(stackMutex);
      struct tcp_pcb* pcb = impl(c)->pcbForCallback();
      void* cell = pcb->callback_arg;
      t2s_tcp_pcb_detach(pcb);
      tcp_abort(pcb);
      tcpErrFn(cell, tc.code);
    }
    EXPECT_EQ(impl(c)->currentState(), tcpConnState::Errored);
    ReadOut r = readFor(c, 8);
    if (tc.reset) {
      EXPECT_EQ(r.r.err.Text(), tc.text);
      EXPECT_TRUE(hookRan->WaitFor(5s));
      EXPECT_EQ(guards.flowReset.load(), resets + 1);
    } else {
      EXPECT_FALSE(base::errors::Is(r.r.err, ErrAppReset())) << r.r.err.Text();
      EXPECT_FALSE(hookRan->WaitFor(20ms));
      EXPECT_EQ(guards.flowReset.load(), resets);
    }
    if (tc.counter) {
      EXPECT_EQ(tc.counter->load(), before + 1);
    }
    EXPECT_TRUE(base::errors::Is(c->Write(text("x")).err, base::ErrClosed()));
  }
  EXPECT_EQ(tcpConnMap.size(), 0u);
}

TEST_F(StackTest, AbortAndAFailedHandleResetTheApp) {
  AppFlow f = flow("10.0.0.2:5009", "192.0.2.1:80");
  TCPConnPtr c = accept(f);
  ASSERT_NE(c, nullptr);
  c->Abort();
  c->Abort();
  f.recv();
  EXPECT_TRUE(f.gotRst);
  EXPECT_EQ(tcpConnMap.size(), 0u);

  {
    std::lock_guard lk(tcp->mu);
    tcp->handleErr = base::NewError("dial failed");
  }
  AppFlow g = flow("10.0.0.2:5010", "192.0.2.1:80");
  ASSERT_TRUE(g.connect());
  ASSERT_NE(tcp->conn(1), nullptr);
  for (int i = 0; i < 500 && !g.gotRst; ++i) {
    std::this_thread::sleep_for(2ms);
    g.recv();
  }
  EXPECT_TRUE(g.gotRst);
}

// The mended fault: a handler that stops reading holds only its own flow.
// The app's bytes wait in the flow, unacknowledged to the stack, and the
// receive window closes; other flows, timers and input go on.
TEST_F(StackTest, AHandlerThatStopsReadingClosesOnlyItsOwnWindow) {
  AppFlow slow = flow("10.0.0.2:5011", "192.0.2.1:80");
  TCPConnPtr c = accept(slow);
  ASSERT_NE(c, nullptr);
  Bytes chunk(1460, 'x');
  size_t sent = 0;
  for (int i = 0; i < 22; ++i) {  // 32,120 bytes: just under the window
    slow.sendData(chunk);
    sent += chunk.size();
  }
  slow.recv();
  EXPECT_LT(slow.lastWindow, 1460);
  EXPECT_EQ(impl(c)->queuedBytes(), sent);

  // Another flow is served meanwhile.
  AppFlow other = flow("10.0.0.2:5012", "192.0.2.1:81");
  TCPConnPtr o = accept(other);
  ASSERT_NE(o, nullptr);
  other.sendData(text("ping"));
  EXPECT_EQ(readAll(o, 4), text("ping"));

  // Reading reopens the window.
  EXPECT_EQ(readAll(c, sent).size(), sent);
  slow.recv();
  EXPECT_EQ(slow.lastWindow, 32768);
  EXPECT_EQ(impl(c)->queuedBytes(), 0u);
}

// Small reads are confirmed to the stack in batches: what stays unconfirmed
// never costs the app more than a window update's worth, and a stream of
// several windows read in small pieces never stalls.
TEST_F(StackTest, SmallReadsKeepTheAppsWindowOpen) {
  AppFlow f = flow("10.0.0.2:5014", "192.0.2.1:80");
  TCPConnPtr c = accept(f);
  ASSERT_NE(c, nullptr);
  auto readInPieces = [&](size_t total) {
    Bytes got;
    Bytes piece(1000);
    while (got.size() < total) {
      ReadOut r = readFor(c, std::min<size_t>(piece.size(), total - got.size()));
      if (r.r.err || r.r.n == 0) break;
      got.insert(got.end(), r.data.begin(), r.data.end());
    }
    return got;
  };
  size_t total = 0;
  for (int round = 0; round < 4; ++round) {
    // 18 segments fit in the window the app is offered after a round.
    for (int i = 0; i < 18; ++i) f.sendData(Bytes(1460, static_cast<uint8_t>('a' + round)));
    ASSERT_EQ(readInPieces(18 * 1460), Bytes(18 * 1460, static_cast<uint8_t>('a' + round))) << "round " << round;
    total += 18 * 1460;
    f.sendData(text("."));  // the stack's answer carries the current window
    ASSERT_EQ(readInPieces(1), text("."));
    total += 1;
    f.recv();
    EXPECT_GE(f.lastWindow, 32768 - 5840) << "round " << round;
  }
  EXPECT_EQ(impl(c)->queuedBytes(), 0u);
  EXPECT_GT(total, 3u * 32768);
}

// The window update a Read makes is left to the end of the reader's own
// section, as a device that takes the stack's output does with what it
// cannot write under the stack's lock (see base::Defer): it leaves on the
// reader's thread once the stack is free, with no writer thread woken.
TEST_F(StackTest, AReadsWindowUpdateLeavesOnTheReadersThreadOnceTheStackIsFree) {
  AppFlow f = flow("10.0.0.2:5016", "192.0.2.1:80");
  TCPConnPtr c = accept(f);
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 18; ++i) f.sendData(Bytes(1460, 'w'));
  (void)cap->take();

  struct Seen {
    std::mutex mu;
    int emitted = 0;     // packets the stack emitted
    int deferred = 0;    // ... of which went to the end of a section
    int ranFree = 0;     // deferred work that ran with the stack's lock free
  };
  static Seen seen;
  RegisterOutputFn([](std::span<const uint8_t> pkt) {
    const auto flush = [](void*) {
      const bool free = stackMutex.try_lock();
      if (free) stackMutex.unlock();
      std::lock_guard lk(seen.mu);
      if (free) ++seen.ranFree;
    };
    const bool later = base::Defer(&seen, flush, nullptr) != base::Deferred::No;
    std::lock_guard lk(seen.mu);
    ++seen.emitted;
    if (later) ++seen.deferred;
    return base::IoResult{pkt.size(), {}};
  });
  Bytes buf(18 * 1460);
  base::IoResult r = c->Read(buf);
  cap.reset();
  cap = std::make_unique<Capture>();
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(r.n, buf.size());
  std::lock_guard lk(seen.mu);
  EXPECT_GE(seen.emitted, 1) << "no window update for 26 KB read";
  EXPECT_EQ(seen.deferred, seen.emitted);
  EXPECT_EQ(seen.ranFree, 1);
}

TEST_F(StackTest, CloseReadDiscardsAndAcknowledgesTheAppsBytes) {
  AppFlow f = flow("10.0.0.2:5013", "192.0.2.1:80");
  TCPConnPtr c = accept(f);
  ASSERT_NE(c, nullptr);
  // Enough for the window update threshold; every second segment is acked
  // at once.
  for (int i = 0; i < 6; ++i) f.sendData(Bytes(1460, 'y'));
  f.recv();
  EXPECT_LT(f.lastWindow, 32768);
  EXPECT_TRUE(c->CloseRead().ok());
  f.recv();
  EXPECT_EQ(f.lastWindow, 32768);
  ReadOut r = readFor(c, 8);
  EXPECT_TRUE(base::errors::Is(r.r.err, base::ErrEOF()));
}

// A callback for a block whose key cell names no flow (an orphan) resets
// that connection; the flow that held the block finds it lost.
TEST_F(StackTest, OrphanCallbackResetsAndTheLosingFlowEnds) {
  AppFlow f = flow("10.0.0.2:5014", "192.0.2.1:80");
  TCPConnPtr c = accept(f);
  ASSERT_NE(c, nullptr);
  const uint64_t orphans = guards.orphanPcb.load(), stale = guards.stalePcb.load();
  uint32_t stranger = 0;
  {
    std::lock_guard lk(stackMutex);
    struct tcp_pcb* pcb = impl(c)->pcbForCallback();
    set_conn_key_val(&stranger, impl(c)->key() + 1);
    EXPECT_EQ(tcpSentFn(&stranger, pcb, 0), ERR_ABRT);
  }
  EXPECT_EQ(guards.orphanPcb.load(), orphans + 1);
  f.recv();
  EXPECT_TRUE(f.gotRst);
  base::IoResult w = c->Write(text("x"));
  EXPECT_TRUE(base::errors::Is(w.err, base::ErrClosed()));
  EXPECT_EQ(guards.stalePcb.load(), stale + 1);
  ReadOut r = readFor(c, 8);
  EXPECT_TRUE(base::errors::Is(r.r.err, ErrAppReset())) << r.r.err.Text();
  EXPECT_EQ(tcpConnMap.size(), 0u);
}

}  // namespace
}  // namespace core
