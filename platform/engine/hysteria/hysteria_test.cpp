// The Hysteria 2 client: its codecs, its packet layer, and the client
// against our test server on loopback (streams, UDP sessions, refusals,
// masks, hopping, the shared connection's lifecycle).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <link.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include "platform/base/sysnet.h"
#include "platform/engine/hysteria/brutal.h"
#include "platform/engine/hysteria/client.h"
#include "platform/engine/hysteria/h3.h"
#include "platform/engine/hysteria/packet.h"
#include "platform/engine/hysteria/protocol.h"
#include "platform/engine/hysteria/transport.h"
#include "platform/engine/instance.h"
#include "platform/engine/stream_build.h"
#include "platform/http/tls_test_server.h"
#include "tests/support/fresh_process.h"
#include "tests/support/hysteria/hysteria_test_server.h"
#include "tests/support/reply_conn.h"
#include "tests/support/support.h"

namespace engine::hysteria {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// ---- codecs ----

TEST(HysteriaCodec, VarintsRoundTripAtEveryLengthBoundary) {
  // The two top bits of the first byte give a QUIC varint's length, which leaves 6, 14, 30 or 62
  // bits for the value. The table takes both sides of each step: 63 fits one byte and 64 needs
  // two, 16383 fits two and 16384 needs four, 2^30 - 1 fits four and 2^30 needs eight. The last
  // case, 0x401 (1025), is an ordinary two-byte value.
  struct Case {
    uint64_t v;
    size_t len;
  };
  for (Case c : {Case{0, 1}, {63, 1}, {64, 2}, {16383, 2}, {16384, 4}, {(1u << 30) - 1, 4}, {1u << 30, 8},
                 {(uint64_t{1} << 62) - 1, 8}, {0x401, 2}}) {
    std::vector<uint8_t> out;
    AppendVarint(out, c.v);
    EXPECT_EQ(out.size(), c.len) << c.v;
    EXPECT_EQ(VarintSize(c.v), c.len) << c.v;
    size_t used = 0;
    auto back = ParseVarint(out, &used);
    ASSERT_TRUE(back) << c.v;
    EXPECT_EQ(*back, c.v);
    EXPECT_EQ(used, c.len);
    // One byte short is not a value.
    EXPECT_FALSE(ParseVarint(std::span(out).first(out.size() - 1), &used)) << c.v;
  }
}

TEST(HysteriaCodec, TCPRequestAndResponseRoundTrip) {
  std::vector<uint8_t> req;
  AppendVarint(req, kTCPRequestFrame);
  auto body = EncodeTCPRequestBody("example.test:443", "pad");
  req.insert(req.end(), body.begin(), body.end());
  testsupport::ReplyConn rc(req.data(), req.size());
  auto addr = ReadTCPRequest(rc);
  ASSERT_TRUE(addr) << addr.error().Text();
  EXPECT_EQ(*addr, "example.test:443");

  for (bool ok : {true, false}) {
    auto resp = EncodeTCPResponse(ok, ok ? "" : "dial tcp: connection refused", "xx");
    testsupport::ReplyConn c(resp.data(), resp.size());
    auto r = ReadTCPResponse(c);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->ok, ok);
    EXPECT_EQ(r->message, ok ? "" : "dial tcp: connection refused");
  }
}

TEST(HysteriaCodec, ReadingRefusesOverlongAndTruncatedFields) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool request;
  };
  std::vector<uint8_t> longAddr;
  AppendVarint(longAddr, kTCPRequestFrame);
  // Each announced length is one past its limit, the smallest value that has to be refused. A
  // response starts with its status byte, so longMsg needs that 1 before the length, and a request
  // starts with its frame type.
  AppendVarint(longAddr, kMaxAddressLength + 1);
  std::vector<uint8_t> wrongType;
  AppendVarint(wrongType, 0x402);
  std::vector<uint8_t> longMsg = {1};
  AppendVarint(longMsg, kMaxMessageLength + 1);
  std::vector<uint8_t> cut = EncodeTCPResponse(false, "refused", "");
  // A response ends with the message, the padding's length and the padding. With empty padding the
  // last three bytes are that zero length and "ed", so what remains announces seven letters and
  // holds five.
  cut.resize(cut.size() - 3);
  for (const auto& c : std::vector<Case>{{"address too long", longAddr, true},
                                         {"unknown frame type", wrongType, true},
                                         {"message too long", longMsg, false},
                                         {"cut in the message", cut, false}}) {
    testsupport::ReplyConn rc(c.bytes.data(), c.bytes.size());
    if (c.request) {
      EXPECT_FALSE(ReadTCPRequest(rc)) << c.name;
    } else {
      EXPECT_FALSE(ReadTCPResponse(rc)) << c.name;
    }
  }
}

TEST(HysteriaCodec, UDPMessagesFragmentAndReassembleInAnyOrder) {
  UDPMessage m;
  m.sessionID = 7;
  m.packetID = 42;
  m.address = "10.0.0.1:53";
  // Each part repeats a header of 8 bytes, an address length of 1 and the address of 11, 20 bytes
  // in all. Under a limit of 1197 that leaves 1177 for data, so 3000 bytes need three parts.
  m.data.resize(3000);
  // The byte values count up and wrap at 256. A part that is put back in the wrong place shifts
  // the pattern, because 1177 is not a multiple of 256.
  std::iota(m.data.begin(), m.data.end(), uint8_t{0});
  auto parts = FragmentUDPMessage(m, 1197);
  ASSERT_EQ(parts.size(), 3u);
  for (auto& p : parts) {
    EXPECT_LE(EncodeUDPMessage(p).size(), 1197u);
    EXPECT_EQ(p.fragCount, 3);
  }
  std::mt19937 rng(1);
  std::shuffle(parts.begin(), parts.end(), rng);
  Defragger d;
  std::optional<UDPMessage> whole;
  for (size_t i = 0; i < parts.size(); i++) {
    auto parsed = ParseUDPMessage(EncodeUDPMessage(parts[i]));
    ASSERT_TRUE(parsed);
    whole = d.Feed(*parsed);
    // Only the last part to arrive may complete the message, whichever position it holds. Each
    // part goes through encoding and parsing first, so the fragment fields are checked as they
    // look on the wire.
    if (i + 1 < parts.size()) {
      EXPECT_FALSE(whole);
    }
    // Counting arrivals instead of distinct fragment ids would let the repeated part stand in for
    // a missing one and finish the message too early.
    if (i == 0) {
      EXPECT_FALSE(d.Feed(*parsed)) << "a duplicate fragment completes nothing";
    }
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, m.data);
  EXPECT_EQ(whole->address, m.address);
  EXPECT_EQ(whole->sessionID, 7u);

  // Small enough: one message, passed through whole.
  UDPMessage small = m;
  // 100 bytes and the 20-byte header fit in 1197, so there is one part, and the same Defragger
  // that finished the large message hands it on at once.
  small.data.resize(100);
  auto one = FragmentUDPMessage(small, 1197);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(d.Feed(one[0]));
}

TEST(HysteriaCodec, AFragmentOfANewerPacketDropsTheUnfinishedOne) {
  UDPMessage m;
  m.address = "1.2.3.4:5";
  // A 9-character address makes the header 18 bytes and leaves 1179 for data, so each packet of
  // 2500 bytes becomes three parts. The two packets differ in every data byte ('a' and 'b'), which
  // would show any part carried over from the first into the second.
  m.data.assign(2500, 'a');
  m.packetID = 1;
  auto first = FragmentUDPMessage(m, 1197);
  m.packetID = 2;
  m.data.assign(2500, 'b');
  auto second = FragmentUDPMessage(m, 1197);
  Defragger d;
  EXPECT_FALSE(d.Feed(first[0]));
  EXPECT_FALSE(d.Feed(first[1]));
  EXPECT_FALSE(d.Feed(second[0])) << "packet 1 is given up";
  EXPECT_FALSE(d.Feed(second[1]));
  auto whole = d.Feed(second[2]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, std::vector<uint8_t>(2500, 'b'));
  // The Defragger has to treat packet 1 as unknown by now: two of its parts were fed before, yet
  // they were dropped when packet 2 began.
  EXPECT_FALSE(d.Feed(first[2])) << "the last fragment of a given-up packet completes nothing";
}

