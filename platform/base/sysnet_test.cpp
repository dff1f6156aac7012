#include "platform/base/sysnet.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "tests/support/stalled_listener.h"
#include "tests/support/text.h"

namespace base {
namespace {

using testsupport::Str;

using testsupport::kReleaseBound;

// Bound for "the blocked call was released": generous, never a speed target.
// Time given to a call to get into its wait before the test acts.  The
// outcome must be the same if it has not got there yet.
constexpr Duration kSettle = milliseconds(30);

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}


[[noreturn]] void dialStuck() {
  fprintf(stderr, "a hanging dial was not released\n");
  std::abort();
}

// The process's open descriptors, less the runtime's reactor (one epoll
// instance and the eventfd that wakes a worker waiting on it, for the whole
// process, made at the first wait of any socket: a test run in a process of
// its own sees them appear during the test).
int countFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const bool reactors = ::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                          (std::string(target) == "anon_inode:[eventpoll]" ||
                           std::string(target) == "anon_inode:[eventfd]");
    if (reactors) {
      continue;
    }
    ++n;
  }
  closedir(d);
  return n - 1;  // the directory stream's own fd
}

bool ipv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Aborts the process if a test hangs, so that a hang is a failure with a
// message rather than a stuck run.
class Watchdog {
 public:
  explicit Watchdog(Duration limit, std::string what) : what_(std::move(what)) {
    t_ = std::thread([this, limit] {
      if (!done_.WaitFor(limit)) {
        fprintf(stderr, "watchdog: %s did not finish\n", what_.c_str());
        std::abort();
      }
    });
  }
  ~Watchdog() {
    done_.Fire();
    t_.join();
  }

 private:
  std::string what_;
  Signal done_;
  std::thread t_;
};

struct Pair {
  std::unique_ptr<TCPListener> ln;
  StreamConnPtr client, server;
};

Pair tcpPair(const std::string& host = "127.0.0.1") {
  Pair p;
  auto ln = ListenTCP(JoinHostPort(host, "0"));
  EXPECT_TRUE(ln) << ln.error().Text();
  if (!ln) return p;
  p.ln = std::move(*ln);
  auto c = DialTCP(Context::Background(), p.ln->Addr().String());
  EXPECT_TRUE(c) << c.error().Text();
  if (!c) return p;
  p.client = *c;
  auto s = p.ln->Accept();
  EXPECT_TRUE(s) << s.error().Text();
  if (s) p.server = *s;
  return p;
}

std::string readSome(StreamConn& c, size_t max = 4096) {
  std::string out(max, '\0');
  IoResult r = c.Read({reinterpret_cast<uint8_t*>(out.data()), out.size()});
  EXPECT_TRUE(r.err.ok()) << r.err.Text();
  out.resize(r.n);
  return out;
}

std::string readAll(StreamConn& c) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    IoResult r = c.Read(buf);
    out.append(buf.begin(), buf.begin() + r.n);
    if (r.err) {
      EXPECT_TRUE(errors::Is(r.err, ErrEOF())) << r.err.Text();
      return out;
    }
  }
}

// A Read of `c` on its own thread; it waits while the peer sends nothing.
std::future<IoResult> readAsync(StreamConn& c, size_t max = 64) {
  return std::async(std::launch::async, [&c, max] {
    std::vector<uint8_t> buf(max);
    return c.Read(buf);
  });
}

// Writes `chunk` to `c` over and over on its own thread until a Write
// fails: once the peer stops reading, a Write waits.  `total` (optional)
// counts what was written.
std::future<IoResult> writeUntilErrorAsync(StreamConn& c, const std::string& chunk,
                                           std::atomic<size_t>* total = nullptr) {
  return std::async(std::launch::async, [&c, &chunk, total] {
    for (;;) {
      IoResult r = c.Write(bytes(chunk));
      if (total) *total += r.n;
      if (r.err) return r;
    }
  });
}

// Waits for `f`; if it is not released in time, runs `unstick` (so the test
// can end) and fails.
template <typename T>
T released(std::future<T>& f, const std::function<void()>& unstick) {
  if (f.wait_for(kReleaseBound) != std::future_status::ready) {
    ADD_FAILURE() << "blocked call was not released";
    unstick();
  }
  return f.get();
}

// ---- TCP basics ----

TEST(SysTCP, RoundTripAndAddresses) {
  for (std::string host : {"127.0.0.1", "::1"}) {
    if (host == "::1" && !ipv6Loopback()) {
      std::cout << "IPv6 loopback unavailable; ::1 case skipped\n";
      continue;
    }
    SCOPED_TRACE(host);
    Pair p = tcpPair(host);
    ASSERT_TRUE(p.client && p.server);
    EXPECT_EQ(p.client->RemoteAddr().network, "tcp");
    EXPECT_EQ(p.client->RemoteAddr().String(), p.ln->Addr().String());
    EXPECT_EQ(p.server->RemoteAddr().String(), p.client->LocalAddr().String());
    EXPECT_EQ(p.server->LocalAddr().String(), p.client->RemoteAddr().String());

    ASSERT_TRUE(p.client->Write(bytes("ping")).err.ok());
    EXPECT_EQ(readSome(*p.server), "ping");
    ASSERT_TRUE(p.server->Write(bytes("pong")).err.ok());
    EXPECT_EQ(readSome(*p.client), "pong");

    // An empty read returns at once.
    IoResult r = p.client->Read({});
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err.ok());
  }
}

TEST(SysTCP, LargeTransferArrivesIntact) {
  Pair p = tcpPair();
  ASSERT_TRUE(p.client && p.server);
  std::string data(8 << 20, '\0');
  std::mt19937 rng(1);
  for (auto& ch : data) ch = char(rng());
  auto w = std::async(std::launch::async, [&] {
    IoResult r = p.client->Write(bytes(data));
    p.client->CloseWrite();
    return r;
  });
  std::string got = readAll(*p.server);
  IoResult wr = w.get();
  EXPECT_TRUE(wr.err.ok()) << wr.err.Text();
  EXPECT_EQ(wr.n, data.size());
  EXPECT_TRUE(got == data);
}

