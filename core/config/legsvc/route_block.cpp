#include "core/config/legsvc/route_block.h"

namespace config {

std::atomic<int64_t> legRouteBlockRepeatMs{600000};

}  // namespace config