TEST(HysteriaCodec, MalformedUDPMessagesAreRefused) {
  UDPMessage ok;
  ok.address = "a:1";
  ok.data = {1, 2};
  // A message that parses is the base for the broken ones below. In the encoded form byte 6 is the
  // fragment's id, byte 7 the number of fragments and byte 8 the length of the address. Ids count
  // from 0, so with a count of 2 an id of 3 cannot exist.
  auto good = EncodeUDPMessage(ok);
  ASSERT_TRUE(ParseUDPMessage(good));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  auto zeroCount = good;
  zeroCount[7] = 0;
  auto idBeyond = good;
  idBeyond[6] = 3;
  idBeyond[7] = 2;
  auto emptyAddr = good;
  emptyAddr[8] = 0;
  auto longAddr = std::vector<uint8_t>(good.begin(), good.begin() + 8);
  AppendVarint(longAddr, 200);
  for (const auto& c : std::vector<Case>{{"shorter than a header", {0, 0, 0, 1, 0}},
                                         {"fragment count 0", zeroCount},
                                         {"fragment id past the count", idBeyond},
                                         {"empty address", emptyAddr},
                                         {"address past the end", longAddr}}) {
    EXPECT_FALSE(ParseUDPMessage(c.bytes)) << c.name;
  }
  UDPMessage huge = ok;
  // The count travels in one byte, so 255 parts are the most that can be described. With a 12-byte
  // header a part holds 1185 bytes, and 304640 bytes would need 258 of them; the result is then
  // empty rather than a partial list.
  huge.data.resize(256 * 1190);
  EXPECT_TRUE(FragmentUDPMessage(huge, 1197).empty()) << "more than 255 fragments";
}

TEST(HysteriaCodec, FieldSectionsRoundTripAndBooleansReadAsTheProtocolSays) {
  HeaderList h = {{":status", "233"}, {"hysteria-udp", "true"}, {"hysteria-cc-rx", "auto"},
                  {"hysteria-padding", std::string(300, 'p')}};
  auto block = EncodeFieldSection(h);
  ASSERT_TRUE(block) << block.error().Text();
  auto back = DecodeFieldSection(*block);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, h);
  // The padding value makes up well over half of the block, so the cut falls inside it and the
  // decoder runs out of bytes in the middle of a string. That has to be an error and not a shorter
  // list of fields.
  EXPECT_FALSE(DecodeFieldSection(std::span(*block).first(block->size() / 2)));
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_TRUE(ParseBoolHeader(t)) << t;
  for (const char* f : {"0", "f", "false", "yes", "on", "", "tRUE"}) EXPECT_FALSE(ParseBoolHeader(f)) << f;
}

// ---- packet layer ----

TEST(HysteriaPacket, SalamanderRoundTripsAndAWrongPasswordGivesOtherBytes) {
  Salamander a("correct horse"), b("battery staple");
  auto payload = bytesOf("a QUIC packet's bytes, any length at all");
  auto masked = a.Obfuscate(payload);
  ASSERT_EQ(masked.size(), payload.size() + kSalamanderSaltLen);
  EXPECT_EQ(std::search(masked.begin(), masked.end(), payload.begin(), payload.begin() + 8), masked.end());
  std::vector<uint8_t> out(2048);
  auto n = a.Deobfuscate(masked, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + *n), payload);
  // There is no checksum, so unmasking with the wrong password succeeds and gives garbage; it is
  // left to QUIC's own packet protection to throw such a datagram away.
  auto wrong = b.Deobfuscate(masked, out);
  ASSERT_TRUE(wrong);
  EXPECT_NE(std::vector<uint8_t>(out.begin(), out.begin() + *wrong), payload);
  EXPECT_NE(a.Obfuscate(payload), masked) << "every datagram gets a fresh salt";
  EXPECT_FALSE(a.Deobfuscate(std::span(masked).first(kSalamanderSaltLen), out)) << "no room for a payload";
}

