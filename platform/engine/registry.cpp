/*
 * Keeps one name-to-factory table per factory type; the Register and Find functions differ only in
 * the type they pass to table(). Registration runs in static initializers, whose order across
 * files is unspecified, so a table is built on first use.
 */
#include "platform/engine/registry.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace engine {
namespace {

template <typename F>
struct Table {
  std::mutex mu;
  std::map<std::string, F, std::less<>> byName;  // guarded by mu
  void Add(std::string name, F f) {
    std::lock_guard lk(mu);
    // A name registered twice keeps the later factory.
    byName[std::move(name)] = std::move(f);
  }
  const F* Find(std::string_view name) {
    std::lock_guard lk(mu);
    auto it = byName.find(name);
    // Inserting into a std::map moves no other entry, so the pointer stays good after the lock is
    // released.
    return it == byName.end() ? nullptr : &it->second;  // entries are never removed
  }
};

template <typename F>
Table<F>& table() {
  // Never deleted, so found factories stay usable while static destructors run.
  static Table<F>* t = new Table<F>();
  return *t;
}

}  // namespace

base::Error BuildScope::Fail(std::string_view key, std::string_view what) const {
  return base::NewError(fmt::format("outbound \"{}\": {}: {}", tag, key, what));
}

void RegisterProxy(std::string protocol, ProxyFactory f) { table<ProxyFactory>().Add(std::move(protocol), std::move(f)); }
void RegisterSecurity(std::string name, SecurityFactory f) {
  table<SecurityFactory>().Add(std::move(name), std::move(f));
}
void RegisterTransport(std::string name, TransportFactory f) {
  table<TransportFactory>().Add(std::move(name), std::move(f));
}

const ProxyFactory* FindProxy(std::string_view protocol) { return table<ProxyFactory>().Find(protocol); }
const SecurityFactory* FindSecurity(std::string_view name) { return table<SecurityFactory>().Find(name); }
const TransportFactory* FindTransport(std::string_view name) { return table<TransportFactory>().Find(name); }

}  // namespace engine
