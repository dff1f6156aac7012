/*
 * Checks the SETTINGS clamp byte for byte against a scripted connection. The builders assemble
 * wire frames, ScriptedConn plays them back as steps of bytes or errors, and drain collects what
 * the clamp hands on, so a test compares the whole stream with the expected one. Other cases look
 * at single reads, to fix how much is read ahead, in what order buffered bytes, errors and fresh
 * bytes come, and that construction and writes cause no read.
 */
#include "platform/engine/xhttp/clamp.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace engine::xhttp {
namespace {

using Bytes = std::vector<uint8_t>;

// Plays the server side of a connection: each step is bytes (handed out in
// as many reads as the caller needs) or an error, then EOF forever.
class ScriptedConn : public base::StreamConn {
 public:
  struct Step {
    Bytes data;
    base::Error err;
  };
  explicit ScriptedConn(std::deque<Step> steps) : steps_(std::move(steps)) {}

  base::IoResult Read(std::span<uint8_t> buf) override {
    // Counts every call, also those that end in an error or EOF, so tests can tell buffered
    // delivery from real reads.
    ++reads;
    while (!steps_.empty() && steps_.front().data.empty() && !steps_.front().err) steps_.pop_front();
    if (steps_.empty()) return {0, base::ErrEOF()};
    Step& s = steps_.front();
    // Data goes out before the error of the same step; a step reaches this branch with an error
    // only once its bytes are used up, and is then dropped, so each error is seen once.
    if (s.data.empty()) {
      base::Error e = s.err;
      steps_.pop_front();
      return {0, e};
    }
    // Never joins two steps in one read, which lets a test place a read boundary exactly where it
    // wants it.
    size_t n = std::min(buf.size(), s.data.size());
    std::copy_n(s.data.begin(), n, buf.begin());
    s.data.erase(s.data.begin(), s.data.begin() + static_cast<long>(n));
    return {n, {}};
  }
  base::IoResult Write(std::span<const uint8_t> d) override {
    written.insert(written.end(), d.begin(), d.end());
    return {d.size(), {}};
  }
  base::Error Close() override { return {}; }
  base::Error CloseRead() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  base::NetAddr LocalAddr() const override { return {}; }
  base::NetAddr RemoteAddr() const override { return {}; }
  base::Error SetReadDeadline(base::Deadline) override { return {}; }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }

  int reads = 0;
  Bytes written;

 private:
  std::deque<Step> steps_;
};

// Nine bytes in network order: a 24-bit length, type, flags and a 32-bit stream number. A length
// of 18 gives 0, 0, 18.
Bytes frameHeader(uint32_t len, uint8_t type, uint8_t flags, uint32_t stream = 0) {
  return {static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), type, flags,
          static_cast<uint8_t>(stream >> 24), static_cast<uint8_t>(stream >> 16), static_cast<uint8_t>(stream >> 8),
          static_cast<uint8_t>(stream)};
}

// Six bytes, high byte first: entry(5, 1048576) is 00 05 00 10 00 00.
Bytes entry(uint16_t id, uint32_t v) {
  return {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),      static_cast<uint8_t>(v >> 24),
          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The length field is taken from the joined entries, so it is always a multiple of six; three
// entries give 18.
Bytes settings(std::initializer_list<Bytes> entries, uint8_t flags = 0) {
  Bytes payload = cat(entries);
  Bytes f = frameHeader(static_cast<uint32_t>(payload.size()), 4, flags);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Reads everything until an error; returns the bytes and the first error.
std::pair<Bytes, base::Error> drain(base::StreamConn& c, size_t chunk = 4096) {
  Bytes out;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    auto r = c.Read(buf);
    // The loop's only way out, so the connection under test must end in an error; ScriptedConn's
    // endless EOF guarantees that.
    if (r.err) return {out, r.err};
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(r.n));
  }
}