TEST(HysteriaPacket, PortListsAndHopIntervals) {
  struct PortCase {
    const char* text;
    std::vector<uint16_t> want;  // empty: an error
  };
  // Order is kept as written and a port named twice counts once: in " 5-6 , 6 " the range already
  // gives 6, and the spaces are ignored. Port 0, a port above 65535 and a range that runs
  // backwards are errors.
  for (const auto& c : std::vector<PortCase>{{"443", {443}},
                                             {"20000-20002,443", {20000, 20001, 20002, 443}},
                                             {" 5-6 , 6 ", {5, 6}},
                                             {"0", {}},
                                             {"65536", {}},
                                             {"30-20", {}},
                                             {"a-b", {}},
                                             {"", {}}}) {
    auto r = ParsePortList(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(r) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
  struct IvCase {
    const char* text;
    int min, max;  // seconds; -1: an error
  };
  // An empty text gives the default of 30 seconds. Reversed ends are put in order, so "10-5" is 5
  // to 10, and a 0 takes the default before the ordering: "0-8" becomes 30 and 8, then 8 to 30.
  for (const auto& c : std::vector<IvCase>{{"", 30, 30}, {"5", 5, 5}, {"5-10", 5, 10}, {"10-5", 5, 10}, {"0-8", 8, 30},
                                           {"x", -1, -1}, {"-3", -1, -1}}) {
    auto r = ParseHopInterval(c.text);
    if (c.min < 0) {
      EXPECT_FALSE(r) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->min, std::chrono::seconds(c.min)) << c.text;
    EXPECT_EQ(r->max, std::chrono::seconds(c.max)) << c.text;
  }
}

// What the server sends after a hop reaches the client.  The server answers
// where it last heard the client from; the steps send through the hopping
// connection ('s', which the server reads) and hop ('h').  A client that
// hops right after it asked and then only waits (a download) must still
// hear the answer that goes to the socket it left.
TEST(HysteriaPacket, AHopKeepsHearingTheServerWhereItLastHeardTheClient) {
  struct Case {
    const char* steps;
    bool batch;  // read as the QUIC driver does
  };
  std::vector<base::PacketSocketPtr> servers;
  std::map<uint16_t, base::PacketSocketPtr> byPort;
  for (int i = 0; i < 2; i++) {
    auto s = base::ListenUDP("127.0.0.1:0");
    ASSERT_TRUE(s) << s.error().Text();
    byPort[base::AddrPort::Parse((*s)->LocalAddr().address)->port] = *s;
    servers.push_back(*s);
  }
  std::vector<uint16_t> ports;
  for (const auto& [port, s] : byPort) ports.push_back(port);
  auto dialer = [](uint16_t port) { return base::DialUDP(base::Context::Background(), "127.0.0.1:" + std::to_string(port)); };
  // The directory iterator holds a descriptor of its own while it counts. It is part of each
  // count, so it cancels out when two counts are compared.
  auto openFds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  {
    // The runtime's own descriptors (its poller, its tasks) come first.
    auto warm = NewHopConn(*dialer(ports[0]), ports, 0, {std::chrono::hours(1), std::chrono::hours(1)}, dialer);
    // One write, a hop and a read that times out go through the paths that create lasting
    // descriptors, so the counts taken below see only the sockets of each case. The interval of an
    // hour keeps the timer from hopping during the test.
    ASSERT_FALSE(warm->Write(bytesOf("warm")).err);
    std::array<uint8_t, 16> got{};
    byPort.at(ports[0])->SetReadDeadline(base::Now() + 3s);
    EXPECT_FALSE(byPort.at(ports[0])->ReadFrom(got).err);
    warm->Hop();
    warm->SetReadDeadline(base::Now() + 10ms);
    std::array<uint8_t, 16> b{};
    EXPECT_TRUE(warm->Read(b).err);
    warm->Close();
  }
  // In "sh" the answer goes to the socket just left. In "shh" it goes to one left two hops ago, so
  // what is kept has to be the socket last used for sending, not merely the previous one. "shs"
  // sends again after the hop, which moves the server's view to the new socket. The long case
  // shows that old sockets do not pile up.
  for (const Case& c : {Case{"sh", false}, Case{"sh", true}, Case{"shh", false}, Case{"shsh", true},
                        Case{"shshshshsh", false}, Case{"shs", false}}) {
    SCOPED_TRACE(std::string(c.steps) + (c.batch ? " batch" : ""));
    const auto fdsBefore = openFds();
    auto first = dialer(ports[0]);
    ASSERT_TRUE(first);
    auto hop = NewHopConn(*first, ports, 0, {std::chrono::hours(1), std::chrono::hours(1)}, dialer);
    base::PacketSocketPtr heardOn;
    base::AddrPort heardFrom;
    std::vector<uint8_t> buf(2048);
    auto send = [&](std::string_view text) {
      auto to = byPort.at(hop->CurrentPort());
      ASSERT_FALSE(hop->Write(bytesOf(text)).err);
      to->SetReadDeadline(base::Now() + 3s);
      auto r = to->ReadFrom(buf);
      ASSERT_FALSE(r.err) << r.err.Text();
      heardOn = to;
      heardFrom = r.from;
    };
    // Failures come back as text, so that the comparison at the call site shows what went wrong in
    // place of the answer.
    auto answered = [&](std::string_view text) -> std::string {
      if (heardOn->WriteTo(bytesOf(text), heardFrom).err) return "server write failed";
      hop->SetReadDeadline(base::Now() + 3s);
      std::array<std::span<uint8_t>, 4> bufs;
      std::vector<uint8_t> storage(4 * 2048);
      for (size_t i = 0; i < bufs.size(); i++) bufs[i] = {storage.data() + i * 2048, 2048};
      std::array<size_t, 4> lens{};
      auto r = c.batch ? hop->ReadBatch(bufs, lens) : hop->Read(buf);
      if (r.err) return "read: " + r.err.Text();
      const uint8_t* got = c.batch ? bufs[0].data() : buf.data();
      return std::string(reinterpret_cast<const char*>(got), c.batch ? lens[0] : r.n);
    };
    for (const char* p = c.steps; *p; ++p) {
      if (*p == 's') {
        send("ask");
      } else {
        const size_t before = hop->Hops();
        hop->Hop();
        // The count proves that the hop took place; one that was skipped would let the following
        // checks pass without testing anything.
        ASSERT_EQ(hop->Hops(), before + 1);
      }
    }
    EXPECT_EQ(answered("answer"), "answer");
    // The current socket carries on: asked through it, answered to it.
    send("again");
    EXPECT_EQ(answered("answer again"), "answer again");
    // Never more than the current socket and the one kept (a socket's
    // descriptor goes once its reader has left it).
    EXPECT_TRUE(testsupport::Eventually([&] { return openFds() <= fdsBefore + 2; })) << openFds() - fdsBefore;
    hop->Close();
    EXPECT_TRUE(testsupport::Eventually([&] { return openFds() <= fdsBefore; })) << openFds() - fdsBefore;
  }
}

TEST(HysteriaPacket, RatesReadAsBytesPerSecond) {
  using nlohmann::json;
  struct Case {
    json v;
    uint64_t want;
    bool ok;
  };
  // A number, or a text without a unit, is bytes per second. With a unit the value is in bits, in
  // decimal steps: 100 mbps is 100000000 / 8 = 12500000 bytes, and 8kbps is 1000. Letter case and
  // the space before the unit make no difference.
  for (const auto& c : std::vector<Case>{{json(1000), 1000, true},
                                         {json("100 mbps"), 12500000, true},
                                         {json("8kbps"), 1000, true},
                                         {json("2 Gbps"), 250000000, true},
                                         {json("12345"), 12345, true},
                                         {json(-1), 0, false},
                                         {json("fast"), 0, false},
                                         {json("10 furlongs"), 0, false}}) {
    auto r = ParseRate(c.v);
    EXPECT_EQ(r.ok(), c.ok) << c.v.dump();
    if (r) {
      EXPECT_EQ(*r, c.want) << c.v.dump();
    }
  }
}

TEST(HysteriaBrutal, TheWindowAndThePaceFollowTheRateAndTheShareAcknowledged) {
  constexpr uint64_t kSec = 1000000000;
  constexpr uint64_t kRate = 10000000;  // 10 MB/s
  struct Case {
    int acked, lost;
    double ackRate;
  };
  // The controller sends faster to make up for loss, so both results are divided by the share
  // acknowledged. At 10 MB/s and 100 ms two round trips are 2000000 bytes; with a share of 0.8 the
  // window becomes 2500000 and the pace 0.0125 bytes per nanosecond. The case of 30 and 10 would
  // give 0.75, yet 40 packets are too small a sample and count as 1.0.
  for (const Case& c : std::initializer_list<Case>{{0, 0, 1.0},
                                                  {30, 10, 1.0},  // too few packets to tell
                                                  {98, 2, 0.98},
                                                  {90, 10, 0.9},
                                                  {50, 50, 0.8}}) {  // never below 0.8
    Brutal b(kRate);
    const ngtcp2_tstamp now = 100 * kSec;
    for (int i = 0; i < c.acked; i++) b.OnAcked(now);
    for (int i = 0; i < c.lost; i++) b.OnLost(now);
    EXPECT_DOUBLE_EQ(b.AckRate(now), c.ackRate) << c.acked << "/" << c.lost;
    ngtcp2_conn_stat st{};
    st.smoothed_rtt = 100000000;  // 100 ms
    st.max_tx_udp_payload_size = 1200;
    b.Update(st, now);
    EXPECT_NEAR(static_cast<double>(st.cwnd), kRate * 0.1 * 2 / c.ackRate, 2) << "two round trips at the rate";
    EXPECT_DOUBLE_EQ(st.pacing_rate, kRate / c.ackRate / 1e9) << "bytes per nanosecond";
  }
}

TEST(HysteriaBrutal, LossOlderThanFiveSecondsIsForgottenAndTheWindowHasAFloor) {
  constexpr uint64_t kSec = 1000000000;
  Brutal b(1000);
  // Half of the 200 packets were lost, which the lower bound lifts from 0.5 to 0.8. At second 14
  // the window covers seconds 10 to 14; at second 15 it covers 11 to 15, which are empty, so the
  // rate is back at 1.0.
  for (int i = 0; i < 100; i++) b.OnLost(10 * kSec);
  for (int i = 0; i < 100; i++) b.OnAcked(10 * kSec);
  EXPECT_DOUBLE_EQ(b.AckRate(14 * kSec), 0.8);
  EXPECT_DOUBLE_EQ(b.AckRate(15 * kSec), 1.0) << "the slot of second 10 left the window";
  for (int i = 0; i < 60; i++) b.OnAcked(16 * kSec);  // reuses the slot of second 11
  EXPECT_DOUBLE_EQ(b.AckRate(16 * kSec), 1.0);
  ngtcp2_conn_stat st{};
  // At 1000 bytes per second and a round trip of 1 ms the rate alone gives a window of a few
  // bytes, not enough for one packet, so the floor of 10 * 1200 = 12000 applies.
  st.smoothed_rtt = 1000000;
  st.max_tx_udp_payload_size = 1200;
  b.Update(st, 16 * kSec);
  EXPECT_EQ(st.cwnd, 10u * 1200) << "a slow rate still keeps ten packets in flight";
  Brutal fast(250000000);  // 250 MB/s over a path of 100 us
  // Two real round trips would be 250000000 * 0.0002 = 50000 bytes. With 5 ms in place of each it
  // is 250000000 * 0.01 = 2500000.
  st.smoothed_rtt = 100000;
  fast.Update(st, 16 * kSec);
  EXPECT_EQ(st.cwnd, 2500000u) << "two round trips of at least 5 ms at the rate, not two of 100 us";
}

// The connection's sockets get deep buffers (the system's default held a
// millisecond of a fast download, and the client lost packets whenever its
// reader ran late); a connection of another kind is left alone.
TEST(HysteriaSockets, TheDialledSocketAndTheServersGetDeepBuffers) {
  auto ln = base::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  auto pc = SystemDialer{}.DialUDP(base::Context::Background(),
                                   {Network::kUDP, "127.0.0.1", base::AddrPort::Parse((*ln)->LocalAddr().address)->port});
  ASSERT_TRUE(pc.ok());
  GrowSocketBuffers(**pc);
  GrowSocketBuffers(**ln);
  auto sizes = [](auto& c) {
    std::pair<int, int> out{0, 0};
    // Both sizes start at 0, so a Control that never ran its callback would fail the checks as
    // well. Linux reports twice the size that was asked for, as it counts its own bookkeeping.
    dynamic_cast<base::RawControl&>(c).Control([&](int fd) {
      socklen_t len = sizeof(int);
      ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &out.first, &len);
      ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &out.second, &len);
    });
    return out;
  };
  for (auto [rcv, snd] : {sizes(**pc), sizes(**ln)}) {
    EXPECT_GE(rcv, 4 << 20);
    EXPECT_GE(snd, 4 << 20);
  }
  auto masked = NewSalamanderConn(*pc, "pw");
  ASSERT_TRUE(masked.ok()) << masked.error().Text();
  GrowSocketBuffers(**masked);  // not a socket of ours: nothing to do, no crash
}

