/*
 * Passes one record of winning legs from a process in the "check" role to one in the "tunnel" role
 * through the shared leg memory. Both operations reload the stored state, change its single
 * hand-off slot and save it, all under one hold of the store's mutex.
 */
#include "core/config/legsvc/handoff.h"

#include <fmt/format.h>

#include <mutex>

namespace config {

namespace {

std::mutex legHandoffRoleMu;
std::string legHandoffRoleText;  // guarded by legHandoffRoleMu

}  // namespace

void setLegProcessRole(std::string role) {
  std::lock_guard lk(legHandoffRoleMu);
  legHandoffRoleText = std::move(role);
}
std::string legProcessRole() {
  std::lock_guard lk(legHandoffRoleMu);
  return legHandoffRoleText;
}
bool legInCheckRole() { return legProcessRole() == "check"; }

void legMemHandoffStore::put(const legHandoffRec& rec) {
  if (legProcessRole() != "check" || !s) return;
  if (rec.Tag.empty() || rec.Tag.size() > 128 || rec.UDPTag.size() > 128 || !legMemPlainKey(rec.NetKey)) return;
  int64_t now = legMemNow();
  std::lock_guard lk(s->mu);
  // The save writes the whole state, so the load must come first to keep the stored network
  // entries.
  s->loadLocked(now);
  s->st.h = legMemHandoff{fmt::format("{:016x}", rec.Pool), rec.Tag, rec.UDPTag, rec.NetKey, now};
  s->saveLocked(now);
}

std::pair<legHandoffRec, bool> legMemHandoffStore::take(uint64_t pool, std::string_view netKey) {
  if (legProcessRole() != "tunnel" || !s) return {legHandoffRec{}, false};
  int64_t now = legMemNow();
  std::lock_guard lk(s->mu);
  s->loadLocked(now);
  if (!s->st.h) return {legHandoffRec{}, false};
  legMemHandoff h = *s->st.h;
  // Cleared and saved before the match is judged: a record for another pool or network is used up
  // too.
  s->st.h.reset();
  s->saveLocked(now);
  bool match = !netKey.empty() && netKey == h.k && h.pool == fmt::format("{:016x}", pool);
  int64_t age = now - h.ts;
  if (!match || age < -2000 || age > legHandoffMaxAgeMs.load()) return {legHandoffRec{}, false};
  return {legHandoffRec{pool, h.tag, h.udp, h.k, h.ts}, true};
}

}  // namespace config
