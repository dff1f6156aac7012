/*
 * Drives engine instances built from inline JSON through their dispatcher, router and outbound
 * manager, with loopback servers in this process as the far side. Flow tests force an outbound by
 * its tag, pass bytes or leave the flow waiting, then check how it ends and what is left once
 * Close returns. Configuration tests compare build errors with the expected text, and router tests
 * ask for a route without dialing. One test depends on process-wide state, the loaded libraries
 * and the dial retry policy, so its place before the other h2 dials matters. The last test works
 * on a connection over two pipes, with no instance at all.
 */
#include "platform/engine/instance.h"
#include "platform/engine/link_conn.h"

#include <gtest/gtest.h>
#include <link.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/base/sysnet.h"
#include "platform/engine/handler.h"
#include "platform/engine/mux_client.h"
#include "platform/engine/observatory.h"
#include "platform/engine/proto_util.h"
#include "platform/engine/relay_packet.h"
#include "platform/engine/router.h"
#include "tests/support/half_answering_server.h"
#include "tests/support/support.h"

namespace engine {
namespace {

// A loopback TCP server that echoes every connection until its end.
class Echo {
 public:
  // Port 0 lets the system choose a free port, which port() then reports. The listener is stored
  // before the accept thread starts, because that thread reads ln_ through `this`.
  Echo() {
    auto ln = base::ListenTCP("127.0.0.1:0");
    ln_ = std::move(*ln);
    th_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        // A failed Accept is the loop's only exit; closing the listener in the destructor brings
        // it about.
        if (!c) return;
        // The thread for a connection holds only its own copy of the connection pointer, not
        // `this`. That is why it can be detached and still run after the Echo object has gone.
        std::thread([c = *c] {
          uint8_t buf[4096];
          for (;;) {
            auto r = c->Read(buf);
            if (r.err) break;
            if (c->Write({buf, r.n}).err) break;
          }
          // Passes the client's end of stream back once the echoing is over. A client that closed
          // its write side and reads to the end returns only because of this.
          c->CloseWrite();
        }).detach();
      }
    });
  }
  // The listener closes before the join: the accept thread would otherwise sit in Accept and the
  // join would not return.
  ~Echo() {
    ln_->Close();
    th_.join();
  }
  uint16_t port() const { return ln_->Addr().port; }

 private:
  std::unique_ptr<base::TCPListener> ln_;
  std::thread th_;
};

// Gathers bytes until the first read error. A normal end and a failure look the same here, so
// callers judge by the bytes they get back.
std::string readAll(base::StreamConn& c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto r = c.Read(buf);
    if (r.err) return out;
    out.append(reinterpret_cast<char*>(buf), r.n);
  }
}

// Reports a failed build without stopping the test, since a fatal gtest assertion cannot be used
// in a function that returns a value. The caller gets nullptr in that case and has to assert on it
// before use.
std::shared_ptr<Instance> mustBuild(const std::string& cfg) {
  auto inst = Instance::New(cfg);
  EXPECT_TRUE(inst) << inst.error().Text();
  return inst ? *inst : nullptr;
}

TEST(InstanceTest, ForcedTagReachesFreedomAndEchoesByteForByte) {
  Echo echo;
  // The blackhole stands first in the list, so a flow that ignored the forced tag and took the
  // first outbound would bring no echo.
  auto inst = mustBuild(R"({"outbounds":[{"tag":"hole","protocol":"blackhole"},{"tag":"direct","protocol":"freedom"}]})");
  ASSERT_TRUE(inst);
  auto c = inst->DialTCP(base::Context::Background(), {Network::kTCP, "127.0.0.1", echo.port()}, ForcedTag("direct"));
  ASSERT_TRUE(c) << c.error().Text();
  // 100000 bytes is far more than one 4096-byte buffer, so the data crosses in at least 25 reads.
  // The values i * 7 modulo 256 repeat only after 256 bytes (byte 37 is 259, stored as 3), so
  // lost, repeated or swapped pieces show up in the comparison.
  std::string msg(100000, 'a');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 7);
  // After this write the client closes its write side. Echo sees that end, closes its own side in
  // turn, and only then does readAll below return.
  ASSERT_FALSE((*c)->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}).err);
  (*c)->CloseWrite();
  EXPECT_EQ(readAll(**c), msg);
}

TEST(InstanceTest, BlackholeEndsTheFlowAndReportsIt) {
  auto inst = mustBuild(R"({"outbounds":[{"tag":"hole","protocol":"blackhole"}]})");
  ASSERT_TRUE(inst);
  base::Signal got;
  base::Error seen;
  DispatchOptions o = ForcedTag("hole");
  // The sink runs outside this thread's control, so it stores the error first and fires the signal
  // second; the test reads `seen` only after the wait on `got`.
  o.errorSink = [&](const base::Error& e) {
    seen = e;
    got.Fire();
  };
  auto c = inst->DialTCP(base::Context::Background(), {Network::kTCP, "127.0.0.1", 9}, o);
  // The dial itself succeeds even though the outbound refuses traffic: the caller gets its link,
  // and the failure arrives later through the read and the error sink.
  ASSERT_TRUE(c);
  uint8_t b[8];
  EXPECT_TRUE((*c)->Read(b).err);
  // The read may fail before the sink has been called, so the report is waited for separately.
  ASSERT_TRUE(got.WaitFor(base::seconds(2)));
  EXPECT_TRUE(base::errors::Is(seen, ErrBlackholed()));
}