// ---- the client against the test server ----

class HysteriaServer : public ::testing::Test {
 protected:
  // The linger is a setting of the whole process, so TearDown puts the 2 s back for the tests that
  // follow. 300 ms is short enough to wait for and long enough to tell from an immediate close.
  void SetUp() override { drainLingerMs.store(300); }
  void TearDown() override { drainLingerMs.store(2000); }

  std::unique_ptr<hytest::Server> start(hytest::ServerOptions o = {}) {
    if (o.password.empty()) o.password = "s3cret";
    o.certPEM = pki.LeafChainPEM();
    o.keyPEM = pki.LeafKeyPEM();
    auto s = std::make_unique<hytest::Server>(o);
    EXPECT_TRUE(s->ok()) << s->error();
    return s;
  }
  ClientConfig config(const hytest::Server& s, std::string password = "s3cret") {
    ClientConfig c;
    c.server = Destination{Network::kUDP, "127.0.0.1", s.Port()};
    c.auth = std::move(password);
    c.tls.serverName = "server.test";
    c.tls.verifier = tls::SystemTrustVerifier(pki.RootPEM());
    c.params.congestion = "bbr";
    return c;
  }
  // The engine's configuration of one outbound "hy" to `s`.
  nlohmann::json engineConfig(const hytest::Server& s, const std::string& password = "s3cret") const {
    return {{"outbounds",
             {{{"tag", "hy"},
               {"protocol", "hysteria"},
               {"settings", {{"version", 2}, {"address", "127.0.0.1"}, {"port", s.Port()}}},
               {"streamSettings",
                {{"network", "hysteria"},
                 {"security", "tls"},
                 {"tlsSettings",
                  {{"serverName", "server.test"},
                   {"certificates", {{{"usage", "verify"}, {"certificate", testsupport::PemLines(pki.RootPEM())}}}}}},
                 {"hysteriaSettings", {{"version", 2}, {"auth", password}}}}}}}}};
  }
  // Reads until as many bytes are back as were sent, since a stream may return them in pieces. An
  // error is put in angle brackets behind what had arrived, so that a failed comparison shows how
  // far the exchange got.
  static std::string echo(base::StreamConn& c, const std::string& text) {
    if (c.Write(bytesOf(text)).err) return "<write failed>";
    std::string got;
    std::vector<uint8_t> buf(4096);
    while (got.size() < text.size()) {
      auto r = c.Read(buf);
      if (r.err) return got + "<" + r.err.Text() + ">";
      got.append(reinterpret_cast<char*>(buf.data()), r.n);
    }
    return got;
  }

  http::TestPKI pki{{"server.test", "127.0.0.1"}};
  testsupport::TCPEchoServer tcpEcho;
  testsupport::UDPEchoServer udpEcho;
  base::Context ctx = base::Context::Background();
};

TEST_F(HysteriaServer, StreamsAndUDPSessionsShareOneAuthenticatedConnection) {
  auto s = start();
  auto c = NewClient(config(*s));
  auto a = DialTCP(ctx, *c, tcpEcho.address());
  ASSERT_TRUE(a) << a.error().Text();
  auto b = DialTCP(ctx, *c, tcpEcho.address());
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(echo(**a, "first stream"), "first stream");
  EXPECT_EQ(echo(**b, std::string(200000, 'x')), std::string(200000, 'x'));
  // Uses counts open streams and UDP sessions together: 2 here, 3 with the session below. Each
  // first close takes one away, and a repeated close must not take another, or the connection
  // could be judged idle while stream b still runs.
  EXPECT_EQ(c->Uses(), 2);
  EXPECT_EQ(s->Authenticated(), 1);
  EXPECT_EQ(s->Connections(), 1) << "one handshake serves both streams";

  auto u = OpenUDP(ctx, *c);
  ASSERT_TRUE(u) << u.error().Text();
  std::vector<uint8_t> big(3000, 'u');  // larger than one datagram: fragmented both ways
  for (const auto& payload : {bytesOf("ping"), big}) {
    ASSERT_FALSE((*u)->WriteTo(payload, udpEcho.address()));
    auto d = (*u)->ReadFrom();
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->payload, payload);
    EXPECT_EQ(d->address, udpEcho.address());
  }
  EXPECT_EQ(c->Uses(), 3);
  (*u)->Close();
  (*u)->Close();
  (*a)->Close();
  (*a)->Close();
  EXPECT_EQ(c->Uses(), 1) << "each closes its use once";
  (*b)->Close();
  EXPECT_EQ(c->Uses(), 0);
  c->Kill();
}

TEST_F(HysteriaServer, AWrongPasswordFailsWithAuthFailedAndIsAPathFailure) {
  auto s = start();
  auto c = NewClient(config(*s, "wrong"));
  // The server's refusal concerns the whole connection, so nothing may be left of it: no use
  // counted, no connection kept. A wrong password also counts against the path, unlike a refused
  // target.
  auto a = DialTCP(ctx, *c, tcpEcho.address());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "auth failed");
  EXPECT_FALSE(IsNotPathFailure(a.error()));
  EXPECT_EQ(c->Uses(), 0) << "a failed dial leaves the count as it was";
  EXPECT_TRUE(c->Gone());
  EXPECT_EQ(s->Refused(), 1);
}

TEST_F(HysteriaServer, ARefusedTargetIsNoEvidenceAgainstThePath) {
  auto s = start();
  auto c = NewClient(config(*s));
  // A port nobody listens on: the server's dial is refused.
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string closed = (*ln)->Addr().String();
  ln->reset();
  auto a = DialTCP(ctx, *c, closed);
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::errors::Is(a.error(), ErrServerCouldNotReach())) << a.error().Text();
  // The engine wraps errors on their way up, so the check has to find the cause underneath the
  // added text.
  EXPECT_TRUE(IsNotPathFailure(base::Wrap("connection ends", a.error())));
  EXPECT_EQ(c->Uses(), 0);
  EXPECT_TRUE(DialTCP(ctx, *c, tcpEcho.address())) << "the connection stays usable";
}

TEST_F(HysteriaServer, TheStreamLimitIsItsOwnErrorAndLeavesTheClientUsable) {
  hytest::ServerOptions o;
  o.maxIncomingStreams = 8;  // the auth stream takes one
  auto s = start(o);
  auto c = NewClient(config(*s));
  // The streams are kept because dropping one closes it and gives its place back, and then the
  // limit might never be reached.
  std::vector<base::StreamConnPtr> open;
  base::Error limit;
  // 8 streams, less the authentication's while it lasts: the limit comes
  // at the eighth or ninth.
  for (int i = 0; i < 16; i++) {
    auto r = c->TCP(ctx);
    if (!r) {
      limit = r.error();
      break;
    }
    open.push_back(*r);
  }
  ASSERT_TRUE(limit) << "no limit after " << open.size() << " streams";
  EXPECT_GE(open.size(), 7u);
  EXPECT_LE(open.size(), 8u);
  EXPECT_EQ(limit.Text(), "hysteria: stream limit reached");
  EXPECT_TRUE(base::errors::Is(limit, ErrTooManyOpenStreams()));
  EXPECT_TRUE(IsNotPathFailure(limit));
  // The attempt that met the limit must not be counted, or the connection would never again look
  // unused.
  EXPECT_EQ(c->Uses(), static_cast<int>(open.size()));
  EXPECT_FALSE(c->Gone());
}

