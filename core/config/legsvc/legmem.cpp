#include "core/config/legsvc/legmem.h"

namespace config {

std::atomic<int64_t> legMemKeepMs{604800000};
std::atomic<int64_t> legMemKeepPrivateMs{86400000};
std::atomic<int64_t> legMemClockSkewMs{120000};
std::atomic<int64_t> legMemResaveMs{600000};
std::atomic<int64_t> legRaceHeadStartMs{800};
std::atomic<int64_t> legRaceHeadStartMinMs{400};
std::atomic<int64_t> legRaceHeadStartMaxMs{1500};
std::atomic<int64_t> legHandoffMaxAgeMs{60000};

int64_t legMemNow() { return base::UnixMilli(); }
bool legMemPlainKey(std::string_view s) { return !s.empty() && s.size() <= 48; }
void legMemStore::loadLocked(int64_t) {}
void legMemStore::saveLocked(int64_t) {}
void legMemStore::noteBulk(std::string_view, std::string_view, base::Duration) {}
void legMemStore::noteDead(std::string_view, std::string_view, std::string_view) {}
void legMemStore::noteGood(std::string_view, std::string_view, base::Duration) {}
void legMemStore::noteLight(std::string_view, std::string_view, base::Duration) {}
legMemOrder legMemStore::order(std::string_view, const std::vector<std::shared_ptr<xrayLeg>>& legs) {
  legMemOrder o;
  for (const auto& l : legs) {
    if (l && !l->broken && !l->tag.empty()) o.tags.push_back(l->tag);
  }
  o.headStart = base::milliseconds(legRaceHeadStartMs.load());
  return o;
}

legMemStorePtr legMemShared() {
  static legMemStorePtr s = std::make_shared<legMemStore>();
  return s;
}

}  // namespace config