// A gathered write sends its parts in order, whatever their sizes: empty
// parts, more parts than one system call takes, parts larger than the
// socket buffers (short sends go on from the byte they stopped at).  A
// connection without gathering gets the same bytes through WriteGathered.
TEST(SysTCP, GatheredWriteArrivesInOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    bool wrapped;  // through a wrapper that does not gather
  };
  std::vector<size_t> many(200);
  for (size_t i = 0; i < many.size(); ++i) many[i] = i % 7 == 0 ? 0 : 1 + i * 13 % 5000;
  const Case cases[] = {
      {"small and empty parts", {0, 5, 0, 1, 8192, 0, 3}, false},
      {"more parts than one call takes", many, false},
      {"parts larger than the socket buffers", {3 << 20, 1, 5 << 20}, false},
      {"only empty parts", {0, 0}, false},
      {"without gathering", {0, 5, 8192, 3 << 20, 2}, true},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = tcpPair();
    ASSERT_TRUE(p.client && p.server);
    std::vector<std::string> data;
    std::string want;
    for (size_t n : c.sizes) {
      std::string d(n, '\0');
      for (auto& ch : d) ch = char(rng());
      want += d;
      data.push_back(std::move(d));
    }
    std::vector<std::span<const uint8_t>> parts;
    for (const auto& d : data) parts.push_back(bytes(d));
    StreamConnPtr conn = c.wrapped ? std::make_shared<WrappedConn>(p.client) : p.client;
    EXPECT_EQ(dynamic_cast<GatherWriter*>(conn.get()) != nullptr, !c.wrapped);
    auto w = std::async(std::launch::async, [&] {
      IoResult r = WriteGathered(*conn, parts);
      p.client->CloseWrite();
      return r;
    });
    std::string got = readAll(*p.server);
    IoResult wr = w.get();
    EXPECT_TRUE(wr.err.ok()) << wr.err.Text();
    EXPECT_EQ(wr.n, want.size());
    EXPECT_TRUE(got == want) << got.size() << " bytes, want " << want.size();
  }
}

// A gathered write that a write deadline ends part way (the peer reads
// nothing until then) reports exactly the bytes the peer then reads, for
// the plain socket and for WriteGathered's part-by-part fallback.
TEST(SysTCP, GatheredWriteCutShortCountsWhatThePeerReads) {
  for (bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "without gathering" : "gathered");
    Pair p = tcpPair();
    ASSERT_TRUE(p.client && p.server);
    // Far more than the socket buffers hold, in more parts than one call takes.
    std::string data(32 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 251 + i / 65521);
    std::vector<std::span<const uint8_t>> parts;
    for (size_t at = 0, i = 0; at < data.size(); ++i) {
      const size_t n = std::min(data.size() - at, size_t{1000 + i * 7919 % 300000});
      parts.push_back(bytes(data).subspan(at, n));
      at += n;
    }
    StreamConnPtr conn = wrapped ? std::make_shared<WrappedConn>(p.client) : p.client;
    p.client->SetWriteDeadline(Now() + milliseconds(300));
    IoResult r = WriteGathered(*conn, parts);
    ASSERT_TRUE(errors::Is(r.err, ErrTimeout())) << r.err.Text();
    ASSERT_LT(r.n, data.size());
    p.client->CloseWrite();
    std::string got = readAll(*p.server);
    EXPECT_EQ(got.size(), r.n);
    EXPECT_TRUE(got == data.substr(0, r.n)) << "the peer read other bytes than the first " << r.n;
  }
}

// A scattered read fills its buffers in order (empty ones skipped) and
// ends with ErrEOF like Read; a closed connection answers ErrClosed.
TEST(SysTCP, ScatteredReadFillsBuffersInOrder) {
  Pair p = tcpPair();
  ASSERT_TRUE(p.client && p.server);
  auto* scatter = dynamic_cast<ScatterReader*>(p.server.get());
  ASSERT_NE(scatter, nullptr);
  std::string data(300000, '\0');
  std::mt19937 rng(5);
  for (auto& ch : data) ch = char(rng());
  auto w = std::async(std::launch::async, [&] {
    IoResult r = p.client->Write(bytes(data));
    p.client->CloseWrite();
    return r;
  });
  std::vector<uint8_t> a(100), b(8192), c(50000);
  std::string got;
  IoResult r;
  for (;;) {
    std::span<uint8_t> bufs[] = {{}, a, b, {}, c};
    r = scatter->ReadScatter(bufs);
    if (r.err) break;
    ASSERT_GT(r.n, 0u);
    ASSERT_LE(r.n, a.size() + b.size() + c.size());
    size_t left = r.n;
    for (auto* v : {&a, &b, &c}) {
      size_t k = std::min(left, v->size());
      got.append(v->begin(), v->begin() + k);
      left -= k;
    }
  }
  EXPECT_TRUE(errors::Is(r.err, ErrEOF())) << r.err.Text();
  EXPECT_TRUE(w.get().err.ok());
  EXPECT_TRUE(got == data) << got.size() << " bytes, want " << data.size();
  p.server->Close();
  std::span<uint8_t> one[] = {a};
  EXPECT_TRUE(errors::Is(scatter->ReadScatter(one).err, ErrClosed()));
}

TEST(SysTCP, PeerCloseGivesEOF) {
  Pair p = tcpPair();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.server->Write(bytes("last")).err.ok());
  p.server->Close();
  EXPECT_EQ(readAll(*p.client), "last");
}

TEST(SysTCP, CloseWriteHalfCloses) {
  Pair p = tcpPair();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.client->Write(bytes("request")).err.ok());
  ASSERT_TRUE(p.client->CloseWrite().ok());
  EXPECT_EQ(readAll(*p.server), "request");  // peer sees the end of stream
  // The other direction still works.
  ASSERT_TRUE(p.server->Write(bytes("response")).err.ok());
  EXPECT_EQ(readSome(*p.client), "response");
  p.server->Close();
  EXPECT_EQ(readAll(*p.client), "");
  // Writing after CloseWrite fails.
  EXPECT_TRUE(p.client->Write(bytes("more")).err);
}

