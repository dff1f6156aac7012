// Key folding: the engine reads the keys of its configuration without regard
// to case, while the normaliser and the leg code look keys up by their exact
// name.  Before any guard runs, the keys the normaliser knows are folded onto
// the engine's documented spelling ("Outbounds" -> "outbounds"); keys the
// table does not know are reached with xrayGetFold / xrayTakeFold.
//
// "Equal ignoring case" here is equality under simple Unicode case folding:
// K, k and the Kelvin sign fold alike, as do S, s and the long s.
//
// Thread-safety: the tables are built before first use and only read; the
// functions touch only the node they are given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/config/xray/values.h"

namespace config {

// The fold key of `key`: every code point replaced by the smallest member of
// its simple case-folding orbit.
std::string xrayJSONFoldKey(std::string_view key);

// Whether two keys are equal ignoring case.
bool xrayKeyEqualFold(std::string_view a, std::string_view b);

// Folds the keys of `v` in place, recursively (never into "hosts", "headers",
// "attrs" or "qxLegs", whose keys are user data).  Returns one record per folded key,
// "Served->documented", in walk order.
std::vector<std::string> xrayCanonicalizeKeys(ConfigNode& v);

// The note the normaliser adds when keys were folded.
std::string xrayFoldNote(const std::vector<std::string>& records);

// The exact key when present, else the first key equal ignoring case.
const ConfigNode* xrayGetFold(const ConfigNode& obj, std::string_view key);
ConfigNode* xrayGetFold(ConfigNode& obj, std::string_view key);

// Removes every key equal to `key` ignoring case.  Returns the exact key's
// value when it was present, else the first matching key's; nullopt when
// nothing was removed.
std::optional<ConfigNode> xrayTakeFold(ConfigNode& obj, std::string_view key);

// Removes every key equal to `key` ignoring case; returns how many.
int xrayEraseFold(ConfigNode& obj, std::string_view key);

// The spellings of `key` present in `obj`: the exact key first when present,
// then every other key equal to it ignoring case, sorted by bytes.
std::vector<std::string> xrayKeyVariants(const ConfigNode& obj, std::string_view key);

}  // namespace config
