// The parts of base::StreamConn a test double or fuzz target's scripted
// peer has no use for, answered with nothing: half-closes, addresses and
// deadlines.  Header-only, as the doubles built on it.
#pragma once

#include "platform/base/conn.h"

namespace testsupport {

class StubStreamConn : public base::StreamConn {
 public:
  base::Error CloseRead() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  base::NetAddr LocalAddr() const override { return {}; }
  base::NetAddr RemoteAddr() const override { return {}; }
  base::Error SetReadDeadline(base::Deadline) override { return {}; }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }
};

}  // namespace testsupport
