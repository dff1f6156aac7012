// A reusable staging area for bytes a connection builds before it sends
// them (sealed records, frames): it grows to the largest size asked for and
// keeps that, and its bytes are not cleared, so a hot path neither
// allocates nor zero-fills once warm.  Callers write every byte they send.
//
// Thread-safety: none; the owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace base {

class Scratch {
 public:
  // Room for `n` bytes; earlier contents are lost when it has to grow.
  uint8_t* Reserve(size_t n) {
    if (n > cap_) {
      p_.reset(new uint8_t[n]);
      cap_ = n;
    }
    return p_.get();
  }
  uint8_t* Data() { return p_.get(); }
  size_t Capacity() const { return cap_; }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t cap_ = 0;
};

}  // namespace base