// A Read blocked in one thread is released when another thread acts.
TEST(SysTCP, BlockedReadIsReleased) {
  struct Case {
    const char* name;
    std::function<void(StreamConn&)> act;
    Error want;
    bool timeout;
  };
  const Case cases[] = {
      {"Close", [](StreamConn& c) { c.Close(); }, ErrClosed(), false},
      {"past read deadline", [](StreamConn& c) { c.SetReadDeadline(Now() - seconds(1)); }, ErrTimeout(), true},
      {"past deadline", [](StreamConn& c) { c.SetDeadline(Now()); }, ErrTimeout(), true},
      {"short read deadline", [](StreamConn& c) { c.SetReadDeadline(Now() + milliseconds(20)); }, ErrTimeout(),
       true},
      {"CloseRead", [](StreamConn& c) { c.CloseRead(); }, ErrEOF(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = tcpPair();
    ASSERT_TRUE(p.client && p.server);
    auto f = readAsync(*p.client);
    std::this_thread::sleep_for(kSettle);
    c.act(*p.client);
    IoResult r = released(f, [&] { p.client->Close(); });
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(errors::Is(r.err, c.want)) << r.err.Text();
    EXPECT_EQ(IsTimeout(r.err), c.timeout) << r.err.Text();
    if (c.timeout) {
      EXPECT_EQ(r.err.Text(), "i/o timeout");
    }
  }
}

// WaitReadable holds no buffer while the peer is silent and returns as soon
// as a Read would answer: data, the peer's end, or whatever ends the wait.
TEST(SysTCP, WaitReadableReturnsOnceAReadWouldAnswer) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> act;
    bool data;      // the following Read returns data
    Error readErr;  // else the error the following Read returns
  };
  const Case cases[] = {
      {"data", [](Pair& p) { p.server->Write(bytes("hello")); }, true, {}},
      {"peer end", [](Pair& p) { p.server->Close(); }, false, ErrEOF()},
      {"Close", [](Pair& p) { p.client->Close(); }, false, ErrClosed()},
      {"CloseRead", [](Pair& p) { p.client->CloseRead(); }, false, ErrEOF()},
      {"read deadline", [](Pair& p) { p.client->SetReadDeadline(Now() + milliseconds(20)); }, false, ErrTimeout()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = tcpPair();
    ASSERT_TRUE(p.client && p.server);
    ASSERT_NE(dynamic_cast<ReadWaiter*>(p.client.get()), nullptr);
    auto f = std::async(std::launch::async, [&] { WaitReadable(*p.client); });
    EXPECT_EQ(f.wait_for(kSettle), std::future_status::timeout) << "returned with nothing to read";
    c.act(p);
    if (f.wait_for(kReleaseBound) != std::future_status::ready) {
      ADD_FAILURE() << "WaitReadable was not released";
      p.client->Close();
    }
    f.get();
    std::vector<uint8_t> buf(64);
    auto r = std::async(std::launch::async, [&] { return p.client->Read(buf); });
    IoResult got = released(r, [&] { p.client->Close(); });
    if (c.data) {
      EXPECT_EQ(Str(std::span<const uint8_t>(buf.data(), got.n)), "hello");
      EXPECT_FALSE(got.err);
    } else {
      EXPECT_EQ(got.n, 0u);
      EXPECT_TRUE(errors::Is(got.err, c.readErr)) << got.err.Text();
    }
  }
}

// Data a Read left behind (its buffer was full) makes WaitReadable return at
// once, however the bytes came: one write read in small pieces, and the
// peer's end read after the last of them.
TEST(SysTCP, WaitReadableReturnsForDataAReadLeftBehind) {
  for (size_t piece : {size_t(1), size_t(4), size_t(7)}) {
    SCOPED_TRACE(piece);
    Pair p = tcpPair();
    ASSERT_TRUE(p.client && p.server);
    ASSERT_FALSE(p.server->Write(bytes("twenty-eight bytes in a row.")).err);
    p.server->CloseWrite();
    std::string got;
    std::vector<uint8_t> buf(piece);
    bool ended = false;
    while (!ended) {
      auto f = std::async(std::launch::async, [&] { WaitReadable(*p.client); });
      if (f.wait_for(kReleaseBound) != std::future_status::ready) {
        ADD_FAILURE() << "WaitReadable kept waiting with " << got.size() << " bytes read";
        p.client->Close();
        f.get();
        break;
      }
      f.get();
      IoResult r = p.client->Read(buf);
      got += Str(std::span<const uint8_t>(buf.data(), r.n));
      ended = bool(r.err);
      if (r.err) {
        EXPECT_TRUE(errors::Is(r.err, ErrEOF())) << r.err.Text();
      }
    }
    EXPECT_EQ(got, "twenty-eight bytes in a row.");
  }
}

TEST(SysTCP, DeadlineCanBeLiftedAndMovedForward) {
  Pair p = tcpPair();
  ASSERT_TRUE(p.client && p.server);
  std::vector<uint8_t> buf(16);
  p.client->SetReadDeadline(Now() - seconds(1));
  EXPECT_TRUE(errors::Is(p.client->Read(buf).err, ErrTimeout()));
  // A passed deadline fails the call even when it could go ahead: data
  // waiting, room to write.
  ASSERT_TRUE(p.server->Write(bytes("waiting")).err.ok());
  std::this_thread::sleep_for(kSettle);
  IoResult r = p.client->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(errors::Is(r.err, ErrTimeout())) << r.err.Text();
  p.client->SetWriteDeadline(Now() - seconds(1));
  r = p.client->Write(bytes("x"));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(errors::Is(r.err, ErrTimeout())) << r.err.Text();
  // Lifting the deadline makes the connection usable again.
  p.client->SetDeadline(std::nullopt);
  EXPECT_EQ(readSome(*p.client), "waiting");
  // A blocked Read whose deadline is moved into the far future stays blocked
  // until data comes.
  auto f = std::async(std::launch::async, [&] { return readSome(*p.client); });
  std::this_thread::sleep_for(kSettle);
  p.client->SetReadDeadline(Now() + hours(1));
  std::this_thread::sleep_for(kSettle);
  EXPECT_NE(f.wait_for(milliseconds(0)), std::future_status::ready);
  ASSERT_TRUE(p.server->Write(bytes("late")).err.ok());
  ASSERT_EQ(f.wait_for(kReleaseBound), std::future_status::ready);
  EXPECT_EQ(f.get(), "late");
}

TEST(SysTCP, CallsAfterCloseFail) {
  Pair p = tcpPair();
  ASSERT_TRUE(p.client && p.server);
  EXPECT_TRUE(p.client->Close().ok());
  std::vector<uint8_t> buf(4);
  EXPECT_TRUE(errors::Is(p.client->Read(buf).err, ErrClosed()));
  EXPECT_TRUE(errors::Is(p.client->Write(bytes("x")).err, ErrClosed()));
  EXPECT_TRUE(errors::Is(p.client->Close(), ErrClosed()));
  EXPECT_TRUE(errors::Is(p.client->CloseRead(), ErrClosed()));
  EXPECT_TRUE(errors::Is(p.client->CloseWrite(), ErrClosed()));
  EXPECT_EQ(p.client->Read(buf).err.Text(), "use of closed network connection");
  // The peer sees the end.
  EXPECT_EQ(readAll(*p.server), "");
}

// A Write blocked on a full socket buffer is released too, and reports what
// it wrote.
TEST(SysTCP, BlockedWriteIsReleased) {
  struct Case {
    const char* name;
    std::function<void(StreamConn&)> act;
    Error want;
  };
  const Case cases[] = {
      {"Close", [](StreamConn& c) { c.Close(); }, ErrClosed()},
      {"past write deadline", [](StreamConn& c) { c.SetWriteDeadline(Now() - seconds(1)); }, ErrTimeout()},
      {"short write deadline", [](StreamConn& c) { c.SetWriteDeadline(Now() + milliseconds(20)); }, ErrTimeout()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = tcpPair();
    ASSERT_TRUE(p.client && p.server);
    // Write until the socket buffers are full and the Write blocks (the
    // peer never reads), then act.
    const std::string chunk(1 << 20, 'x');
    std::atomic<size_t> total{0};
    auto f = writeUntilErrorAsync(*p.client, chunk, &total);
    size_t last = SIZE_MAX;
    for (TimePoint until = Now() + kReleaseBound; Now() < until && total.load() != last;) {
      last = total.load();
      std::this_thread::sleep_for(milliseconds(50));
    }
    c.act(*p.client);
    IoResult r = released(f, [&] { p.client->Close(); });
    EXPECT_LT(r.n, chunk.size());
    EXPECT_TRUE(errors::Is(r.err, c.want)) << r.err.Text();
  }
}

// With a Read and a Write both waiting, releasing one must neither release
// nor strand the other.
TEST(SysTCP, ReaderAndWriterWaitingTogetherAreReleasedSeparately) {
  Watchdog wd(seconds(90), "ReaderAndWriterWaitingTogether");
  const std::string chunk(1 << 20, 'x');
  for (int round = 0; round < 40; ++round) {
    Pair p = tcpPair();
    ASSERT_TRUE(p.client && p.server);
    auto rf = readAsync(*p.client);
    auto wf = writeUntilErrorAsync(*p.client, chunk);
    std::this_thread::sleep_for(milliseconds(5));
    const bool writerFirst = round % 2 == 0;
    auto& first = writerFirst ? wf : rf;
    auto& second = writerFirst ? rf : wf;
    if (writerFirst) {
      p.client->SetWriteDeadline(Now() - seconds(1));
    } else {
      p.client->SetReadDeadline(Now() - seconds(1));
    }
    IoResult r1 = released(first, [&] { p.client->Close(); });
    EXPECT_TRUE(errors::Is(r1.err, ErrTimeout())) << r1.err.Text();
    EXPECT_NE(second.wait_for(milliseconds(1)), std::future_status::ready);
    if (writerFirst) {
      p.client->SetReadDeadline(Now() - seconds(1));
    } else {
      p.client->SetWriteDeadline(Now() - seconds(1));
    }
    IoResult r2 = released(second, [&] { p.client->Close(); });
    EXPECT_TRUE(errors::Is(r2.err, ErrTimeout())) << r2.err.Text();
    if (HasFailure()) break;
  }
}

TEST(SysTCP, CloseReleasesEveryWaitingCall) {
  Pair p = tcpPair();
  ASSERT_TRUE(p.client && p.server);
  const std::string chunk(1 << 20, 'x');
  auto rf = readAsync(*p.client);
  auto wf = writeUntilErrorAsync(*p.client, chunk);
  std::this_thread::sleep_for(kSettle * 3);
  p.client->Close();
  IoResult r1 = released(rf, [] {});
  IoResult r2 = released(wf, [] {});
  EXPECT_TRUE(errors::Is(r1.err, ErrClosed())) << r1.err.Text();
  EXPECT_TRUE(errors::Is(r2.err, ErrClosed())) << r2.err.Text();
  // The peer sees the connection end once the calls have let go.
  p.server->SetReadDeadline(Now() + kReleaseBound);
  std::vector<uint8_t> buf(1 << 16);
  Error end;
  while (!end) end = p.server->Read(buf).err;
  EXPECT_FALSE(IsTimeout(end)) << end.Text();
}

// When the process runs out of descriptors just as a connection is made,
// the connection has no wake-up descriptor of its own; deadlines must still
// release its calls.
TEST(SysTCP, DeadlinesWorkWithoutAWakeupDescriptor) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto c = DialTCP(Context::Background(), (*ln)->Addr().String());
  ASSERT_TRUE(c);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  // Room for exactly one more descriptor: the accepted socket.
  rlimit tight = old;
  tight.rlim_cur = rlim_t(lowest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto s = (*ln)->Accept();
  int probe = ::eventfd(0, 0);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_LT(probe, 0) << "the limit did not bite";
  auto f = readAsync(**s, 16);
  std::this_thread::sleep_for(kSettle);
  (*s)->SetReadDeadline(Now() - seconds(1));
  IoResult r = released(f, [&] { (*s)->Close(); });
  EXPECT_TRUE(errors::Is(r.err, ErrTimeout())) << r.err.Text();
}

TEST(SysTCP, AcceptIsReleasedByClose) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Text();
  auto f = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  std::this_thread::sleep_for(kSettle);
  (*ln)->Close();
  auto r = released(f, [] {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrClosed())) << r.error().Text();
  EXPECT_TRUE(errors::Is((*ln)->Close(), ErrClosed()));
}

// ---- dialing ----

TEST(SysDial, Errors) {
  // A port nobody listens on: take one and close it again.
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string addr = (*ln)->Addr().String();
  (*ln)->Close();
  ln->reset();

  struct Case {
    std::string address;
    std::string text;
  };
  const Case cases[] = {
      {addr, "dial tcp " + addr + ": connect: connection refused"},
      {"127.0.0.1", "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "dial tcp 127.0.0.1:99999: invalid port 99999"},
      {"127.0.0.1:http", "dial tcp 127.0.0.1:http: unknown port http"},
  };
  for (const Case& c : cases) {
    auto r = DialTCP(Context::Background(), c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().Text(), c.text);
  }
  auto refused = DialTCP(Context::Background(), addr);
  ASSERT_FALSE(refused);
  const SysError* se = errors::As<SysError>(refused.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code(), ECONNREFUSED);
}

TEST(SysDial, DoneContextFailsAtOnce) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = DialTCP(ctx, (*ln)->Addr().String());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled())) << r.error().Text();
}

