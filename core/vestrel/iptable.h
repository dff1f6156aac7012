// Dialers that pick an inner dialer per destination by looking the
// destination's IP address up in a table of prefixes, with a default for
// everything else.
//
//   IPTableStreamDialer d(NewIPTable<config::StreamDialerPtr>(), directDialer);
//   d.table()->AddPrefix(*base::Prefix::Parse("10.0.0.0/8"), lanDialer);
//   auto conn = d.DialStream(ctx, "10.1.2.3:22");      // through lanDialer
//   auto other = d.DialStream(ctx, "example.test:443"); // a name: the default
//
// The host part of the address (the whole address when it has no port) is
// parsed as an IP address; a host name never matches an entry.  With no
// entry and no default, dialing fails with "no dialer available for address
// <address>" (stream and packet forms) or "no dialer available" (the
// packet-listener form), and nothing is dialled.
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/transport/transport.h"
#include "platform/base/netaddr.h"
#include "platform/base/result.h"

namespace vestrel {

template <typename D>
class IPTable {
 public:
  virtual ~IPTable() = default;
  virtual base::Error AddPrefix(const base::Prefix& prefix, D dialer) = 0;
  virtual std::pair<D, bool> Lookup(const base::IPAddr& ip) const = 0;
};
template <typename D>
using IPTablePtr = std::shared_ptr<IPTable<D>>;

// A table that answers the longest matching prefix.
template <typename D>
class PrefixTable : public IPTable<D> {
 public:
  base::Error AddPrefix(const base::Prefix& prefix, D dialer) override {
    if (!prefix.Valid()) return base::NewError("invalid prefix");
    std::lock_guard<std::mutex> lock(mu_);
    base::Prefix masked = prefix.Masked();
    for (auto& e : entries_) {
      if (e.first == masked) {
        e.second = std::move(dialer);
        return {};
      }
    }
    entries_.emplace_back(masked, std::move(dialer));
    return {};
  }
  std::pair<D, bool> Lookup(const base::IPAddr& ip) const override {
    std::lock_guard<std::mutex> lock(mu_);
    const std::pair<base::Prefix, D>* best = nullptr;
    for (const auto& e : entries_) {
      bool match = e.first.Contains(ip) || (ip.Is4In6() && e.first.Contains(ip.Unmap()));
      if (match && (!best || e.first.bits > best->first.bits)) best = &e;
    }
    if (!best) return {D{}, false};
    return {best->second, true};
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<base::Prefix, D>> entries_;
};

template <typename D>
IPTablePtr<D> NewIPTable() {
  return std::make_shared<PrefixTable<D>>();
}

// The entry for the host of `address`, if any.  A null table has none.
template <typename D>
std::pair<D, bool> lookupInTable(const IPTablePtr<D>& table, std::string_view address);

template <typename D>
class IPTableDialerBase {
 public:
  IPTableDialerBase(IPTablePtr<D> table, D defaultDialer)
      : table_(std::move(table)), default_(std::move(defaultDialer)) {}
  void SetDefault(D dialer) {
    std::lock_guard<std::mutex> lock(mu_);
    default_ = std::move(dialer);
  }
  const IPTablePtr<D>& table() const { return table_; }

 protected:
  // The dialer for `address`: the table's entry, else the default (may be
  // null).
  D choose(std::string_view address) const {
    auto [d, found] = lookupInTable(table_, address);
    if (found && d) return d;
    std::lock_guard<std::mutex> lock(mu_);
    return default_;
  }

 private:
  IPTablePtr<D> table_;
  mutable std::mutex mu_;
  D default_;
};

class IPTableStreamDialer : public IPTableDialerBase<config::StreamDialerPtr> {
 public:
  using IPTableDialerBase::IPTableDialerBase;
  base::Result<base::StreamConnPtr> DialStream(const base::Context& ctx, std::string_view address) const;
};

class IPTablePacketDialer : public IPTableDialerBase<config::PacketDialerPtr> {
 public:
  using IPTableDialerBase::IPTableDialerBase;
  base::Result<base::PacketConnPtr> DialPacket(const base::Context& ctx, std::string_view address) const;
};

class IPTablePacketListenerDialer : public IPTableDialerBase<config::PacketListenerPtr> {
 public:
  using IPTableDialerBase::IPTableDialerBase;
  base::Result<base::PacketConnPtr> DialPacket(const base::Context& ctx, std::string_view address) const;
};

}  // namespace vestrel