TEST(HysteriaErrors, NotPathFailuresAreTheStreamLimitAndTheServersRefusalOnly) {
  struct Case {
    base::Error err;
    bool notPath;
  };
  // What decides is the cause carried in the error, not its wording. The first two cases hold a
  // sentinel, the second below another layer of text; the last one speaks of too many streams but
  // carries no cause, so it counts as a path failure.
  for (const auto& c : std::vector<Case>{
           {base::WithCause("hysteria: stream limit reached", ErrTooManyOpenStreams()), true},
           {base::Wrap("connection ends", base::WithCause("connection refused", ErrServerCouldNotReach())), true},
           {base::NewError("auth failed"), false},
           {base::Wrap("RoundTrip err", base::ErrTimeout()), false},
           {base::Wrap("failed to dial to dest", base::NewError("network unreachable")), false},
           {base::NewError("hysteria: too many open streams on the connection"), false},  // same text, not the sentinel
       }) {
    EXPECT_EQ(IsNotPathFailure(c.err), c.notPath) << c.err.Text();
  }
}

TEST_F(HysteriaServer, SalamanderMasksEveryDatagram) {
  hytest::ServerOptions o;
  o.salamander = "mask-pw";
  auto s = start(o);
  auto cfg = config(*s);
  auto plain = NewClient(cfg);
  // An unmasked client is never answered; the kill ends its handshake.
  base::Timer stop = base::Timer::After(300ms, [plain] { plain->Kill(); });
  auto a = DialTCP(ctx, *plain, tcpEcho.address());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text().rfind("RoundTrip err", 0), 0u) << a.error().Text();
  EXPECT_EQ(s->Authenticated(), 0);
  cfg.salamander = "mask-pw";
  auto masked = NewClient(cfg);
  auto b = DialTCP(ctx, *masked, tcpEcho.address());
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(echo(**b, std::string(100000, 'm')), std::string(100000, 'm'));
  auto u = OpenUDP(ctx, *masked);
  ASSERT_TRUE(u);
  ASSERT_FALSE((*u)->WriteTo(bytesOf("masked dns"), udpEcho.address()));
  auto d = (*u)->ReadFrom();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, bytesOf("masked dns"));
  masked->Kill();
}

TEST_F(HysteriaServer, PortHoppingMovesTheConnectionAcrossTheRangeWhileAStreamRuns) {
  auto probe = start();  // finds free ports near each other
  uint16_t base = probe->Port();
  probe.reset();
  hytest::ServerOptions o;
  // Try a block of ports after the one the system gave (it was free).
  o.ports = {base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2)};
  auto s = start(o);
  if (!s->ok()) GTEST_SKIP() << "no free block of ports: " << s->error();
  auto cfg = config(*s);
  cfg.params.hopPorts = s->Ports();
  cfg.params.hopInterval = {std::chrono::hours(1), std::chrono::hours(1)};  // hops are driven below
  auto c = NewClient(cfg);
  auto a = DialTCP(ctx, *c, tcpEcho.address());
  ASSERT_TRUE(a) << a.error().Text();
  auto hop = c->Hopper();
  ASSERT_TRUE(hop);
  // Each round hops first and then echoes 20000 bytes of a letter of its own, 'a' to 'f', so bytes
  // left from an earlier round would show. The stream was opened before the first hop and has to
  // outlive all six.
  for (int i = 0; i < 6; i++) {
    hop->Hop();
    EXPECT_EQ(echo(**a, std::string(20000, static_cast<char>('a' + i))), std::string(20000, static_cast<char>('a' + i)));
  }
  EXPECT_EQ(hop->Hops(), 6u);
  auto seen = s->PacketsByPort();
  EXPECT_GE(seen.size(), 2u) << "packets arrived on more than one port";
  EXPECT_EQ(s->Connections(), 1) << "hopping keeps the one connection";
  c->Kill();
}

// Hops fall due every 100 ms while a handshake to a silent server runs:
// each is skipped (the dial holds the client), so every datagram of the
// handshake goes to the start port.
TEST_F(HysteriaServer, HopsDueDuringTheHandshakeAreSkipped) {
  auto probe = start();
  uint16_t base = probe->Port();
  probe.reset();
  hytest::ServerOptions o;
  o.silent = true;
  o.ports = {base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2)};
  auto s = start(o);
  if (!s->ok()) GTEST_SKIP() << "no free block of ports: " << s->error();
  auto cfg = config(*s);
  cfg.params.hopPorts = s->Ports();
  // With 1200 ms for the handshake about eleven hops fall due before it gives up. The limit is a
  // setting of the process and is put back before the first check, as a failed ASSERT leaves the
  // test at once.
  cfg.params.hopInterval = {100ms, 100ms};
  handshakeLimitMs.store(1200);
  auto c = NewClient(cfg);
  auto r = c->TCP(ctx);
  handshakeLimitMs.store(10000);
  ASSERT_FALSE(r);
  auto seen = s->PacketsByPort();
  EXPECT_EQ(seen.size(), 1u) << "the handshake stayed on its start port";
  EXPECT_GE(seen.begin()->second, 2u) << "the client retransmitted meanwhile";
}

TEST_F(HysteriaServer, TheCongestionControlFollowsItsNameTheRatesAndTheServersAnswer) {
  struct Case {
    std::string congestion;
    uint64_t up;
    std::string serverRx;
    std::string want;
  };
  // Brutal needs a rate from both sides: our own brutalUp and a number from the server that is not
  // 0. If the server says "auto" or 0, or brutalUp is 0, bbr is used. An empty name acts like
  // "brutal". "force-brutal" ignores the server's answer but still needs our rate, and "cubic"
  // ends up as reno.
  for (const Case& c : std::initializer_list<Case>{{"brutal", 5000000, "8000000", "brutal"},
                                                  {"", 5000000, "8000000", "brutal"},
                                                  {"brutal", 5000000, "auto", "bbr"},
                                                  {"brutal", 0, "8000000", "bbr"},
                                                  {"brutal", 5000000, "0", "bbr"},
                                                  {"force-brutal", 5000000, "auto", "brutal"},
                                                  {"force-brutal", 0, "auto", "bbr"},
                                                  {"bbr", 5000000, "8000000", "bbr"},
                                                  {"cubic", 5000000, "8000000", "reno"}}) {
    hytest::ServerOptions o;
    o.ccRx = c.serverRx;
    auto s = start(o);
    auto cfg = config(*s);
    cfg.params.congestion = c.congestion;
    cfg.params.brutalUp = c.up;
    auto client = NewClient(cfg);
    auto a = DialTCP(ctx, *client, tcpEcho.address());
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(client->Conn()->CongestionName(), c.want) << c.congestion << " up " << c.up << " server " << c.serverRx;
    EXPECT_EQ(echo(**a, std::string(300000, 'b')), std::string(300000, 'b')) << "carries data on " << c.want;
    (*a)->Close();
  }
}

TEST_F(HysteriaServer, UDPIsRefusedWhenTheServerDoesNotAllowIt) {
  hytest::ServerOptions o;
  o.udp = false;
  auto s = start(o);
  auto c = NewClient(config(*s));
  auto u = OpenUDP(ctx, *c);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "server does not support udp");
  EXPECT_EQ(c->Uses(), 0);
  EXPECT_FALSE(c->AllowsUDP());
}

// ---- lifecycle ----

class HysteriaLifecycle : public HysteriaServer {
 protected:
  // The test root as the lines an inline "certificate" setting takes.
  nlohmann::json rootLines() const { return testsupport::PemLines(pki.RootPEM()); }
  // The lambda makes the client if the manager has none for this key and address, so two calls
  // with the same arguments show whether a client is reused. With ownerClosed set the result is
  // null.
  ClientPtr get(ClientManager& m, const void* key, const ClientConfig& cfg, bool ownerClosed = false) {
    return m.Get(key, ownerClosed, cfg.server.HostPort(), [&] { return NewClient(cfg); });
  }
  // Drops the server's side of the client's connection; true once the
  // client has seen it end.
  static bool dropConnection(hytest::Server& s, Client& c) {
    // Taken before the drop, so that the wait is on the connection being ended. False means that
    // there was no connection or that its end was not seen within 3 s.
    auto conn = c.Conn();
    s.DropConnections();
    return conn && conn->Done()->WaitFor(3s);
  }
};