// The option `opt` of the socket of this process bound to `local`.
int tcpOptionOfSocketAt(const std::string& local, int level, int opt) {
  auto want = AddrPort::Parse(local);
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    const AddrPort got = AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss));
    if (!want || !(got == *want)) continue;
    int v = -1;
    socklen_t vl = sizeof v;
    if (::getsockopt(fd, level, opt, &v, &vl) != 0) return -1;
    return v;
  }
  return -1;
}

TEST(SysDial, LocalAddressAndKeepAlive) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  DialOptions o;
  o.keepAlive = true;
  o.keepAliveIdle = std::chrono::seconds(300);
  o.keepAliveInterval = std::chrono::seconds(75);
  o.keepAliveCount = 4;
  o.localAddress = "127.0.0.2:0";
  auto c = DialTCP(Context::Background(), (*ln)->Addr().String(), o);
  ASSERT_TRUE(c) << c.error().Text();
  const std::string local = (*c)->LocalAddr().String();
  EXPECT_EQ(local.rfind("127.0.0.2:", 0), 0u) << local;
  EXPECT_EQ(tcpOptionOfSocketAt(local, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(tcpOptionOfSocketAt(local, IPPROTO_TCP, TCP_KEEPIDLE), 300);
  EXPECT_EQ(tcpOptionOfSocketAt(local, IPPROTO_TCP, TCP_KEEPINTVL), 75);
  EXPECT_EQ(tcpOptionOfSocketAt(local, IPPROTO_TCP, TCP_KEEPCNT), 4);
  // Without keep-alive, none is switched on.
  auto plain = DialTCP(Context::Background(), (*ln)->Addr().String(), {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(tcpOptionOfSocketAt((*plain)->LocalAddr().String(), SOL_SOCKET, SO_KEEPALIVE), 0);
  o.localAddress = "nonsense";
  auto bad = DialTCP(Context::Background(), (*ln)->Addr().String(), o);
  ASSERT_FALSE(bad);
}

// A lookup whose resolver never answers ends with the caller's context.  The
// check runs in a child with its own mount and network namespaces, whose
// resolver file names a silent server on its own loopback.
TEST(SysDial, LookupHostEndsWithTheContext) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto fail = [](int code) { ::_exit(code); };
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) fail(10);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(11);
    char conf[] = "/tmp/zresolvXXXXXX";
    const int cfd = ::mkstemp(conf);
    if (cfd < 0) fail(12);
    const char text[] = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    if (::write(cfd, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1)) fail(13);
    ::close(cfd);
    if (::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) fail(14);
    ::unlink(conf);
    if (std::system("ip link set lo up") != 0) fail(15);
    const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fail(16);
    // Cancelled from a thread of the child (the parent's timer thread does
    // not exist after fork).
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancel();
    });
    auto r = LookupHost(ctx, "no-answer.zephlin.test");
    canceller.join();
    if (r) fail(17);
    ::_exit(errors::Is(r.error(), ErrCanceled()) ? 0 : 18);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "exit code names the step that failed (18: not the context's error)";
}