// Closing an instance ends its flows and returns only once their tasks are
// over: nothing of a closed instance keeps running behind its owner's back
// (a late error report into a destroyed owner, or into the process's exit).
TEST(InstanceTest, CloseEndsTheFlowsAndWaitsForTheirTasks) {
  Echo echo;
  auto inst = mustBuild(R"({"outbounds":[{"tag":"direct","protocol":"freedom"}]})");
  ASSERT_TRUE(inst);
  std::atomic<int> late{0};
  std::atomic<bool> closed{false};
  DispatchOptions o = ForcedTag("direct");
  // Counts only the reports that arrive after Close has returned, because `closed` is set after
  // that call. Reports made while Close is still ending the flows are expected and not counted.
  o.errorSink = [&](const base::Error&) {
    if (closed.load()) late++;
  };
  std::vector<base::StreamConnPtr> conns;
  for (int i = 0; i < 4; i++) {
    auto c = inst->DialTCP(base::Context::Background(), {Network::kTCP, "127.0.0.1", echo.port()}, o);
    ASSERT_TRUE(c) << c.error().Text();
    // A full round trip on each connection proves that its flow is really running, so the count of
    // 4 below does not depend on timing.
    uint8_t b[2] = {'h', 'i'};
    ASSERT_FALSE((*c)->Write(b).err);
    uint8_t got[2];
    ASSERT_FALSE(base::ReadFull(**c, got).err);
    conns.push_back(*c);
  }
  EXPECT_EQ(inst->dispatcher().Running(), 4);
  inst->Close();
  closed.store(true);
  EXPECT_EQ(inst->dispatcher().Running(), 0);
  uint8_t b[4];
  // The connections handed out earlier are still held here; Close has to make their reads fail
  // rather than leave them waiting.
  for (auto& c : conns) EXPECT_TRUE(c->Read(b).err);
  // A closed instance refuses new flows at once with its own error, although the echo server is
  // still listening.
  auto again = inst->DialTCP(base::Context::Background(), {Network::kTCP, "127.0.0.1", echo.port()}, o);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "engine instance closed");
  EXPECT_EQ(late.load(), 0);
}

// True when a shared object whose file name holds `name` is loaded.
bool sharedObjectLoaded(const char* name) {
  // dl_iterate_phdr stops at the first callback that returns non-zero and hands that value back,
  // so 1 means found and 0 means the whole list was walked. The const_cast is needed for the void*
  // argument; the callback only reads the name.
  return dl_iterate_phdr(
             [](dl_phdr_info* info, size_t, void* want) {
               // The name is checked for null first because strstr needs a real string.
               return info->dlpi_name && std::strstr(info->dlpi_name, static_cast<const char*>(want)) ? 1 : 0;
             },
             const_cast<char*>(name)) != 0;
}

// HTTP/2's library is opened by the first h2 dial, not by the program's
// start nor by building a configuration that names h2.  (The other tests of
// this program that dial h2 come after it; a program linked with the library
// fails here.)
TEST(InstanceTest, HTTP2LibraryLoadsOnTheFirstH2Dial) {
  ASSERT_FALSE(sharedObjectLoaded("libnghttp2")) << "loaded at start: the engine links libnghttp2";
  RetryPolicy saved = dialRetryPolicy;
  // One attempt keeps the expected refusal from being repeated. The policy is a global shared with
  // the other tests, so the saved value is put back at the end.
  dialRetryPolicy.attempts = 1;
  // A port nobody listens on: the dial fails after the library is opened.
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  // The listener exists only to obtain a port number; it is closed right after, so that the later
  // dial meets no server.
  uint16_t port = (*ln)->Addr().port;
  (*ln)->Close();
  auto inst = mustBuild(R"({"outbounds":[{"tag":"h2","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                        std::to_string(port) +
                        R"(,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]},"streamSettings":)"
                        R"({"network":"h2","security":"tls","tlsSettings":{"serverName":"h2.test"}}}]})");
  ASSERT_TRUE(inst);
  // Building the h2 outbound must leave the library unloaded; this check sits between the build
  // and the first dial to tell the two apart.
  EXPECT_FALSE(sharedObjectLoaded("libnghttp2"));
  auto c = inst->DialTCP(base::Context::Background(), {Network::kTCP, "127.0.0.1", 80}, ForcedTag("h2"));
  // Either outcome is accepted: the dial may fail at once, or give a connection whose flow fails
  // behind it. In the second case reading to the end waits until the outbound has tried, so the
  // library check below does not come too early.
  if (c) {  // the flow ends once the outbound's dial has failed
    (void)(*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1));
    EXPECT_EQ(readAll(**c), "");
  }
  EXPECT_TRUE(sharedObjectLoaded("libnghttp2"));
  inst->Close();
  dialRetryPolicy = saved;
}