TEST_F(HysteriaLifecycle, ClientsArePerSettingsAndAddress) {
  auto s = start();
  ClientManager m;
  auto cfg = config(*s);
  // Three distinct objects: the keys are compared as addresses, and a
  // pointer past one local may well be the next one.
  int keys[3] = {};
  // The integers behind the keys are not used; only their addresses tell the outbounds apart. The
  // first line has to give one client twice and the second another one, which makes two known
  // clients.
  EXPECT_EQ(get(m, &keys[0], cfg), get(m, &keys[0], cfg));
  EXPECT_NE(get(m, &keys[0], cfg), get(m, &keys[1], cfg)) << "two outbounds, two connections";
  EXPECT_EQ(m.Live(), 2u);
  EXPECT_FALSE(get(m, &keys[2], cfg, true)) << "an owner-closed outbound gets no client";
}

TEST_F(HysteriaLifecycle, ARetiredClientDrainsThenClosesAfterTheLinger) {
  auto s = start();
  ClientManager m;
  auto cfg = config(*s);
  int key = 0;
  auto old = get(m, &key, cfg);
  auto a = DialTCP(ctx, *old, tcpEcho.address());
  auto b = DialTCP(ctx, *old, tcpEcho.address());
  ASSERT_TRUE(a && b);
  auto oldConn = old->Conn();
  // Retiring without a kill leaves the two open streams running on the old connection while new
  // streams are refused. The manager moves the client aside to drain, so the same key gets a new
  // client at once.
  m.Release(&key, false);
  EXPECT_EQ(m.Draining(), 1u);
  auto refused = old->TCP(ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrClientRetired());
  auto fresh = get(m, &key, cfg);
  EXPECT_NE(fresh, old) << "a dial after the retire gets a fresh client";
  EXPECT_EQ(echo(**a, "still served"), "still served");
  (*a)->Close();
  EXPECT_FALSE(oldConn->Done()->Fired());
  // Noted before the close, so the measured time can only be longer than the linger and the lower
  // bound of 300 ms does not depend on how the threads are scheduled. The 200 ms wait shows that
  // the connection is not closed at once.
  auto lastClose = base::Now();
  (*b)->Close();
  EXPECT_FALSE(oldConn->Done()->WaitFor(200ms)) << "not before the linger";
  EXPECT_TRUE(oldConn->Done()->WaitFor(2s));
  EXPECT_GE(base::Now() - lastClose, 300ms);
  EXPECT_TRUE(testsupport::Eventually([&] { return m.Draining() == 0; }, 2s)) << "forgotten once closed";
}

TEST_F(HysteriaLifecycle, ARetiredClientThatNeverFinishedAStreamGoesAtOnce) {
  auto s = start();
  ClientManager m;
  int key = 0;
  auto unused = get(m, &key, config(*s));
  ASSERT_EQ(m.Live(), 1u);
  // The linger counts from the end of the last stream. This client never had one, nor a
  // connection, so there is nothing to wait for and it is finished at once.
  m.Release(&key, false);
  EXPECT_EQ(m.Draining(), 0u) << "no stream ever ended: no linger";
  EXPECT_TRUE(unused->Gone());
  EXPECT_EQ(unused->TCP(ctx).error(), ErrClientRetired());
}

TEST_F(HysteriaLifecycle, KillDuringTheHandshakeAbortsItAndLaterDialsAreRefused) {
  hytest::ServerOptions o;
  o.silent = true;  // never answers
  auto s = start(o);
  ClientManager m;
  int key = 0;
  auto cfg = config(*s);
  auto c = get(m, &key, cfg);
  // The placeholder error does not start with "RoundTrip err", so a dial that never ran fails the
  // check below. `got` is written by the task and read after Join, which orders the two.
  base::Result<base::StreamConnPtr> got = base::NewError("not run");
  base::Task dialing = base::spawn("test-dial", [&] { got = c->TCP(ctx); });
  // Gives the dial time to get into the handshake, as the kill is meant to hit it there. The
  // normal bound is 10 s, so an end within 2 s is the kill's doing.
  std::this_thread::sleep_for(200ms);
  auto t0 = base::Now();
  m.Release(&key, true);
  dialing.Join();
  EXPECT_LT(base::Now() - t0, 2s) << "the kill cuts the handshake short";
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text().rfind("RoundTrip err", 0), 0u) << got.error().Text();
  EXPECT_EQ(c->TCP(ctx).error().Text(), "hysteria client closed");
  EXPECT_FALSE(get(m, &key, cfg, true)) << "the outbound was closed";
  EXPECT_EQ(c->Uses(), 0);
}

TEST_F(HysteriaLifecycle, AServerThatNeverAnswersFailsTheDialAtTheHandshakeBound) {
  hytest::ServerOptions o;
  o.silent = true;
  auto s = start(o);
  handshakeLimitMs.store(400);
  auto c = NewClient(config(*s));
  auto t0 = base::Now();
  auto r = c->TCP(ctx);
  auto took = base::Now() - t0;
  handshakeLimitMs.store(10000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("RoundTrip err", 0), 0u) << r.error().Text();
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(c->Gone()) << "nothing is kept of a failed dial; the next one dials again";
}

// Every caller waits for the handshake no longer than its own context: the
// one whose dial runs it (its handshake ends), and one that came meanwhile
// and waits for it (it gives up alone; the handshake goes on).
TEST_F(HysteriaLifecycle, AHandshakeToASilentServerHoldsEachCallerOnlyUntilItsContextEnds) {
  hytest::ServerOptions o;
  o.silent = true;
  auto s = start(o);
  auto c = NewClient(config(*s));
  auto [dialCtx, cancelDial] = base::WithCancel(ctx);
  base::Result<base::StreamConnPtr> first = base::NewError("not run");
  auto firstDone = base::Signal::Make();
  base::Task dialing = base::spawn("test-dial", [&, dialCtx = dialCtx] {
    first = c->TCP(dialCtx);
    firstDone->Fire();
  });
  // A datagram at the server proves that the first caller is running the handshake. The second
  // one, started any earlier, might become the dialler itself, and then its 300 ms would end the
  // handshake.
  ASSERT_TRUE(testsupport::Eventually([&] { return s->PacketsByPort()[s->Port()] > 0; }, 3s)) << "no handshake began";
  auto [waitCtx, cancelWait] = base::WithTimeout(ctx, 300ms);
  auto t0 = base::Now();
  auto second = c->TCP(waitCtx);
  const auto waited = base::Now() - t0;
  cancelWait();
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::errors::Is(second.error(), base::ErrDeadlineExceeded())) << second.error().Text();
  EXPECT_LT(waited, 2s) << "the second caller waited for the whole handshake";
  // The second caller's timeout belongs to it alone; if it ended the shared handshake, one
  // impatient flow would break the dial of another.
  EXPECT_FALSE(firstDone->Fired()) << "the handshake went on";
  t0 = base::Now();
  cancelDial();
  EXPECT_TRUE(firstDone->WaitFor(2s)) << "the dial outlived its context";
  dialing.Join();
  EXPECT_LT(base::Now() - t0, 2s);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text().rfind("RoundTrip err", 0), 0u) << first.error().Text();
  EXPECT_TRUE(c->Gone());
  EXPECT_EQ(c->Uses(), 0);
}

