// A fresh random UUID (version 4) in its usual upper-case text form.
#pragma once

#include <string>

namespace legacywebstore {

std::string newUuidText();

}  // namespace legacywebstore
