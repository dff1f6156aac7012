#include "core/config/legsvc/prober.h"

namespace config {

void setLegBulkCAFile(std::string) {}

legProbeResult legProberImpl::bulk(const base::Context&, std::string_view) {
  legProbeResult r;
  r.inconclusive = true;
  r.err = base::NewError("bulk probe is off");
  return r;
}

}  // namespace config
