/*
 * Keeps a process-wide list of releasers behind a mutex and hands released settings to each of
 * them, marking the owner closed before the first one runs.
 */
#include "platform/engine/stream.h"

#include <mutex>

namespace engine {
namespace {

struct Releasers {
  std::mutex mu;
  std::vector<StreamReleaser> fns;  // guarded by mu
};
Releasers& releasers() {
  static Releasers* r = new Releasers();
  return *r;
}

}  // namespace

void RegisterStreamReleaser(StreamReleaser fn) {
  auto& r = releasers();
  std::lock_guard lk(r.mu);
  r.fns.push_back(std::move(fn));
}

void ReleaseStreamSettings(const StreamSettingsPtr& s, bool final) {
  if (!s) return;
  if (final) s->MarkOwnerClosed();
  // Copied so the releasers run without the lock: one may register another, which joins from the
  // next release.
  std::vector<StreamReleaser> fns;
  {
    auto& r = releasers();
    std::lock_guard lk(r.mu);
    fns = r.fns;
  }
  for (auto& fn : fns) fn(s, final);
}

}  // namespace engine