// Every outbound's flow through a server that takes the connection and then
// stays silent, or sends half an answer and stops, ends with the flow's
// context (cancelled, or its deadline passed), and the dispatcher's end
// notice follows once its task is over.  One row per outbound, transport
// and security layer the engine dials, each with a server of its own and
// two flows (one cancelled, one with a deadline), all rows at once.
TEST(InstanceTest, AFlowWaitingForItsServersAnswerEndsWithItsContext) {
  const std::string id = R"("id":"b831381d-6324-4d53-ad4f-8cda48b30811")";
  // {port} is a placeholder, filled in below once the row's server has its port. The text has no
  // outer braces, so each protocol can add its own members beside the address.
  const std::string at = R"("address":"127.0.0.1","port":{port})";  // the row's server
  const std::string socks = R"("protocol":"socks","settings":{"servers":[{)" + at + "}]}";
  const std::string http = R"("protocol":"http","settings":{"servers":[{)" + at + "}]}";
  const std::string trojan = R"("protocol":"trojan","settings":{"servers":[{)" + at + R"(,"password":"p"}]})";
  const std::string vless = R"("protocol":"vless","settings":{"vnext":[{)" + at + R"(,"users":[{)" + id + "}]}]}";
  const std::string vmess =
      R"("protocol":"vmess","settings":{"vnext":[{)" + at + R"(,"users":[{)" + id + R"(,"security":"aes-128-gcm"}]}]})";
  const std::string ss =
      R"("protocol":"shadowsocks","settings":{"servers":[{)" + at + R"(,"method":"aes-128-gcm","password":"p"}]})";
  const std::string hysteria = R"("protocol":"hysteria","settings":{"version":2,)" + at +
                               R"(},"streamSettings":{"network":"hysteria","security":"tls",)"
                               R"("tlsSettings":{"serverName":"silent.test"},"hysteriaSettings":{"version":2,"auth":"p"}})";
  // Leaves the tlsSettings object open so that a row can add members such as the fingerprint. Rows
  // close it with two braces, one for tlsSettings and one for streamSettings, while the reality
  // text below closes its own object and needs just one more.
  const std::string tls = R"("security":"tls","tlsSettings":{"serverName":"silent.test")";
  const std::string reality =
      R"("security":"reality","realitySettings":{"serverName":"silent.test",)"
      R"("publicKey":"SBtUNt3ZQqlQ2e1wfxa4XQW7fhpo7mlv4I5FN6PMxXo","shortId":"6ba85179e30d4fc2"})";
  struct Case {
    const char* name;
    Network network;
    std::string outbound;  // the members after the tag
    // What the server sends before it falls silent; empty for a server that sends nothing. Replies
    // holding a zero byte are built with an explicit length, since a plain literal would be cut
    // there: the one-byte reply "\x00" would become empty.
    std::string reply = {};
  } cases[] = {
      {"socks", Network::kTCP, socks},
      {"socks udp", Network::kUDP, socks},
      {"socks, method chosen", Network::kTCP, socks, std::string("\x05\x00", 2)},
      {"http", Network::kTCP, http},
      {"http, status line only", Network::kTCP, http, "HTTP/1.1 200 Connection established\r\n"},
      {"trojan", Network::kTCP, trojan},
      {"trojan udp", Network::kUDP, trojan},
      {"vless", Network::kTCP, vless},
      {"vless udp", Network::kUDP, vless},
      {"vless, version only", Network::kTCP, vless, std::string("\x00", 1)},
      {"vmess", Network::kTCP, vmess},
      {"vmess, part of the header", Network::kTCP, vmess, "0123456789"},
      {"shadowsocks", Network::kTCP, ss},
      {"shadowsocks udp", Network::kUDP, ss},
      {"shadowsocks 2022", Network::kTCP,
       R"("protocol":"shadowsocks","settings":{"servers":[{)" + at +
           R"(,"method":"2022-blake3-aes-128-gcm","password":"AAECAwQFBgcICQoLDA0ODw=="}]})"},
      {"tls", Network::kTCP, vless + R"(,"streamSettings":{)" + tls + "}}"},
      // A record that announces a ServerHello and stops after two bytes.
      {"tls, half a record", Network::kTCP, vless + R"(,"streamSettings":{)" + tls + "}}",
       std::string("\x16\x03\x03\x00\x7a\x02\x00", 7)},
      {"tls fingerprinted", Network::kTCP, vless + R"(,"streamSettings":{)" + tls + R"(,"fingerprint":"chrome"}})"},
      {"reality with vision", Network::kTCP,
       R"("protocol":"vless","settings":{"vnext":[{)" + at + R"(,"users":[{)" + id +
           R"(,"flow":"xtls-rprx-vision"}]}]},"streamSettings":{)" + reality + "}"},
      {"websocket", Network::kTCP, vless + R"(,"streamSettings":{"network":"ws"})"},
      {"websocket, status line only", Network::kTCP, vless + R"(,"streamSettings":{"network":"ws"})",
       "HTTP/1.1 101 Switching Protocols\r\n"},
      {"h2", Network::kTCP, vless + R"(,"streamSettings":{"network":"h2",)" + tls + "}}"},
      {"xhttp", Network::kTCP, vless + R"(,"streamSettings":{"network":"xhttp"})"},
      {"xhttp, status line only", Network::kTCP, vless + R"(,"streamSettings":{"network":"xhttp"})",
       "HTTP/1.1 200 OK\r\n"},
      {"xhttp stream-up", Network::kTCP,
       vless + R"(,"streamSettings":{"network":"xhttp","xhttpSettings":{"mode":"stream-up"}})"},
      {"xhttp stream-one", Network::kTCP,
       vless + R"(,"streamSettings":{"network":"xhttp","xhttpSettings":{"mode":"stream-one"}})"},
      {"xhttp over tls", Network::kTCP, vless + R"(,"streamSettings":{"network":"xhttp",)" + tls + "}}"},
      {"xhttp over reality", Network::kTCP, vless + R"(,"streamSettings":{"network":"xhttp",)" + reality + "}"},
      {"hysteria", Network::kTCP, hysteria},
      {"hysteria udp", Network::kUDP, hysteria},
  };
  // Far enough out for every row's server to be reached first.
  const base::Duration deadline = base::seconds(1);
  // One flow and the times it is judged by. The end notice gets its own copies of the two shared
  // pointers, so it stays valid whatever happens to this struct.
  struct Flow {
    base::Context ctx;
    base::CancelFunc cancel;
    base::TimePoint endsAt;  // the cancel or the deadline
    // Nanoseconds on the clock of base::Now(), kept as a plain integer so that it can be atomic; 0
    // until the flow has ended.
    std::shared_ptr<std::atomic<int64_t>> endedAt = std::make_shared<std::atomic<int64_t>>(0);
    base::SignalPtr ended = base::Signal::Make();
  };
  // Members are destroyed in reverse order: the flows' contexts first, then the instance, then the
  // server it talks to.
  struct Row {
    std::unique_ptr<testsupport::HalfAnsweringServer> server;
    std::shared_ptr<Instance> inst;
    Flow flows[2];  // cancelled, deadline
  };
  // Turns a time point into an integer that can be subtracted. Given TimePoint{} plus 3 s, it also
  // yields that span in nanoseconds, 3000000000, for the upper limit below.
  auto nanos = [](base::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  // Rows are all started before any is waited for, so their one-second deadlines run side by side
  // and not one after another.
  std::vector<Row> rows(std::size(cases));
  for (size_t i = 0; i < rows.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Row& r = rows[i];
    // The server comes first because its port has to go into the outbound's JSON.
    r.server = std::make_unique<testsupport::HalfAnsweringServer>(c.reply);
    ASSERT_TRUE(r.server->ok());
    std::string outbound = c.outbound;
    // Replaces the placeholder wherever it occurs. The loop ends because the inserted digits can
    // never form a new placeholder.
    for (size_t pos = outbound.find("{port}"); pos != std::string::npos; pos = outbound.find("{port}"))
      outbound.replace(pos, 6, std::to_string(r.server->port()));
    r.inst = mustBuild(R"({"outbounds":[{"tag":"px",)" + outbound + "}]}");
    ASSERT_TRUE(r.inst);
    for (int k = 0; k < 2; k++) {
      Flow& f = r.flows[k];
      // Taken before the context is made, so the context's real deadline is the same or slightly
      // later, and a flow that ends on time cannot appear to have ended early. For the flow to be
      // cancelled the value is replaced at the moment of cancelling.
      f.endsAt = base::Now() + deadline;  // no later than the context's own deadline
      std::tie(f.ctx, f.cancel) = k == 0 ? base::WithCancel(base::Context::Background())
                                         : base::WithTimeout(base::Context::Background(), deadline);
      DispatchOptions o = ForcedTag("px");
      // The time is stored before the signal fires, so whoever wakes from the wait reads a
      // finished value.
      o.ended = [endedAt = f.endedAt, ended = f.ended, nanos] {
        endedAt->store(nanos(base::Now()));
        ended->Fire();
      };
      // Dispatch serves TCP and UDP rows through the same call. The address given is the flow's
      // destination; the outbound itself connects to the row's server.
      auto link = r.inst->Dispatch(f.ctx, {c.network, "127.0.0.1", 9}, o);
      ASSERT_TRUE(link) << link.error().Text();
      // The client's first bytes: a datagram flow sends nothing before them.
      BufferPtr first = NewBuffer();
      first->Append(std::vector<uint8_t>{'h', 'i'});
      MultiBuffer mb;
      mb.push_back(std::move(first));
      (void)link->writer->WriteMultiBuffer(std::move(mb));
    }
  }
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    // Without this check a row could pass although its flow never got as far as waiting for an
    // answer.
    EXPECT_TRUE(testsupport::Eventually([&] { return rows[i].server->Reached() > 0; }, base::seconds(5)))
        << "the server was never reached";
  }
  // What ends now would have ended before its context.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // One time, taken before the first cancel, serves for the whole set. Rows cancelled later in the
  // loop are measured from slightly too early, which can only make them look later, never early.
  const base::TimePoint cancelled = base::Now();
  for (auto& r : rows) {
    r.flows[0].endsAt = cancelled;
    r.flows[0].cancel();
  }
  for (size_t i = 0; i < rows.size(); i++) {
    for (int k = 0; k < 2; k++) {
      SCOPED_TRACE(std::string(cases[i].name) + (k == 0 ? ", cancelled" : ", deadline"));
      Flow& f = rows[i].flows[k];
      // The wait is counted from when the context ended, not from now, so checking rows one after
      // another gives later rows no extra time. A flow still running is recorded and skipped, and
      // the remaining rows are still checked.
      if (!f.ended->WaitUntil(f.endsAt + base::seconds(3))) {
        ADD_FAILURE() << "still running 3 s after its context ended";
        continue;
      }
      // Positive when the flow ended after its context: an end 40 ms later gives 40000000.
      // Negative means that something other than the context ended the flow, which the first check
      // below rejects.
      const int64_t late = f.endedAt->load() - nanos(f.endsAt);
      EXPECT_GE(late, 0) << "ended " << -late / 1000000 << " ms before its context";
      EXPECT_LT(late, nanos(base::TimePoint{} + base::seconds(3))) << "ended " << late / 1000000 << " ms after its context";
    }
    // Both flows have given their end notice by now, so the dispatcher must count none.
    EXPECT_EQ(rows[i].inst->dispatcher().Running(), 0) << cases[i].name;
  }
  // Nothing a flow started waits on its server any more: the instance's
  // close finds no task to wait for.
  for (size_t i = 0; i < rows.size(); i++) {
    rows[i].flows[1].cancel();
    // Each Close is timed by itself, so one slow row is named and does not count against the
    // others.
    const base::TimePoint closing = base::Now();
    rows[i].inst->Close();
    EXPECT_LT(base::Now() - closing, base::seconds(2)) << cases[i].name << ": a task outlived its flow";
  }
}

