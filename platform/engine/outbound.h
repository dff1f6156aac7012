// Outbound handlers and the outbound manager.
//
// A handler owns one configured outbound: its tag, proxy, stream settings
// and Mux.Cool managers.  Dispatch runs one flow to its end and then ends
// the link (closes the downlink after a clean end, interrupts it after a
// failure, interrupts the uplink).
//
// The runtime's controls on one outbound (HandlerControls) are a separate
// interface, asked for with dynamic_cast; handlers without it are skipped.
//
// Thread-safety: handlers and the manager may be used from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/engine/link.h"
#include "platform/engine/stream.h"

namespace engine {

class OutboundHandler {
 public:
  virtual ~OutboundHandler() = default;
  virtual const std::string& Tag() const = 0;
  virtual const std::string& Protocol() const = 0;
  virtual void Dispatch(const base::Context& ctx, const Link& link) = 0;
  virtual base::Error Close() = 0;
};
using OutboundHandlerPtr = std::shared_ptr<OutboundHandler>;

class HandlerControls {
 public:
  virtual ~HandlerControls() = default;
  // Retires the Mux.Cool workers and releases the stream settings (not for
  // good); the outbound stays usable and later flows get fresh carriers.
  virtual void RetireTransportConnections() = 0;
  virtual void ReleaseTransportConnections() = 0;
  virtual void SetSingleDialAttempt(bool on) = 0;
  virtual void SetReportCarrierFailures(bool on) = 0;
  virtual bool ReportsCarrierFailures() const = 0;
  virtual StreamSettingsPtr Stream() const = 0;
};

// The handlers of one instance by tag; the first added is the default.
class OutboundManager {
 public:
  OutboundHandlerPtr GetHandler(const std::string& tag) const;
  OutboundHandlerPtr GetDefaultHandler() const;
  // Adds (or replaces) the handler under its tag.
  void AddHandler(OutboundHandlerPtr h);
  std::vector<std::string> Tags() const;
  std::vector<OutboundHandlerPtr> Handlers() const;
  void CloseAll();

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, OutboundHandlerPtr> byTag_;  // guarded by mu_
  std::vector<OutboundHandlerPtr> order_;            // guarded by mu_
};

}  // namespace engine
