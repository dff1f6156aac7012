// Helpers the engine's unit tests share.
#pragma once

#include <cstdint>
#include <string>

#include "platform/engine/buffer.h"

namespace engine::enginetest {

// A multi-buffer holding `n` copies of `c`.
inline MultiBuffer bytesOf(size_t n, char c = 'x') {
  std::string s(n, c);
  return CopyToMultiBuffer({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

}  // namespace engine::enginetest