TEST(SysDial, LookupHost) {
  // Literals need no lookup, even under a done context.
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  for (const char* lit : {"127.0.0.1", "::1", "::ffff:10.0.0.1"}) {
    auto r = LookupHost(done, lit);
    ASSERT_TRUE(r) << lit;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0], *IPAddr::Parse(lit));
  }
  auto d = LookupHost(done, "localhost");
  ASSERT_FALSE(d);
  EXPECT_TRUE(errors::Is(d.error(), ErrCanceled())) << d.error().Text();

  auto lh = LookupHost(Context::Background(), "localhost");
  if (!lh) GTEST_SKIP() << "localhost does not resolve here: " << lh.error().Text();
  bool loop = false;
  for (const IPAddr& a : *lh) {
    EXPECT_FALSE(a.Is4In6()) << a.String();  // v4 answers come unmapped
    loop |= a.IsLoopback();
  }
  EXPECT_TRUE(loop);
  // A dial by name finds the address that listens.
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  bool has4 = false;
  for (const IPAddr& a : *lh) has4 |= a.Is4();
  if (!has4) GTEST_SKIP() << "localhost has no IPv4 address here";
  auto c = DialTCP(Context::Background(), "localhost:" + std::to_string((*ln)->Addr().port));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->RemoteAddr().String(), (*ln)->Addr().String());
}