// The server goes away while the client waits for its handshake: its
// socket is closed, so the client's next datagrams meet a closed port.
// The dial still fails with the handshake's error, within the bound.
TEST_F(HysteriaLifecycle, AServerKilledDuringTheHandshakeFailsTheDialWithinTheBound) {
  hytest::ServerOptions o;
  o.silent = true;  // takes the client's first flight and answers nothing
  auto s = start(o);
  handshakeLimitMs.store(1500);
  auto c = NewClient(config(*s));
  base::Result<base::StreamConnPtr> got = base::NewError("not run");
  auto t0 = base::Now();
  base::Task dialing = base::spawn("test-dial", [&] { got = c->TCP(ctx); });
  // Leaves time for the first flight to go out; Stop then closes the socket under the waiting
  // client. On loopback a datagram to a closed port brings back an ICMP error, which can surface
  // on the client's socket. Whether it does or not, the dial has to end with the same kind of
  // error.
  std::this_thread::sleep_for(300ms);
  s->Stop();
  dialing.Join();
  auto took = base::Now() - t0;
  handshakeLimitMs.store(10000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text().rfind("RoundTrip err", 0), 0u) << got.error().Text();
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(c->Gone());
  EXPECT_EQ(c->Uses(), 0);
}

TEST_F(HysteriaLifecycle, TheSweepClosesADeadConnectionAndTheNextStreamRedials) {
  auto s = start();
  ClientManager m;
  int key = 0;
  auto c = get(m, &key, config(*s));
  auto a = DialTCP(ctx, *c, tcpEcho.address());
  ASSERT_TRUE(a);
  (*a)->Close();
  ASSERT_TRUE(dropConnection(*s, *c));
  // An ended connection stays with its client until something looks at it; here Clean does. The
  // Kill further down differs in that it also makes the client refuse later dials, so the next
  // Clean drops it from the manager.
  EXPECT_FALSE(c->Gone());
  m.Clean();
  EXPECT_TRUE(c->Gone()) << "the sweep closed the dead connection";
  EXPECT_EQ(m.Live(), 1u) << "a live client that is not retired stays known";
  auto b = DialTCP(ctx, *c, tcpEcho.address());
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(s->Connections(), 2);
  // A retired client without a connection is forgotten by the sweep.
  (*b)->Close();
  c->Kill();
  m.Clean();
  EXPECT_EQ(m.Live(), 0u);
}

TEST_F(HysteriaLifecycle, TheManagersSweepRunsOnItsPeriod) {
  auto s = start();
  // Here the sweep is not called by hand: with a period of 100 ms there is time for about twenty
  // within the 2 s allowed. The dialled stream is dropped at the end of its own line, so the
  // connection is unused when it dies.
  ClientManager m(100ms);
  int key = 0;
  auto c = get(m, &key, config(*s));
  ASSERT_TRUE(DialTCP(ctx, *c, tcpEcho.address()));
  ASSERT_TRUE(dropConnection(*s, *c));
  EXPECT_TRUE(testsupport::Eventually([&] { return c->Gone(); }, 2s));
}

// A retired client whose connection died while a stream was still open
// stays in the draining set until the sweep finds it: the sweep closes the
// dead connection and forgets the client.
TEST_F(HysteriaLifecycle, TheSweepForgetsADrainingClientWhoseConnectionDied) {
  auto s = start();
  ClientManager m;
  int key = 0;
  auto c = get(m, &key, config(*s));
  auto a = DialTCP(ctx, *c, tcpEcho.address());
  ASSERT_TRUE(a) << a.error().Text();
  // The open stream keeps the client draining, and its linger cannot start before that stream is
  // closed. Without the sweep the client would stay in the set as long as the flow held on to its
  // dead stream.
  m.Release(&key, false);
  ASSERT_TRUE(dropConnection(*s, *c));
  EXPECT_EQ(m.Draining(), 1u) << "its stream is still open";
  m.Clean();
  EXPECT_TRUE(c->Gone());
  EXPECT_EQ(m.Draining(), 0u) << "the sweep forgot the dead client";
  (*a)->Close();
}

// Errors as the engine's flows report them, from a Hysteria outbound built
// from its JSON: the server's refusal of one target is no evidence against
// the path, a wrong password is.
TEST_F(HysteriaLifecycle, AFlowsErrorCountsAgainstThePathOnlyWhenTheServerWasAtFault) {
  auto s = start();
  const uint16_t closedPort = testsupport::FreePort();  // a target nobody serves
  const uint16_t echoPort = base::AddrPort::Parse(tcpEcho.address())->port;
  struct Case {
    const char* name;
    const char* password;
    uint16_t target;
    const char* says;
    bool notPath;
  };
  for (const Case& k : {Case{"refused target", "s3cret", closedPort, "", true},
                        Case{"wrong password", "not-it", echoPort, "auth failed", false}}) {
    SCOPED_TRACE(k.name);
    auto inst = Instance::New(engineConfig(*s, k.password).dump());
    ASSERT_TRUE(inst) << inst.error().Text();
    base::Signal reported;
    base::Error seen;
    DispatchOptions o = ForcedTag("hy");
    o.errorSink = [&](const base::Error& e) {
      // Written before the signal fires and read after the wait, so the test's thread sees the
      // complete error.
      seen = e;
      reported.Fire();
    };
    auto c = (*inst)->DialTCP(ctx, {Network::kTCP, "127.0.0.1", k.target}, o);
    // The engine may hand out the connection before the outbound has reached the server. The
    // failure then shows on the flow itself, and a read has to end instead of waiting.
    if (c) {
      uint8_t b[8];
      (void)(*c)->Write(b);
      EXPECT_TRUE((*c)->Read(b).err) << "the flow ends";
    }
    ASSERT_TRUE(reported.WaitFor(5s));
    EXPECT_NE(seen.Text().find(k.says), std::string::npos) << seen.Text();
    EXPECT_EQ(IsNotPathFailure(seen), k.notPath) << seen.Text();
    (*inst)->Close();
  }
}

// A flow whose TCP request the server takes and never answers ends with the
// flow's context (cancelled, or its deadline passed), through the engine's
// own outbound and transport.
TEST_F(HysteriaServer, AFlowWhoseRequestIsNeverAnsweredEndsWithItsContext) {
  hytest::ServerOptions so;
  so.silentRequests = true;
  auto s = start(so);
  auto inst = Instance::New(engineConfig(*s).dump());
  ASSERT_TRUE(inst) << inst.error().Text();
  for (const bool byDeadline : {false, true}) {
    SCOPED_TRACE(byDeadline ? "deadline" : "cancelled");
    const auto endsAt = base::Now() + 1s;  // no later than the context's own deadline
    auto [fctx, cancel] = byDeadline ? base::WithTimeout(ctx, 1s) : base::WithCancel(ctx);
    auto ended = base::Signal::Make();
    DispatchOptions o = ForcedTag("hy");
    o.ended = [ended] { ended->Fire(); };
    const int requests = s->Requests();
    auto link = (*inst)->Dispatch(fctx, {Network::kTCP, "127.0.0.1", 9}, o);
    ASSERT_TRUE(link) << link.error().Text();
    ASSERT_TRUE(testsupport::Eventually([&] { return s->Requests() > requests; }, 3s)) << "no request came";
    // The flow must wait as long as its context lives: 300 ms is well inside the 1 s of the
    // deadline round, and in the other round cancel has not been called yet. After that it has 3 s
    // to end.
    EXPECT_FALSE(ended->WaitFor(300ms)) << "ended before its context";
    if (!byDeadline) cancel();
    EXPECT_TRUE(ended->WaitUntil((byDeadline ? endsAt : base::Now()) + 3s)) << "the flow waits for the answer";
    cancel();
  }
  (*inst)->Close();
}