TEST(H2SettingsClampTest, FirstFrameBytes) {
  const Bytes later = settings({entry(5, 1048576)});  // a later SETTINGS frame is never touched
  const Bytes data = cat({frameHeader(3, 0, 0, 1), {'a', 'b', 'c'}});
  struct Case {
    const char* name;
    Bytes first;
    Bytes want;
  };
  // Each case pairs a first frame with its expected form; 16384 and 16385 sit on the two sides of
  // the strict comparison with the limit.
  const std::vector<Case> cases = {
      {"large max frame size clamped, other entries kept",
       settings({entry(3, 100), entry(5, 1048576), entry(4, 65535)}),
       settings({entry(3, 100), entry(5, 16384), entry(4, 65535)})},
      {"max frame size at the limit passes", settings({entry(5, 16384)}), settings({entry(5, 16384)})},
      {"no max frame size entry passes", settings({entry(3, 100), entry(4, 1 << 30)}),
       settings({entry(3, 100), entry(4, 1 << 30)})},
      {"two max frame size entries both clamped", settings({entry(5, 20000), entry(1, 4096), entry(5, 16777215)}),
       settings({entry(5, 16384), entry(1, 4096), entry(5, 16384)})},
      {"value just above the limit", settings({entry(5, 16385)}), settings({entry(5, 16384)})},
      {"settings ack untouched", settings({entry(5, 1048576)}, 1), settings({entry(5, 1048576)}, 1)},
      {"not a settings frame", cat({frameHeader(6, 8, 0), entry(5, 1048576)}),
       cat({frameHeader(6, 8, 0), entry(5, 1048576)})},
  };
  for (const auto& c : cases) {
    // All three frames sit in one step, so a clamp that read ahead too greedily would also get the
    // later SETTINGS frame into its buffer.
    auto conn = std::make_shared<ScriptedConn>(std::deque<ScriptedConn::Step>{{cat({c.first, later, data}), {}}});
    H2SettingsClampConn clamp(conn, 16384);
    auto [got, err] = drain(clamp);
    EXPECT_TRUE(base::errors::Is(err, base::ErrEOF())) << c.name;
    EXPECT_EQ(got, cat({c.want, later, data})) << c.name;
  }
}

TEST(H2SettingsClampTest, OddLengthsAreNotExamined) {
  // 390 bytes (over the examined size) and 10 bytes (not whole entries):
  // only the header is read ahead, the payload comes straight from the
  // connection, unchanged.
  for (size_t len : {size_t{390}, size_t{10}}) {
    Bytes payload;
    while (payload.size() < len) {
      // Every entry carries a value far above the limit, so an examined payload would show up as
      // changed bytes.
      Bytes e = entry(5, 1048576);
      payload.insert(payload.end(), e.begin(), e.end());
    }
    // For 10 the loop builds two entries, 12 bytes, and this trims them; 390 is exactly 65
    // entries, one more than is examined.
    payload.resize(len);
    Bytes frame = cat({frameHeader(static_cast<uint32_t>(len), 4, 0), payload});
    auto conn = std::make_shared<ScriptedConn>(std::deque<ScriptedConn::Step>{{frame, {}}});
    H2SettingsClampConn clamp(conn, 16384);
    std::vector<uint8_t> buf(4096);
    auto r = clamp.Read(buf);
    ASSERT_FALSE(r.err);
    // A buffer of 4096 bytes still gets 9, since a Read that serves buffered bytes does not top
    // them up from the connection.
    EXPECT_EQ(r.n, 9u) << "only the header was read ahead for length " << len;
    auto [rest, err] = drain(clamp);
    EXPECT_EQ(rest, payload) << len;
  }
}