// Dials through this package's DialTCP.
Result<StreamConnPtr> sysDialForStall(const Context& ctx, const std::string& addr) { return DialTCP(ctx, addr); }

TEST(SysDial, CancelReleasesAHangingConnect) {
  testsupport::StalledListener sl;
  ASSERT_FALSE(sl.addr().empty());
  auto p = sl.Hang([] { return WithCancel(Context::Background()); }, sysDialForStall);
  if (!p) GTEST_SKIP() << "could not make a connect hang on loopback (the kernel completed every handshake)";
  p->cancel();
  auto r = released(p->f, dialStuck);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled())) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "dial tcp " + sl.addr() + ": context canceled");
}

TEST(SysDial, ContextDeadlineReleasesAHangingConnect) {
  testsupport::StalledListener sl;
  ASSERT_FALSE(sl.addr().empty());
  // The deadline is far enough out for the probe to see the dial hang.
  auto p = sl.Hang([] { return WithTimeout(Context::Background(), milliseconds(600)); }, sysDialForStall);
  if (!p) GTEST_SKIP() << "could not make a connect hang on loopback (the kernel completed every handshake)";
  auto r = released(p->f, dialStuck);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTimeout(r.error())) << r.error().Text();
  EXPECT_TRUE(errors::Is(r.error(), ErrDeadlineExceeded())) << r.error().Text();
}

TEST(SysDial, ParentCancelReleasesAHangingConnect) {
  testsupport::StalledListener sl;
  ASSERT_FALSE(sl.addr().empty());
  auto [root, cancelRoot] = WithCancel(Context::Background());
  auto p = sl.Hang([r = root] {
    auto [c, cc] = WithTimeout(r, hours(1));
    return std::pair<Context, CancelFunc>(WithValue(c, nullptr, 0), cc);
  }, sysDialForStall);
  if (!p) GTEST_SKIP() << "could not make a connect hang on loopback (the kernel completed every handshake)";
  cancelRoot();
  auto r = released(p->f, dialStuck);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled())) << r.error().Text();
}

// ---- UDP ----

TEST(SysUDP, RoundTrip) {
  for (std::string host : {"127.0.0.1", "::1"}) {
    if (host == "::1" && !ipv6Loopback()) {
      std::cout << "IPv6 loopback unavailable; ::1 case skipped\n";
      continue;
    }
    SCOPED_TRACE(host);
    auto sock = ListenUDP(JoinHostPort(host, "0"));
    ASSERT_TRUE(sock) << sock.error().Text();
    std::string saddr = (*sock)->LocalAddr().String();
    EXPECT_EQ((*sock)->LocalAddr().network, "udp");
    auto conn = DialUDP(Context::Background(), saddr);
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ((*conn)->RemoteAddr().String(), saddr);

    ASSERT_TRUE((*conn)->Write(bytes("ping")).err.ok());
    std::vector<uint8_t> buf(2048);
    ReadFromResult rf = (*sock)->ReadFrom(buf);
    ASSERT_TRUE(rf.err.ok()) << rf.err.Text();
    EXPECT_EQ(Str(std::span(buf).first(rf.n)), "ping");
    EXPECT_EQ(rf.from.String(), (*conn)->LocalAddr().String());

    ASSERT_TRUE((*sock)->WriteTo(bytes("pong"), rf.from).err.ok());
    IoResult r = (*conn)->Read(buf);
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    EXPECT_EQ(Str(std::span(buf).first(r.n)), "pong");

    // Datagram boundaries hold; a short buffer truncates.
    ASSERT_TRUE((*sock)->WriteTo(bytes("abcdef"), rf.from).err.ok());
    ASSERT_TRUE((*sock)->WriteTo(bytes("gh"), rf.from).err.ok());
    std::vector<uint8_t> small(3);
    r = (*conn)->Read(small);
    EXPECT_EQ(Str(std::span(small).first(r.n)), "abc");
    r = (*conn)->Read(buf);
    EXPECT_EQ(Str(std::span(buf).first(r.n)), "gh");
  }
}