// The engine's own wiring: stream settings built from an outbound's JSON,
// the process's manager, the real 2 s linger, and the releasers that the
// handler controls run.
TEST_F(HysteriaLifecycle, TheEnginesTransportRetiresWithTheRealLingerAndRefusesAfterClose) {
  drainLingerMs.store(2000);
  auto s = start();
  nlohmann::json stream = {
      {"network", "hysteria"},
      {"security", "tls"},
      {"tlsSettings", {{"serverName", "server.test"}, {"certificates", {{{"usage", "verify"}, {"certificate", nlohmann::json::array()}}}}}},
      {"hysteriaSettings", {{"version", 2}, {"auth", "s3cret"}}},
      {"finalmask", {{"quicParams", {{"congestion", "bbr"}, {"keepAlivePeriod", 10}}}}}};
  stream["tlsSettings"]["certificates"][0]["certificate"] = rootLines();
  BuildScope scope{"hy", nullptr};
  auto ss = BuildStreamSettings(scope, &stream, std::make_shared<SystemDialer>());
  ASSERT_TRUE(ss) << ss.error().Text();
  Destination server{Network::kTCP, "127.0.0.1", s->Port()};
  auto a = (*ss)->Dial(ctx, server);
  ASSERT_TRUE(a) << a.error().Text();
  // The value under this key is what tells the transport that the flow carries datagrams; the
  // address and settings are the same, so both dials share one connection.
  auto udpCtx = base::WithValue(ctx, &kDatagramsKey, true);
  auto u = (*ss)->Dial(udpCtx, server);
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_TRUE(dynamic_cast<InterUdpConn*>(u->get())) << "a UDP dial is a session";
  EXPECT_EQ(s->Connections(), 1);
  auto conn = std::dynamic_pointer_cast<InterConn>(*a)->Stream()->Conn();

  ReleaseStreamSettings(*ss, false);  // retire
  (*u)->Close();
  // The stream is closed last, so its end starts the linger. The connection has to be there 1.5 s
  // later and to go between 2 s and about 3.5 s.
  auto last = base::Now();
  (*a)->Close();
  EXPECT_FALSE(conn->Done()->WaitFor(1500ms)) << "the linger is 2 s";
  EXPECT_TRUE(conn->Done()->WaitFor(2s));
  EXPECT_GE(base::Now() - last, 2s);

  auto b = (*ss)->Dial(ctx, server);
  ASSERT_TRUE(b) << "a fresh client after the retire: " << b.error().Text();
  ReleaseStreamSettings(*ss, true);  // the outbound closes
  auto after = (*ss)->Dial(ctx, server);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "hysteria: the outbound was closed");
}

// True when a shared object whose file name holds `name` is loaded.
bool hyLibraryLoaded(const char* name) {
  // dl_iterate_phdr stops at the first object for which the callback gives non-zero and returns
  // that value, so the result is 1 once a name matches and 0 after the whole list. The cast only
  // fits the void pointer parameter; the callback does not write through it.
  return dl_iterate_phdr(
             [](dl_phdr_info* info, size_t, void* want) {
               return info->dlpi_name && std::strstr(info->dlpi_name, static_cast<const char*>(want)) ? 1 : 0;
             },
             const_cast<char*>(name)) != 0;
}

// The QUIC libraries are opened by the first Hysteria dial, not by the
// program's start nor by building an outbound that names Hysteria.  (In a
// process of its own: a test before it may have dialled already; a program
// linked with them fails here.)
TEST(HysteriaTransportBuild, TheQUICLibrariesLoadOnTheFirstDial) {
  if (!testsupport::InFreshProcess()) return;
  // ngtcp2 is our own build, linked in; the system's copy is never loaded.
  for (const char* lib : {"libgnutls", "libngtcp2", "libnghttp3"}) {
    ASSERT_FALSE(hyLibraryLoaded(lib)) << lib << " loaded at start: the engine links it";
  }
  nlohmann::json stream = {{"network", "hysteria"}, {"security", "tls"}, {"hysteriaSettings", {{"auth", "pw"}}}};
  auto ss = BuildStreamSettings(BuildScope{"hy", nullptr}, &stream, std::make_shared<SystemDialer>());
  ASSERT_TRUE(ss) << ss.error().Text();
  EXPECT_FALSE(hyLibraryLoaded("libgnutls"));
  auto ln = base::ListenUDP("127.0.0.1:0");  // a port that then answers nothing
  ASSERT_TRUE(ln);
  auto port = base::AddrPort::Parse((*ln)->LocalAddr().address)->port;
  (*ln)->Close();
  handshakeLimitMs.store(500);
  auto d = (*ss)->Dial(base::Context::Background(), Destination{Network::kTCP, "127.0.0.1", port});
  handshakeLimitMs.store(10000);
  EXPECT_FALSE(d);
  for (const char* lib : {"libgnutls", "libnghttp3"}) EXPECT_TRUE(hyLibraryLoaded(lib)) << lib;
  EXPECT_FALSE(hyLibraryLoaded("libngtcp2")) << "the system's ngtcp2 has no controller hook";
  ReleaseStreamSettings(*ss, true);
}

// The process's own manager and its own 30 s period: a connection that died
// while unused is closed by the sweep, and the next stream dials again.
TEST_F(HysteriaLifecycle, TheProcessSweepClosesADeadConnectionWithinItsPeriod) {
  auto s = start();
  nlohmann::json stream = {{"network", "hysteria"},
                           {"security", "tls"},
                           {"tlsSettings", {{"serverName", "server.test"}}},
                           {"hysteriaSettings", {{"auth", "s3cret"}}}};
  stream["tlsSettings"]["certificates"] = {{{"usage", "verify"}, {"certificate", rootLines()}}};
  auto ss = BuildStreamSettings(BuildScope{"hy", nullptr}, &stream, std::make_shared<SystemDialer>());
  ASSERT_TRUE(ss) << ss.error().Text();
  Destination server{Network::kTCP, "127.0.0.1", s->Port()};
  auto a = (*ss)->Dial(ctx, server);
  ASSERT_TRUE(a) << a.error().Text();
  (*a)->Close();
  // The manager knows the client by the address of the stream settings. The lambda gives null, so
  // a wrong key fails the next check instead of creating a second client.
  auto c = ClientManager::Process().Get(ss->get(), false, server.HostPort(), [] { return ClientPtr(); });
  ASSERT_TRUE(c);
  ASSERT_TRUE(dropConnection(*s, *c));
  EXPECT_FALSE(c->Gone());
  // The connection may die just after a sweep, so up to one whole period can pass before the next;
  // the 5 s are for the sweep itself.
  EXPECT_TRUE(testsupport::Eventually([&] { return c->Gone(); }, kSweepPeriod + 5s)) << "the sweep closes it";
  auto b = (*ss)->Dial(ctx, server);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(s->Connections(), 2);
  (*b)->Close();
  ReleaseStreamSettings(*ss, true);
}

TEST(HysteriaTransportBuild, SettingsAreReadAndCheckedAtBuild) {
  using nlohmann::json;
  BuildScope scope{"hy", nullptr};
  auto sys = std::make_shared<SystemDialer>();
  auto build = [&](json stream) { return BuildStreamSettings(scope, &stream, sys); };
  json ok = {{"network", "hysteria"},
             {"security", "tls"},
             {"hysteriaSettings", {{"auth", "pw"}}},
             {"finalmask",
              {{"udp", {{{"type", "salamander"}, {"settings", {{"password", "m"}}}}}},
               {"quicParams", {{"brutalUp", "100 mbps"}, {"udpHop", {{"ports", "20000-20002"}, {"interval", "5-10"}}}}}}}};
  EXPECT_TRUE(build(ok)) << build(ok).error().Text();
  struct Case {
    const char* name;
    json patch;  // merged into `ok`
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"unknown mask", {{"finalmask", {{"udp", {{{"type", "xor"}}}}}}}, "mask \"xor\" is not supported"},
           {"bad hop ports", {{"finalmask", {{"quicParams", {{"udpHop", {{"ports", "9-1"}}}}}}}}, "invalid port range"},
           {"small window", {{"finalmask", {{"quicParams", {{"initStreamReceiveWindow", 100}}}}}}, "at least 16384"},
           {"insecure without a pin", {{"tlsSettings", {{"allowInsecure", true}}}}, "without a pinned certificate"},
       }) {
    json s = ok;
    // A merge patch joins objects key by key but replaces arrays whole: the "udp" patch takes the
    // place of the salamander list, while the "quicParams" patches leave brutalUp as it was. Each
    // case thus differs from a working configuration in the setting it names.
    s.merge_patch(c.patch);
    auto r = build(s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << c.name << ": " << r.error().Text();
  }
  // Without TLS the outbound builds, and every dial says why it cannot work.
  json plain = ok;
  plain["security"] = "none";
  auto p = build(plain);
  ASSERT_TRUE(p);
  auto d = (*p)->Dial(base::Context::Background(), Destination{Network::kTCP, "127.0.0.1", 1});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "tls config is nil");
}

}  // namespace
}  // namespace engine::hysteria