TEST(H2SettingsClampTest, ShortHeaderGivesBytesThenErrorOnceThenTheConnection) {
  const base::Error reset = base::NewError("connection reset");
  // Five of nine header bytes, then an error, then one more byte: the read-ahead stops inside the
  // header and examines nothing.
  auto conn = std::make_shared<ScriptedConn>(
      std::deque<ScriptedConn::Step>{{{0, 0, 6, 4, 0}, {}}, {{}, reset}, {{'z'}, {}}});
  H2SettingsClampConn clamp(conn, 16384);
  std::vector<uint8_t> buf(64);
  auto r = clamp.Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(r.n)), (Bytes{0, 0, 6, 4, 0}));
  r = clamp.Read(buf);
  // The error was met during the first Read but held back until the five bytes had gone out.
  EXPECT_EQ(r.err, reset);
  EXPECT_EQ(r.n, 0u);
  r = clamp.Read(buf);  // the connection itself again
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(buf[0], 'z');
  r = clamp.Read(buf);
  EXPECT_TRUE(base::errors::Is(r.err, base::ErrEOF()));
}

TEST(H2SettingsClampTest, PayloadCutShortExaminesOnlyWholeEntries) {
  const base::Error reset = base::NewError("connection reset");
  Bytes full = settings({entry(5, 1048576), entry(5, 1048576)});
  // The read-ahead wants 21 bytes and gets 19. The entry at offset 9 ends at 15 and is whole; the
  // one at 15 would end at 21 and is left alone.
  Bytes sent(full.begin(), full.begin() + 9 + 10);  // header + 10 of 12 payload bytes
  auto conn = std::make_shared<ScriptedConn>(std::deque<ScriptedConn::Step>{{sent, {}}, {{}, reset}});
  H2SettingsClampConn clamp(conn, 16384);
  auto [got, err] = drain(clamp);
  EXPECT_EQ(err, reset);
  // The header still announces 12 payload bytes although only 10 follow, because the clamp never
  // edits the length.
  Bytes want = cat({frameHeader(12, 4, 0), entry(5, 16384)});
  want.insert(want.end(), sent.begin() + 15, sent.end());  // the incomplete second entry, as sent
  EXPECT_EQ(got, want);
}

TEST(H2SettingsClampTest, OneByteReadsGetTheReadAheadFirst) {
  Bytes frame = settings({entry(5, 1048576)});
  auto conn = std::make_shared<ScriptedConn>(std::deque<ScriptedConn::Step>{{cat({frame, {'n'}}), {}}});
  H2SettingsClampConn clamp(conn, 16384);
  uint8_t b = 0;
  auto r = clamp.Read({&b, 1});
  ASSERT_EQ(r.n, 1u);
  // The first one-byte Read already pulled the whole frame, in one read for the header and one for
  // the payload.
  const int readsAfterPrime = conn->reads;
  Bytes got{b};
  // Fourteen more single bytes finish the 15-byte frame from the buffer alone.
  for (size_t i = 1; i < frame.size(); ++i) {
    r = clamp.Read({&b, 1});
    ASSERT_EQ(r.n, 1u);
    got.push_back(b);
  }
  EXPECT_EQ(conn->reads, readsAfterPrime) << "read-ahead bytes come before any new read";
  EXPECT_EQ(got, settings({entry(5, 16384)}));
  // The buffer is used up, so this is the first Read that reaches the connection again.
  r = clamp.Read({&b, 1});
  EXPECT_EQ(b, 'n');
}

TEST(H2SettingsClampTest, NothingIsReadBeforeTheFirstReadAndWritesPass) {
  auto conn = std::make_shared<ScriptedConn>(std::deque<ScriptedConn::Step>{{settings({entry(5, 1 << 20)}), {}}});
  H2SettingsClampConn clamp(conn, 16384);
  const Bytes preface = {'P', 'R', 'I'};
  ASSERT_FALSE(clamp.Write(preface).err);
  // The client writes its preface before it expects an answer, so a read at construction could
  // block before anything was sent.
  EXPECT_EQ(conn->reads, 0);
  EXPECT_EQ(conn->written, preface);
}

}  // namespace
}  // namespace engine::xhttp