// Batches keep every datagram whole and in order both ways: runs of one
// size (segmented by the kernel on the listening socket's side), a shorter
// one ending a run, sizes that change, and more than one system call's worth.
TEST(SysUDP, BatchesCarryEveryDatagramWholeAndInOrder) {
  auto sock = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(sock) << sock.error().Text();
  auto conn = DialUDP(Context::Background(), (*sock)->LocalAddr().String());
  ASSERT_TRUE(conn) << conn.error().Text();
  (*conn)->SetReadDeadline(Now() + std::chrono::seconds(10));
  std::vector<std::vector<uint8_t>> sent;
  for (size_t i = 0; i < 150; i++) {
    // Small enough that 150 of them fit the receiver's default buffer.
    size_t len = i < 70 ? 200 : i == 70 ? 50 : i < 140 ? 300 : 20 + i;
    sent.emplace_back(len, static_cast<uint8_t>(i));
  }
  std::vector<std::span<const uint8_t>> spans(sent.begin(), sent.end());

  // Connected socket out, one read per datagram in.
  IoResult w = (*conn)->WriteBatch(spans);
  ASSERT_TRUE(w.err.ok()) << w.err.Text();
  EXPECT_EQ(w.n, sent.size());
  std::vector<uint8_t> buf(2048);
  for (size_t i = 0; i < sent.size(); i++) {
    ReadFromResult rf = (*sock)->ReadFrom(buf);
    ASSERT_TRUE(rf.err.ok()) << i << ": " << rf.err.Text();
    ASSERT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(rf.n)), sent[i]) << "datagram " << i;
  }

  // Listening socket out (segmented runs), batched reads in.  The first
  // batched read takes coalesced receive on: the runs then come up whole,
  // are split, and what 16 buffers have no room for waits for the next read.
  const AddrPort to = *AddrPort::Parse((*conn)->LocalAddr().address);
  std::vector<std::vector<uint8_t>> store(16, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> lens(bufs.size());
  ASSERT_TRUE((*sock)->WriteTo(bytes("on"), to).err.ok());
  IoResult first = (*conn)->ReadBatch(bufs, lens);
  ASSERT_EQ(first.n, 1u) << first.err.Text();
  EXPECT_EQ(Str(std::span(store[0]).first(lens[0])), "on");
  w = (*sock)->WriteBatchTo(spans, to);
  ASSERT_TRUE(w.err.ok()) << w.err.Text();
  EXPECT_EQ(w.n, sent.size());
  size_t got = 0;
  while (got < sent.size()) {
    IoResult r = (*conn)->ReadBatch(bufs, lens);
    ASSERT_TRUE(r.err.ok()) << got << ": " << r.err.Text();
    ASSERT_GE(r.n, 1u);
    for (size_t k = 0; k < r.n; k++, got++) {
      ASSERT_EQ(std::vector<uint8_t>(store[k].begin(), store[k].begin() + static_cast<long>(lens[k])), sent[got])
          << "datagram " << got;
    }
  }
  // Single reads take a run one datagram at a time too.
  w = (*sock)->WriteBatchTo(std::span(spans).first(40), to);
  ASSERT_EQ(w.n, 40u) << w.err.Text();
  for (size_t i = 0; i < 40; i++) {
    IoResult r = (*conn)->Read(store[0]);
    ASSERT_TRUE(r.err.ok()) << i << ": " << r.err.Text();
    ASSERT_EQ(std::vector<uint8_t>(store[0].begin(), store[0].begin() + static_cast<long>(r.n)), sent[i]) << i;
  }
}

TEST(SysUDP, DualStackSocketTalksToIPv4) {
  if (!ipv6Loopback()) GTEST_SKIP() << "IPv6 unavailable: no dual-stack socket";
  auto sock = ListenUDP("");
  ASSERT_TRUE(sock) << sock.error().Text();
  auto la = AddrPort::Parse((*sock)->LocalAddr().String());
  ASSERT_TRUE(la);
  auto conn = DialUDP(Context::Background(), "127.0.0.1:" + std::to_string(la->port));
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE((*conn)->Write(bytes("v4")).err.ok());
  std::vector<uint8_t> buf(64);
  ReadFromResult rf = (*sock)->ReadFrom(buf);
  ASSERT_TRUE(rf.err.ok()) << rf.err.Text();
  EXPECT_TRUE(rf.from.ip.Is4()) << rf.from.String();  // reported unmapped
  ASSERT_TRUE((*sock)->WriteTo(bytes("back"), rf.from).err.ok());
  IoResult r = (*conn)->Read(buf);
  EXPECT_EQ(Str(std::span(buf).first(r.n)), "back");
}

TEST(SysUDP, BlockedReadsAreReleased) {
  struct Case {
    const char* name;
    bool close;  // else: past deadline
  };
  for (const Case& c : {Case{"Close", true}, Case{"deadline", false}}) {
    SCOPED_TRACE(c.name);
    auto sock = ListenUDP("127.0.0.1:0");
    ASSERT_TRUE(sock);
    auto conn = DialUDP(Context::Background(), (*sock)->LocalAddr().String());
    ASSERT_TRUE(conn);
    auto f1 = std::async(std::launch::async, [&] {
      std::vector<uint8_t> buf(64);
      return (*sock)->ReadFrom(buf);
    });
    auto f2 = std::async(std::launch::async, [&] {
      std::vector<uint8_t> buf(64);
      return (*conn)->Read(buf);
    });
    std::this_thread::sleep_for(kSettle);
    if (c.close) {
      (*sock)->Close();
      (*conn)->Close();
    } else {
      (*sock)->SetReadDeadline(Now() - seconds(1));
      (*conn)->SetDeadline(Now() - seconds(1));
    }
    Error want = c.close ? ErrClosed() : ErrTimeout();
    ReadFromResult r1 = released(f1, [&] { (*sock)->Close(); });
    IoResult r2 = released(f2, [&] { (*conn)->Close(); });
    EXPECT_TRUE(errors::Is(r1.err, want)) << r1.err.Text();
    EXPECT_TRUE(errors::Is(r2.err, want)) << r2.err.Text();
  }
}

TEST(SysUDP, Errors) {
  EXPECT_FALSE(ListenUDP("nonsense"));
  EXPECT_FALSE(DialUDP(Context::Background(), "127.0.0.1"));
  auto v4 = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(v4);
  auto r = (*v4)->WriteTo(bytes("x"), *AddrPort::Parse("[2001:db8::1]:53"));
  EXPECT_TRUE(r.err);
  // A passed write deadline fails sends that would go through, until lifted.
  const AddrPort self = *AddrPort::Parse((*v4)->LocalAddr().String());
  (*v4)->SetWriteDeadline(Now() - seconds(1));
  EXPECT_TRUE(errors::Is((*v4)->WriteTo(bytes("x"), self).err, ErrTimeout()));
  (*v4)->SetWriteDeadline(std::nullopt);
  EXPECT_TRUE((*v4)->WriteTo(bytes("x"), self).err.ok());
  auto dialed = DialUDP(Context::Background(), self.String());
  ASSERT_TRUE(dialed);
  (*dialed)->SetWriteDeadline(Now() - seconds(1));
  EXPECT_TRUE(errors::Is((*dialed)->Write(bytes("x")).err, ErrTimeout()));
  (*v4)->Close();
  std::vector<uint8_t> buf(4);
  EXPECT_TRUE(errors::Is((*v4)->ReadFrom(buf).err, ErrClosed()));
  EXPECT_TRUE(errors::Is((*v4)->WriteTo(bytes("x"), *AddrPort::Parse("127.0.0.1:9")).err, ErrClosed()));
}

