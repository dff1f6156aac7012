// Checks one scattered read (base::ScatterReader) of a connection over a
// ScriptedConn: the bytes it gave, or its error, and the reads of the
// server it made on the way.  For table tests of readers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/errors.h"
#include "tests/support/scripted_conn.h"

namespace testsupport {

// What one read should do.
struct ScatterCall {
  std::string want;  // the bytes the call returns, or
  const char* err;   // the error it returns (a fragment of its text; "EOF": the end)
  int reads;         // reads of the server during the call (-1: any)
};

// One ReadScatter into buffers of `sizes` bytes must do what `call` says.
inline void ExpectScatteredRead(base::ScatterReader& r, ScriptedConn& srv, std::initializer_list<size_t> sizes,
                                const ScatterCall& call) {
  const std::string& want = call.want;
  const char* err = call.err;
  const int reads = call.reads;
  std::vector<std::vector<uint8_t>> store;
  for (size_t n : sizes) store.emplace_back(n);
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  const int before = srv.Reads();
  base::IoResult got = r.ReadScatter(bufs);
  if (reads >= 0) {
    EXPECT_EQ(srv.Reads() - before, reads);
  }
  if (err) {
    EXPECT_EQ(got.n, 0u);
    ASSERT_TRUE(got.err);
    if (std::string(err) == "EOF") {
      EXPECT_TRUE(base::errors::Is(got.err, base::ErrEOF())) << got.err.Text();
    } else {
      EXPECT_NE(got.err.Text().find(err), std::string::npos) << got.err.Text();
    }
    return;
  }
  ASSERT_FALSE(got.err) << got.err.Text();
  std::string bytes;
  for (auto& b : store) bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
  bytes.resize(got.n);
  EXPECT_EQ(got.n, want.size());
  EXPECT_TRUE(bytes == want) << bytes.substr(0, 64);
}

}  // namespace testsupport