// Close waits until the flow tasks have dropped what they held, not only
// until their work is done: the caller's error sink here takes a moment to
// go, and it must be gone by the time Close returns (else the task keeps
// running behind a closed instance, into the process's exit).
TEST(InstanceTest, CloseReturnsOnceTheFlowTasksDroppedWhatTheyHeld) {
  auto inst = mustBuild(R"({"outbounds":[{"tag":"hole","protocol":"blackhole"}]})");
  ASSERT_TRUE(inst);
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  // Marks the moment when the last owner lets go. The sleep comes before the store, so a Close
  // that returned too early would find the flag still false. The flag is shared with the test
  // because it has to be readable after this object is gone.
  struct SlowToDrop {
    std::shared_ptr<std::atomic<bool>> dropped;
    ~SlowToDrop() {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (dropped) dropped->store(true);
    }
  };
  // Declared outside the block below because the sink refers to it and outlives that block.
  base::Signal reported;
  {
    // The block leaves the flow as the only holder of the object: `held` is reset once the sink
    // has its copy, and the options and the connection go at the closing brace. Otherwise the
    // test's own references would keep the flag false.
    auto held = std::make_shared<SlowToDrop>();
    held->dropped = dropped;
    DispatchOptions o = ForcedTag("hole");
    o.errorSink = [held, &reported](const base::Error&) { reported.Fire(); };
    held.reset();
    auto c = inst->DialTCP(base::Context::Background(), {Network::kTCP, "127.0.0.1", 9}, o);
    ASSERT_TRUE(c) << c.error().Text();
  }
  // Waiting for the report first means that Close is called when the flow's work is over and only
  // the release of its captures may remain.
  ASSERT_TRUE(reported.WaitFor(base::seconds(2)));
  inst->Close();
  EXPECT_TRUE(dropped->load()) << "Close returned while the flow task still held its error sink";
  EXPECT_EQ(inst->dispatcher().Running(), 0);
}