// ---- the lot at once ----

// Dials whose context is cancelled at any moment — before, during or just
// after the connect — end cleanly either way and leave no descriptor behind.
TEST(SysStress, DialsRacingCancel) {
  Watchdog wd(seconds(100), "DialsRacingCancel");
  const int fdsBefore = countFds();
  {
    auto ln = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln);
    const std::string addr = (*ln)->Addr().String();
    std::thread acceptor([&] {
      while (auto c = (*ln)->Accept()) (*c)->Close();
    });
    std::atomic<int> ok{0}, canceled{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&, t] {
        std::mt19937 rng(t + 100);
        for (int i = 0; i < 150; ++i) {
          auto [ctx, cancel] = WithCancel(Context::Background());
          const int delayUs = int(rng() % 300);
          std::thread canceller([c = cancel, delayUs] {
            std::this_thread::sleep_for(microseconds(delayUs));
            c();
          });
          auto r = DialTCP(ctx, addr);
          if (r) {
            ++ok;
            (*r)->Close();
          } else {
            EXPECT_TRUE(errors::Is(r.error(), ErrCanceled())) << r.error().Text();
            ++canceled;
          }
          canceller.join();
        }
      });
    }
    for (auto& t : ts) t.join();
    (*ln)->Close();
    acceptor.join();
    EXPECT_EQ(ok.load() + canceled.load(), 600);
  }
  EXPECT_EQ(countFds(), fdsBefore);
}

// Many threads read, write, half-close, set deadlines and close the same
// connections at once.  Nothing may crash, hang or leak a descriptor.
TEST(SysStress, RacingCallsNeitherCrashNorHangNorLeak) {
  Watchdog wd(seconds(100), "SysStress");
  const int fdsBefore = countFds();
  {
    auto ln = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln);
    const std::string addr = (*ln)->Addr().String();
    std::atomic<bool> stop{false};
    // An acceptor that hands out server ends.
    Channel<StreamConnPtr> accepted(64);
    std::thread acceptor([&] {
      for (;;) {
        auto c = (*ln)->Accept();
        if (!c) return;
        if (!accepted.SendUntil(*c, Now() + kReleaseBound)) (*c)->Close();
      }
    });

    auto worker = [&](int seed) {
      std::mt19937 rng(seed);
      std::vector<uint8_t> rbuf(8192);
      const std::string chunk(16384, 'z');
      for (int round = 0; round < 25 && !stop; ++round) {
        auto c = DialTCP(Context::Background(), addr);
        if (!c) continue;
        auto s = accepted.RecvFor(kReleaseBound);
        if (!s) {
          (*c)->Close();
          continue;
        }
        StreamConnPtr ends[2] = {*c, *s};
        std::vector<std::thread> ts;
        for (int e = 0; e < 2; ++e) {
          StreamConnPtr me = ends[e];
          ts.emplace_back([me, &rbuf, e] {
            std::vector<uint8_t> buf(e ? 4096 : 8192);
            for (;;) {
              IoResult r = me->Read(buf);
              if (r.err) return;
            }
            (void)rbuf;
          });
          ts.emplace_back([me, &chunk] {
            for (int i = 0; i < 200; ++i) {
              if (me->Write(bytes(chunk)).err) return;
            }
            me->CloseWrite();
          });
        }
        // Meddlers.
        const int delayUs = int(rng() % 3000);
        const int what = int(rng() % 4);
        ts.emplace_back([ends, delayUs, what] {
          std::this_thread::sleep_for(microseconds(delayUs));
          switch (what) {
            case 0:
              ends[0]->SetDeadline(Now() + microseconds(100));
              ends[1]->SetDeadline(Now() - seconds(1));
              break;
            case 1:
              ends[0]->CloseRead();
              ends[1]->CloseWrite();
              break;
            case 2:
              ends[1]->SetReadDeadline(Now() + hours(1));
              ends[0]->SetWriteDeadline(std::nullopt);
              break;
            default:
              break;
          }
          std::this_thread::sleep_for(microseconds(delayUs / 2));
          ends[0]->Close();
          ends[1]->Close();
        });
        // A second closer racing the first.
        ts.emplace_back([ends] {
          ends[1]->Close();
          ends[0]->Close();
        });
        for (auto& t : ts) t.join();
      }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < 6; ++i) workers.emplace_back(worker, i + 1);
    for (auto& t : workers) t.join();
    (*ln)->Close();
    acceptor.join();
    while (auto c = accepted.TryRecv()) (*c)->Close();

    // UDP: readers released by Close while writers hammer.
    for (int round = 0; round < 20; ++round) {
      auto sock = ListenUDP("127.0.0.1:0");
      ASSERT_TRUE(sock);
      auto conn = DialUDP(Context::Background(), (*sock)->LocalAddr().String());
      ASSERT_TRUE(conn);
      std::thread r1([s = *sock] {
        std::vector<uint8_t> b(2048);
        while (!s->ReadFrom(b).err) {
        }
      });
      std::thread r2([c = *conn] {
        std::vector<uint8_t> b(2048);
        while (!c->Read(b).err) {
        }
      });
      std::thread w([c = *conn] {
        for (int i = 0; i < 500; ++i) {
          if (c->Write(bytes("datagram")).err) break;
        }
      });
      std::this_thread::sleep_for(microseconds(round * 100));
      std::thread closer([s = *sock, c = *conn] {
        s->Close();
        c->Close();
      });
      r1.join();
      r2.join();
      w.join();
      closer.join();
    }
  }
  EXPECT_EQ(countFds(), fdsBefore);
}

TEST(OpenFileLimit, SoftLimitRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto raised = RaiseOpenFileLimit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(raised) << raised.error().Text();
  EXPECT_EQ(*raised, static_cast<uint64_t>(saved.rlim_max));
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
}

}  // namespace
}  // namespace base
