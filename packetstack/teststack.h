// Test fixture: a running stack with recording handlers.  Used by the tests
// only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "packetstack/internal.h"
#include "packetstack/lwip_stack.h"
#include "packetstack/testpkt.h"
#include "platform/base/sync.h"

namespace core::teststack {

using namespace testpkt;
using namespace std::chrono_literals;

inline std::shared_ptr<tcpConn> impl(const TCPConnPtr& c) { return std::dynamic_pointer_cast<tcpConn>(c); }

// Records every flow; Handle waits for `gate` when one is set.
class RecordingTCPHandler : public TCPConnHandler {
 public:
  base::Error Handle(const TCPConnPtr& c, const base::AddrPort& target) override {
    base::SignalPtr g;
    {
      std::lock_guard lk(mu);
      conns.push_back(c);
      targets.push_back(target);
      g = gate;
      cv.notify_all();
    }
    if (g) g->Wait();
    std::lock_guard lk(mu);
    return handleErr;
  }

  // The i-th flow (waits up to 5 s); nullptr on time-out.
  TCPConnPtr conn(size_t i) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5s, [&] { return conns.size() > i; });
    return conns.size() > i ? conns[i] : nullptr;
  }

  std::mutex mu;
  base::CondVar cv;
  std::vector<TCPConnPtr> conns;
  std::vector<base::AddrPort> targets;
  base::SignalPtr gate;
  base::Error handleErr;
};

class RecordingUDPHandler : public UDPConnHandler {
 public:
  struct Datagram {
    UDPConnPtr conn;
    Bytes data;
    base::AddrPort dst;
    const uint8_t* where = nullptr;  // where the bytes were when handed over
  };

  base::Error Connect(const UDPConnPtr& c, const base::AddrPort& target) override {
    base::SignalPtr g;
    {
      std::lock_guard lk(mu);
      connects.emplace_back(c, target);
      g = gate;
      cv.notify_all();
    }
    if (g) g->Wait();
    std::lock_guard lk(mu);
    base::Error e = connectErr;
    connectErr = {};
    return e;
  }

  base::Error ReceiveTo(const UDPConnPtr& c, std::span<const uint8_t> data, const base::AddrPort& dst) override {
    std::lock_guard lk(mu);
    datagrams.push_back({c, Bytes(data.begin(), data.end()), dst, data.data()});
    cv.notify_all();
    return {};
  }

  // Waits until n datagrams arrived (up to 5 s).
  bool waitDatagrams(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return datagrams.size() >= n; });
  }
  bool waitConnects(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return connects.size() >= n; });
  }

  std::mutex mu;
  base::CondVar cv;
  std::vector<std::pair<UDPConnPtr, base::AddrPort>> connects;
  std::vector<Datagram> datagrams;
  base::SignalPtr gate;
  base::Error connectErr;  // answered once by the next Connect
};

class StackTest : public ::testing::Test {
 public:
  void SetUp() override {
    tcp = std::make_shared<RecordingTCPHandler>();
    udp = std::make_shared<RecordingUDPHandler>();
    RegisterTCPConnHandler(tcp);
    RegisterUDPConnHandler(udp);
    cap = std::make_unique<Capture>();
    auto s = NewLWIPStack();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    stack = s.value();
  }

  void TearDown() override {
    {
      std::lock_guard lk(tcp->mu);
      if (tcp->gate) tcp->gate->Fire();
    }
    {
      std::lock_guard lk(udp->mu);
      if (udp->gate) udp->gate->Fire();
    }
    if (stack) stack->Close();
    cap.reset();
    RegisterTCPConnHandler(nullptr);
    RegisterUDPConnHandler(nullptr);
    // The recorded flows hold their handler: break the cycle.
    {
      std::lock_guard lk(tcp->mu);
      tcp->conns.clear();
    }
    std::lock_guard lk(udp->mu);
    udp->connects.clear();
    udp->datagrams.clear();
  }

  void send(const Bytes& pkt) {
    auto r = stack->Write(pkt);
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    ASSERT_EQ(r.n, pkt.size());
  }

  AppFlow flow(const char* app, const char* dst) {
    return AppFlow(*cap, [this](const Bytes& b) { send(b); }, AP(app), AP(dst));
  }

  // Connects `f` and returns its flow object.
  TCPConnPtr accept(AppFlow& f) {
    size_t i;
    {
      std::lock_guard lk(tcp->mu);
      i = tcp->conns.size();
    }
    EXPECT_TRUE(f.connect());
    TCPConnPtr c = tcp->conn(i);
    // Until Handle returned, the app's bytes are refused (and a second
    // segment dropped, for the app to send again): wait for it.
    for (int n = 0; c && n < 5000 && impl(c)->currentState() == tcpConnState::Connecting; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return c;
  }

  std::shared_ptr<RecordingTCPHandler> tcp;
  std::shared_ptr<RecordingUDPHandler> udp;
  std::unique_ptr<Capture> cap;
  LWIPStackPtr stack;
};

struct ReadOut {
  base::IoResult r;
  Bytes data;
};

// Reads up to n bytes, giving up after 5 s (the flow is then aborted so that
// the read returns).
inline ReadOut readFor(const TCPConnPtr& c, size_t n) {
  auto fut = std::async(std::launch::async, [c, n] {
    Bytes buf(n);
    base::IoResult r = c->Read(buf);
    buf.resize(r.n);
    return ReadOut{r, buf};
  });
  if (fut.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "Read did not return";
    c->Abort();
  }
  return fut.get();
}

// Reads until `want` bytes arrived or the stream ended (5 s at most).
inline Bytes readAll(const TCPConnPtr& c, size_t want) {
  Bytes got;
  auto fut = std::async(std::launch::async, [&] {
    Bytes buf(4096);
    while (got.size() < want) {
      base::IoResult r = c->Read(buf);
      if (r.err) break;
      got.insert(got.end(), buf.begin(), buf.begin() + long(r.n));
    }
  });
  if (fut.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "Read did not return";
    c->Abort();
  }
  fut.get();
  return got;
}

}  // namespace core::teststack
