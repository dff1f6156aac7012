#include "core/config/legsvc/netkey.h"

namespace config {

std::string legNetKey(std::string_view firstHop) { return legNetKeyFor(firstHop); }
std::string legNetKeyFor(std::string_view) { return ""; }

}  // namespace config
