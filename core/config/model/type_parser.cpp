#include "core/config/model/type_parser.h"

namespace config {

// The generic parts live in the header; this instantiation checks that the
// header stands on its own.
template std::shared_ptr<TypeParser<std::string>> newTypeParser<std::string>(ParseFunc<std::string>, std::string);

}  // namespace config