// Mux.Cool workers carry their instance as owner, except those of an
// XHTTP outbound.
TEST(InstanceTest, MuxWorkersCarryTheirInstanceExceptOverXHTTP) {
  struct Case {
    const char* network;
    bool owned;
  };
  // Both "xhttp" and "splithttp" are expected to give workers without an owner; tcp and ws show
  // the ordinary case.
  for (const Case& c : {Case{"tcp", true}, Case{"ws", true}, Case{"xhttp", false}, Case{"splithttp", false}}) {
    // The instance is built but never started or dialed, so nothing has to listen on port 1.
    auto inst = Instance::New(std::string(R"({"outbounds":[{"tag":"m","protocol":"vless","mux":{"enabled":true},)") +
                              R"("settings":{"vnext":[{"address":"127.0.0.1","port":1,"users":[{"id":"0d3c5a1e-4b7f-4e0a-9c2d-8f6e1b2a3c4d"}]}]},)" +
                              R"("streamSettings":{"network":")" + c.network + R"("}}]})");
    ASSERT_TRUE(inst) << c.network << ": " << inst.error().Text();
    // The outbound manager hands out a general handler type. Each cast gives nullptr if the
    // concrete type differs, and the assertion after it stops the test before such a pointer is
    // used.
    auto* h = dynamic_cast<ProxyHandler*>((*inst)->outbounds().GetHandler("m").get());
    ASSERT_NE(h, nullptr);
    auto* m = dynamic_cast<ClientManager*>(h->muxTCP());
    ASSERT_NE(m, nullptr) << c.network;
    // Compares identity: the owner must be this very instance, or null where no owner is expected.
    EXPECT_EQ(m->picker().factory().Owner(), c.owned ? inst->get() : nullptr) << c.network;
  }
}

