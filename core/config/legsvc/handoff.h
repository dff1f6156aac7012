// The session hand-off record: a connectivity-checking process leaves the
// legs that won its race for the tunnel process that races the same pool on
// the same network right after.  It is the "h" member of "roska-legmem".
//
// Which side a process plays is `legProcessRole` ("check" or "tunnel").
// Nothing sets it in a normal run, so `put` and `take` do nothing and every
// connect race runs without a hand-off.
//
// Thread-safety: both operations hold the leg memory store's mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/config/legsvc/legmem.h"

namespace config {

struct legHandoffRec {
  uint64_t Pool = 0;
  std::string Tag;
  std::string UDPTag;
  std::string NetKey;
  int64_t TS = 0;
};

class legHandoff {
 public:
  virtual ~legHandoff() = default;
  virtual void put(const legHandoffRec& rec) = 0;
  virtual std::pair<legHandoffRec, bool> take(uint64_t pool, std::string_view netKey) = 0;
};
using legHandoffPtr = std::shared_ptr<legHandoff>;

class legMemHandoffStore : public legHandoff {
 public:
  explicit legMemHandoffStore(legMemStorePtr s) : s(std::move(s)) {}
  void put(const legHandoffRec& rec) override;
  std::pair<legHandoffRec, bool> take(uint64_t pool, std::string_view netKey) override;
  legMemStorePtr s;
};

// The process role: "check", "tunnel" or "" (the default).
void setLegProcessRole(std::string role);
std::string legProcessRole();
// True only when the role is exactly "check".
bool legInCheckRole();

}  // namespace config
