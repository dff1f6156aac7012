// A loopback server that takes every connection, and every datagram sent to
// the same port number, and never finishes an answer: once the client has
// spoken it writes `reply` (half an answer, or nothing) and from then on only
// reads.  Tests that a handshake ends with its caller's context dial it,
// through DialEachUntilItsContextEnds below or on their own.
//
//   testsupport::HalfAnsweringServer s("HTTP/1.1 101 Switching Protocols\r\n");
//   ... dial 127.0.0.1:s.port() ...; testsupport::Eventually([&] { return s.Reached() > 0; });
//
// Header-only, so any test binary can use it without linking ztestsupport.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/sysnet.h"

namespace testsupport {

class HalfAnsweringServer {
 public:
  explicit HalfAnsweringServer(std::string reply = {}) : reply_(std::move(reply)) {
    for (int i = 0; i < 20 && !udp_; i++) {
      auto ln = base::ListenTCP("127.0.0.1:0");
      if (!ln) continue;
      auto u = base::ListenUDP("127.0.0.1:" + std::to_string((*ln)->Addr().port));
      if (!u) continue;
      ln_ = std::move(*ln);
      udp_ = *u;
    }
    if (!udp_) return;
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        std::lock_guard lk(mu_);
        conns_.push_back(*c);
        readers_.emplace_back([this, c = *c] {
          uint8_t buf[4096];
          bool answered = false;
          while (!c->Read(buf).err) {
            if (!answered && !reply_.empty()) c->Write({reinterpret_cast<const uint8_t*>(reply_.data()), reply_.size()});
            answered = true;
            reached_++;
          }
        });
      }
    });
    datagrams_ = std::thread([this] {
      uint8_t buf[2048];
      while (!udp_->ReadFrom(buf).err) reached_++;
    });
  }
  ~HalfAnsweringServer() {
    if (!udp_) return;
    ln_->Close();
    udp_->Close();
    acceptor_.join();
    datagrams_.join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->Close();
    for (auto& t : readers_) t.join();
  }
  HalfAnsweringServer(const HalfAnsweringServer&) = delete;
  HalfAnsweringServer& operator=(const HalfAnsweringServer&) = delete;

  bool ok() const { return udp_ != nullptr; }
  uint16_t port() const { return ln_->Addr().port; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  // Reads and datagrams so far: a client has spoken.
  int Reached() const { return reached_.load(); }

 private:
  const std::string reply_;
  std::unique_ptr<base::TCPListener> ln_;
  base::PacketSocketPtr udp_;
  std::thread acceptor_, datagrams_;
  std::atomic<int> reached_{0};
  std::mutex mu_;
  std::vector<base::StreamConnPtr> conns_;  // guarded by mu_
  std::vector<std::thread> readers_;        // guarded by mu_
};

// One row of a table of dials to a HalfAnsweringServer: `dial` returns a
// closer for what it opened (it stays open until the table is done) or its
// error.  A `connects` row has nothing to wait for before its first byte.
using ContextBoundDial = std::function<base::Result<std::function<void()>>(const base::Context&)>;
struct ContextBoundRow {
  std::string name;
  const HalfAnsweringServer* server;
  ContextBoundDial dial;
  bool connects = false;
};
struct ContextBoundOutcome {
  bool reached = false;    // the row's server heard from it, and a `connects` row's dials returned, in time
  base::Error err;         // none: it connected
  int64_t lateMs = 0;      // when it returned after its context ended (negative: before)
};

// Runs each row's dial twice, every dial at once on a thread of its own:
// [0] with a context cancelled once every server was reached (and every
// `connects` row's dials returned), [1] with a deadline: a second, or 30 s
// for a `connects` row (it must not wait, and a busy machine may be slow to
// run it).
inline std::vector<std::array<ContextBoundOutcome, 2>> DialEachUntilItsContextEnds(
    const std::vector<ContextBoundRow>& rows) {
  struct Dial {
    base::CancelFunc cancel;
    std::chrono::steady_clock::time_point endsAt;  // the cancel or the deadline
    std::thread th;
    base::Result<std::function<void()>> got = base::NewError("not returned");
    std::chrono::steady_clock::time_point returnedAt;
    std::atomic<bool> returned{false};
  };
  std::vector<std::array<Dial, 2>> dials(rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    const auto deadline = rows[i].connects ? std::chrono::seconds(30) : std::chrono::seconds(1);
    for (size_t k = 0; k < 2; k++) {
      Dial& d = dials[i][k];
      d.endsAt = std::chrono::steady_clock::now() + deadline;  // no later than the context's own deadline
      auto [ctx, cancel] = k == 0 ? base::WithCancel(base::Context::Background())
                                  : base::WithTimeout(base::Context::Background(), deadline);
      d.cancel = cancel;
      d.th = std::thread([&d, dial = rows[i].dial, ctx = ctx] {
        d.got = dial(ctx);
        d.returnedAt = std::chrono::steady_clock::now();
        d.returned.store(true);
      });
    }
  }
  std::vector<std::array<ContextBoundOutcome, 2>> out(rows.size());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (size_t i = 0; i < rows.size(); i++) {
    auto ready = [&] {
      return rows[i].server->Reached() > 0 && (!rows[i].connects || (dials[i][0].returned && dials[i][1].returned));
    };
    while (!ready() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    out[i][0].reached = out[i][1].reached = ready();
  }
  // What returns now would have returned before its context ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto cancelled = std::chrono::steady_clock::now();
  for (auto& row : dials) {
    row[0].endsAt = cancelled;
    row[0].cancel();
  }
  std::vector<std::function<void()>> closers;
  for (size_t i = 0; i < rows.size(); i++) {
    for (size_t k = 0; k < 2; k++) {
      Dial& d = dials[i][k];
      d.th.join();
      d.cancel();
      out[i][k].lateMs = std::chrono::duration_cast<std::chrono::milliseconds>(d.returnedAt - d.endsAt).count();
      if (d.got) {
        closers.push_back(*d.got);
      } else {
        out[i][k].err = d.got.error();
      }
    }
  }
  for (auto& close : closers) close();
  return out;
}

// Runs the table and checks every dial: its server was reached; a
// `connects` row connected before its context ended; any other returned an
// error, no earlier than its context's end and within 3 s of it.
inline void ExpectEachDialEndsWithItsContext(const std::vector<ContextBoundRow>& rows) {
  const auto outcomes = DialEachUntilItsContextEnds(rows);
  for (size_t i = 0; i < rows.size(); i++) {
    for (size_t k = 0; k < 2; k++) {
      SCOPED_TRACE(rows[i].name + (k == 0 ? ", cancelled" : ", deadline"));
      const ContextBoundOutcome& o = outcomes[i][k];
      EXPECT_TRUE(o.reached) << "the server was never reached, or the dial waited for it";
      if (rows[i].connects) {
        EXPECT_FALSE(o.err) << o.err.Text();
        EXPECT_LT(o.lateMs, 0) << "returned " << o.lateMs << " ms after its context ended";
      } else {
        EXPECT_TRUE(o.err) << "a connection from a server that never answered";
        EXPECT_GE(o.lateMs, 0) << "returned " << -o.lateMs << " ms before its context ended";
        EXPECT_LT(o.lateMs, 3000) << "returned " << o.lateMs << " ms after its context ended";
      }
    }
  }
}

}  // namespace testsupport