TEST(InstanceTest, MissingForcedTagFails) {
  auto inst = mustBuild(R"({"outbounds":[{"tag":"direct","protocol":"freedom"}]})");
  ASSERT_TRUE(inst);
  // An unknown forced tag fails in the dial call itself and does not fall back to "direct", unlike
  // the blackhole, whose error comes only after a successful dial.
  auto c = inst->DialTCP(base::Context::Background(), {Network::kTCP, "127.0.0.1", 9}, ForcedTag("nope"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "outbound \"nope\" does not exist");
}

TEST(InstanceTest, BuildErrorsNameTagAndKeyWithoutSecrets) {
  // `want` is the complete message: the outbound's tag, the path of the offending key, then the
  // reason.
  struct Case {
    const char* outbound;
    const char* want;
  };
  const Case cases[] = {
      {R"({"tag":"a","protocol":"wireguard2"})", R"(outbound "a": protocol: unknown protocol "wireguard2")"},
      {R"({"tag":"b","protocol":"freedom","streamSettings":{"network":"grpc"}})",
       R"(outbound "b": streamSettings.network: transport "grpc" is not supported)"},
      {R"({"tag":"c","protocol":"freedom","streamSettings":{"network":"xhttp","xhttpSettings":{"mode":"sideways"}}})",
       R"(outbound "c": streamSettings.xhttpSettings.mode: must be "auto", "packet-up", "stream-up" or "stream-one")"},
      {R"({"tag":"d","protocol":"freedom","streamSettings":{"security":"reality"}})",
       R"(outbound "d": streamSettings.realitySettings: must be an object)"},
      {R"({"tag":"r1","protocol":"freedom","streamSettings":{"security":"reality","realitySettings":{"serverName":"a.test"}}})",
       R"(outbound "r1": streamSettings.realitySettings.publicKey: is required)"},
      {R"({"tag":"r2","protocol":"freedom","streamSettings":{"security":"reality","realitySettings":{"publicKey":"c2VjcmV0LWJ1dC13cm9uZy1zaXpl"}}})",
       R"(outbound "r2": streamSettings.realitySettings.publicKey: must be 32 bytes in base64)"},
      {R"({"tag":"r3","protocol":"freedom","streamSettings":{"security":"reality","realitySettings":{"publicKey":"l0xj0L1gUunAHUqr0lEPwq6mJDnrvQTdVRAUfjQmQl0","shortId":"abc"}}})",
       R"(outbound "r3": streamSettings.realitySettings.shortId: must be at most 16 hexadecimal digits, an even count)"},
      {R"({"tag":"r4","protocol":"freedom","streamSettings":{"security":"reality","realitySettings":{"publicKey":"l0xj0L1gUunAHUqr0lEPwq6mJDnrvQTdVRAUfjQmQl0","mldsa65Verify":"AAAA"}}})",
       R"(outbound "r4": streamSettings.realitySettings.mldsa65Verify: ML-DSA-65 verification of the server is not supported)"},
      {R"({"tag":"e","protocol":"freedom","streamSettings":{"security":"tls","tlsSettings":{"allowInsecure":true}}})",
       R"(outbound "e": streamSettings.tlsSettings.allowInsecure: certificate verification cannot be turned off without a pinned certificate (pinnedPeerCertificateChainSha256))"},
      {R"({"tag":"x","protocol":"freedom","streamSettings":{"security":"xtls"}})",
       R"(outbound "x": streamSettings.security: security "xtls" is not supported)"},
      {R"({"tag":"f","protocol":"freedom","streamSettings":{"network":"carrier-pigeon"}})",
       R"(outbound "f": streamSettings.network: transport "carrier-pigeon" is not supported)"},
      {R"({"tag":"g","protocol":"freedom","settings":{"redirect":5}})", R"(outbound "g": settings.redirect: must be a text)"},
      {R"({"tag":"h","protocol":"freedom","streamSettings":{"network":"h2"}})",
       R"(outbound "h": streamSettings.security: the h2 transport needs "tls")"},
      {R"({"tag":"m","protocol":"vmess","settings":{"vnext":[{"address":"a","port":1,"users":[{"id":"6b7d7c3e-5a46-4e7a-9d51-0e3c7a4f3b21","alterId":4}]}]}})",
       R"(outbound "m": settings.vnext[0].users[0].alterId: legacy VMess headers (alterId above 0) are not supported)"},
      {R"({"tag":"v","protocol":"vless","settings":{"vnext":[{"address":"a","port":1,"users":[{"id":"secret-id-that-is-way-too-long-for-a-name"}]}]}})",
       R"(outbound "v": settings.vnext[0].users[0].id: must be a UUID)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outbound);
    base::Error e = CheckOutboundJSON(c.outbound);
    // Exact comparison is what keeps secrets out: a message that repeated the malformed id of
    // outbound "v" or the key of "r2" would differ from the text expected here. Names such as an
    // unknown protocol or transport are repeated on purpose.
    EXPECT_EQ(e.Text(), c.want);
  }
  // An empty error converts to false, so EXPECT_FALSE here means that the outbound builds.
  EXPECT_FALSE(CheckOutboundJSON(R"({"tag":"ok","protocol":"freedom"})"));
  // The shortId has 16 digits, the most that is allowed; the three digits "abc" in case "r3" fail
  // for their odd count.
  EXPECT_FALSE(CheckOutboundJSON(
      R"({"tag":"reality","protocol":"freedom","streamSettings":{"security":"reality","realitySettings":{"publicKey":"l0xj0L1gUunAHUqr0lEPwq6mJDnrvQTdVRAUfjQmQl0","shortId":"0123456789abcdef","fingerprint":"golang"}}})"));
  // Only the start of the message is compared, up to the rejected name, so the wording after it
  // may change freely.
  EXPECT_NE(CheckOutboundJSON(
                R"({"tag":"r5","protocol":"freedom","streamSettings":{"security":"reality","realitySettings":{"publicKey":"l0xj0L1gUunAHUqr0lEPwq6mJDnrvQTdVRAUfjQmQl0","fingerprint":"netscape"}}})")
                .Text()
                .find(R"(outbound "r5": streamSettings.realitySettings.fingerprint: fingerprint "netscape")"),
            std::string::npos);
  // A single server may also be written straight into `settings`, without the vnext and users
  // lists.
  EXPECT_FALSE(CheckOutboundJSON(
      R"({"tag":"flat","protocol":"vless","settings":{"address":"a.test","port":443,"id":"6b7d7c3e-5a46-4e7a-9d51-0e3c7a4f3b21","encryption":"none"}})"));
  // The counterpart of case "e": allowInsecure is accepted here because a pinned certificate hash
  // comes with it.
  EXPECT_FALSE(CheckOutboundJSON(
      R"({"tag":"pinned","protocol":"freedom","streamSettings":{"security":"tls","tlsSettings":{"allowInsecure":true,"pinnedPeerCertificateChainSha256":["47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="]}}})"));
  // Needs a whole configuration, since CheckOutboundJSON sees one outbound at a time and cannot
  // notice a tag used twice.
  auto dup = Instance::New(R"({"outbounds":[{"tag":"x","protocol":"freedom"},{"tag":"x","protocol":"blackhole"}]})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), R"(outbound "x": tag: used by more than one outbound)");
}

TEST(InstanceTest, RouterRulesBalancerAndOverride) {
  auto inst = mustBuild(R"({
    "outbounds":[{"tag":"direct","protocol":"freedom"},{"tag":"leg-a","protocol":"blackhole"},
                 {"tag":"leg-b","protocol":"blackhole"},{"tag":"dns-out","protocol":"blackhole"}],
    "routing":{
      "balancers":[{"tag":"pool","selector":["leg-"],"strategy":{"type":"roundRobin"}}],
      "rules":[{"type":"field","network":"udp","port":"53","outboundTag":"dns-out"},
               {"type":"field","domain":["domain:example.test"],"outboundTag":"direct"},
               {"type":"field","ip":["10.0.0.0/8"],"port":"1000-2000","balancerTag":"pool"}]}})");
  ASSERT_TRUE(inst);
  Router& r = inst->router();
  base::Context bg;
  // Both conditions of the first rule hold here. The same port over TCP, next, matches no rule,
  // and the result is then an empty tag, not an error.
  EXPECT_EQ(*r.PickRoute(bg, {Network::kUDP, "1.1.1.1", 53}), "dns-out");
  EXPECT_EQ(*r.PickRoute(bg, {Network::kTCP, "1.1.1.1", 53}), "");
  // "domain:" covers subdomains but only at a dot, so "notexample.test" on the next line does not
  // match, although it ends in the same letters.
  EXPECT_EQ(*r.PickRoute(bg, {Network::kTCP, "www.example.test", 443}), "direct");
  EXPECT_EQ(*r.PickRoute(bg, {Network::kTCP, "notexample.test", 443}), "");
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.insert(*r.PickRoute(bg, {Network::kTCP, "10.1.2.3", 1500}));
  EXPECT_EQ(seen, (std::set<std::string>{"leg-a", "leg-b"}));
  // The address still matches but port 2500 does not; a rule applies only when each of its
  // conditions holds.
  EXPECT_EQ(*r.PickRoute(bg, {Network::kTCP, "10.1.2.3", 2500}), "");
  ASSERT_TRUE(r.SetOverrideTarget("pool", "leg-b"));
  // Repeated picks are needed because round robin could give "leg-b" once by itself; three in a
  // row show that the override holds.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*r.PickRoute(bg, {Network::kTCP, "10.1.2.3", 1500}), "leg-b");
  EXPECT_EQ(r.GetOverrideTarget("pool"), "leg-b");
  r.SetOverrideTarget("pool", "");
  // Overriding a balancer that does not exist is reported as false.
  EXPECT_FALSE(r.SetOverrideTarget("nope", "x"));
}

// Rules on the application protocol and the inbound tag match only what the
// dispatch's hints say; a connection without hints passes them by.
TEST(InstanceTest, RouterRulesOnProtocolAndInboundTagReadTheHints) {
  auto inst = mustBuild(R"({
    "outbounds":[{"tag":"direct","protocol":"freedom"},{"tag":"bt","protocol":"blackhole"},
                 {"tag":"from-tun","protocol":"blackhole"},{"tag":"both","protocol":"blackhole"}],
    "routing":{"rules":[{"type":"field","protocol":["http"],"inboundTag":["tun-in"],"outboundTag":"both"},
                        {"type":"field","protocol":["bittorrent","tls"],"outboundTag":"bt"},
                        {"type":"field","inboundTag":["tun-in"],"outboundTag":"from-tun"}]}})");
  ASSERT_TRUE(inst);
  Router& r = inst->router();
  // The cases also fix the rule order: the first match wins. "http" with "tun-in" fits the first
  // and third rules and gives "both"; "bittorrent" with "tun-in" fits the second and third and
  // gives "bt". "http" without a tag fits none, because the first rule needs both conditions.
  struct Case {
    // Tells a context that carries no hints at all from one whose hints are present but empty;
    // neither may match a rule.
    std::optional<RouteHints> hints;
    const char* want;
  } cases[] = {
      {std::nullopt, ""},
      {RouteHints{}, ""},
      {RouteHints{"bittorrent", ""}, "bt"},
      {RouteHints{"tls", "elsewhere"}, "bt"},
      {RouteHints{"http", ""}, ""},
      {RouteHints{"http", "tun-in"}, "both"},
      {RouteHints{"dns", "tun-in"}, "from-tun"},
      {RouteHints{"bittorrent", "tun-in"}, "bt"},
      {RouteHints{"", "other-in"}, ""},
  };
  for (const auto& c : cases) {
    base::Context ctx = base::Context::Background();
    // Hints travel in the context under the address of kRouteHintsKey, so PickRoute needs no extra
    // parameter for them.
    if (c.hints) ctx = base::WithValue(ctx, &kRouteHintsKey, *c.hints);
    SCOPED_TRACE(c.hints ? c.hints->protocol + "/" + c.hints->inboundTag : "no hints");
    auto tag = r.PickRoute(ctx, {Network::kTCP, "192.0.2.1", 443});
    ASSERT_TRUE(tag) << tag.error().Text();
    EXPECT_EQ(*tag, c.want);
  }
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// Setting a read deadline wakes a Read already waiting without one.
TEST(LinkConnTest, ReadDeadlineSetDuringAWaitingRead) {
  // The connection reads from `down` and writes to `up`; the test plays the far side by writing
  // into `down`.
  PipePair up = NewPipe(), down = NewPipe();
  LinkStreamConn c(Link{down.reader, up.writer}, {}, {});
  // Written by the reader thread and looked at only after the join, so it needs no lock.
  base::IoResult got;
  std::thread reader([&] {
    uint8_t b[8];
    got = c.Read(b);
  });
  // Gives the reader time to be waiting inside Read before the deadline is set, which is the case
  // under test.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  base::TimePoint set = base::Now();
  c.SetReadDeadline(base::Now() + base::milliseconds(20));
  reader.join();
  EXPECT_TRUE(base::errors::Is(got.err, base::ErrTimeout())) << got.err.Text();
  // The deadline is 20 ms away; the wide limit of one second allows for a busy machine while still
  // showing that the read was woken.
  EXPECT_LT(base::Now() - set, base::seconds(1));
  EXPECT_EQ(down.writer->ReadCount(), 0u);
  // The old deadline has passed and would fail the next read as well, so it is removed first. The
  // read below then shows that a timeout does not end the connection: the two bytes written
  // afterwards still arrive.
  c.SetReadDeadline(std::nullopt);
  ASSERT_FALSE(down.writer->WriteMultiBuffer(CopyToMultiBuffer(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>("hi"), 2))));
  uint8_t b[8];
  auto r = c.Read(b);
  EXPECT_EQ(r.n, 2u);
}

}  // namespace
}  // namespace engine
