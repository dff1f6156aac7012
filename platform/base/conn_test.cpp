/*
 * Checks ReadFull and Copy against a scripted stream in place of a socket. A script is a queue of
 * data and errors that reads use up, ending in ErrEOF once it is empty; what is written is
 * collected, up to a limit that makes writes fail. Each table case runs on fresh connections and
 * compares the count, the error and the bytes delivered.
 */
#include "platform/base/conn.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>
#include "tests/support/text.h"

namespace base {
namespace {

using testsupport::Str;

// A scripted stream: each Read hands out the next step (data and/or error);
// Writes collect into `written` and fail once `writeLimit` bytes are in.
class ScriptConn : public StreamConn {
 public:
  // The error goes out with the last bytes of data, in the same Read; an empty err is plain
  // success.
  struct Step {
    std::string data;
    Error err;
  };
  explicit ScriptConn(std::deque<Step> steps) : steps_(std::move(steps)) {}

  IoResult Read(std::span<uint8_t> buf) override {
    // Counts calls, so that a test can prove no Read took place.
    ++reads;
    if (steps_.empty()) return {0, ErrEOF()};
    Step& s = steps_.front();
    size_t n = std::min(buf.size(), s.data.size());
    std::copy_n(s.data.begin(), n, buf.begin());
    s.data.erase(0, n);
    // A step larger than the buffer stays at the front, its error held back: with "abcdefgh" and 3
    // bytes of room, "defgh" remains for the next Read.
    if (!s.data.empty()) return {n, Error()};
    Error e = s.err;
    steps_.pop_front();
    return {n, e};
  }
  IoResult Write(std::span<const uint8_t> data) override {
    // The min keeps the unsigned subtraction from wrapping when more than writeLimit bytes are
    // already in. With a limit of 4, "abcdef" puts in "abcd" and returns 4 with writeErr.
    size_t room = writeLimit - std::min(writeLimit, written.size());
    size_t n = std::min(room, data.size());
    written.append(reinterpret_cast<const char*>(data.data()), n);
    if (n < data.size()) return {n, writeErr};
    return {n, Error()};
  }
  Error Close() override { return Error(); }
  Error CloseRead() override { return Error(); }
  Error CloseWrite() override { return Error(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(Deadline) override { return Error(); }
  Error SetWriteDeadline(Deadline) override { return Error(); }

  std::string written;
  size_t writeLimit = SIZE_MAX;
  Error writeErr = NewError("write failed");
  int reads = 0;

 private:
  std::deque<Step> steps_;
};


TEST(ReadFull, Table) {
  const Error boom = NewError("boom");
  struct Case {
    const char* name;
    std::deque<ScriptConn::Step> steps;
    size_t want;
    size_t n;
    Error err;  // empty: success
    std::string data;
  };
  const Case cases[] = {
      {"chunks fill the buffer", {{"ab", {}}, {"cd", {}}, {"ef", {}}}, 6, 6, {}, "abcdef"},
      {"exact then eof is not read", {{"abcd", {}}}, 4, 4, {}, "abcd"},
      {"data with eof that fills", {{"ab", {}}, {"cd", ErrEOF()}}, 4, 4, {}, "abcd"},
      {"short stream", {{"ab", {}}}, 4, 2, ErrUnexpectedEOF(), "ab"},
      {"short with eof in same read", {{"ab", ErrEOF()}}, 4, 2, ErrUnexpectedEOF(), "ab"},
      {"empty stream", {}, 4, 0, ErrEOF(), ""},
      {"error mid-way", {{"ab", {}}, {"", boom}}, 4, 2, boom, "ab"},
      {"data with error", {{"abc", boom}}, 4, 3, boom, "abc"},
      {"larger first read", {{"abcdefgh", {}}}, 3, 3, {}, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is copied out of the const table, because reading consumes it.
    ScriptConn conn(c.steps);
    // The buffer size is the amount asked for, as ReadFull has no separate count.
    std::vector<uint8_t> buf(c.want);
    IoResult r = ReadFull(conn, buf);
    EXPECT_EQ(r.n, c.n);
    if (c.err) {
      EXPECT_TRUE(errors::Is(r.err, c.err)) << r.err.Text();
    } else {
      EXPECT_TRUE(r.err.ok()) << r.err.Text();
    }
    // On failure too, the bytes read before it must be in the buffer.
    EXPECT_EQ(Str(std::span(buf).first(r.n)), c.data);
  }
}

TEST(ReadFull, EmptyBufferReadsNothing) {
  ScriptConn conn(std::deque<ScriptConn::Step>{{"ab", Error()}});
  IoResult r = ReadFull(conn, {});
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.ok());
  // Asking for nothing must not touch the stream, where a Read could block.
  EXPECT_EQ(conn.reads, 0);
}

TEST(Copy, Table) {
  const Error boom = NewError("boom");
  struct Case {
    const char* name;
    std::deque<ScriptConn::Step> steps;
    size_t writeLimit;
    size_t n;
    std::string errText;  // empty: success
    std::string out;
  };
  const Case cases[] = {
      {"clean end", {{"hello ", {}}, {"world", {}}}, SIZE_MAX, 11, "", "hello world"},
      {"data with eof", {{"abc", ErrEOF()}}, SIZE_MAX, 3, "", "abc"},
      {"nothing", {}, SIZE_MAX, 0, "", ""},
      {"chunk larger than buffer", {{std::string(100, 'x'), {}}}, SIZE_MAX, 100, "", std::string(100, 'x')},
      {"source error after data", {{"abc", {}}, {"", boom}}, SIZE_MAX, 3, "boom", "abc"},
      {"source data with error is written first", {{"abc", boom}}, SIZE_MAX, 3, "boom", "abc"},
      {"sink fails", {{"abcdef", {}}, {"gh", {}}}, 4, 4, "write failed", "abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptConn src(c.steps), dst(std::deque<ScriptConn::Step>{});
    dst.writeLimit = c.writeLimit;
    // Sixteen bytes make the 100-byte chunk take seven reads, six full and one of 4.
    std::vector<uint8_t> buf(16);
    IoResult r = Copy(dst, src, buf);
    EXPECT_EQ(r.n, c.n);
    EXPECT_EQ(r.err ? r.err.Text() : "", c.errText);
    EXPECT_EQ(dst.written, c.out);
  }
}

TEST(Copy, EmptyBufferIsAnErrorNotAHang) {
  ScriptConn src(std::deque<ScriptConn::Step>{{"abc", Error()}}), dst(std::deque<ScriptConn::Step>{});
  IoResult r = Copy(dst, src, {});
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(dst.written, "");
}

}  // namespace
}  // namespace base
