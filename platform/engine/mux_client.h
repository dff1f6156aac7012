// The Mux.Cool managers of an outbound, as its handler sees them.
#pragma once

#include "platform/base/context.h"
#include "platform/engine/link.h"

namespace engine {

class MuxManager {
 public:
  virtual ~MuxManager() = default;
  virtual bool Enabled() const = 0;
  // Places one session on a worker; the worker ends the link.
  virtual base::Error Dispatch(const base::Context& ctx, const Link& link) = 0;
  // All workers take no new sessions and close once empty.
  virtual void RetireWorkers() = 0;
  virtual void SetReportFailures(bool on) = 0;
  virtual bool ReportsFailures() const = 0;
};

}  // namespace engine
