// A link: the two pipe ends one side of a connection holds.
//
// The dispatcher hands the caller {downlink reader, uplink writer} and the
// outbound {uplink reader, downlink writer}.
#pragma once

#include <memory>

#include "platform/engine/pipe.h"

namespace engine {

struct Link {
  std::shared_ptr<Reader> reader;
  std::shared_ptr<Writer> writer;
};

}  // namespace engine
