// Removal of what the client cannot honour (geo-list references) or must not
// honour (in-tunnel host routing, rule webhooks, VLESS reverse bridges, TLS
// key-log files), and advice on TLS fingerprints.  Each step returns notes
// saying what went and why.
//
// Thread-safety: pure over the configuration given.
#pragma once

#include <string>
#include <vector>

#include "core/config/xray/values.h"

namespace config {

bool xrayIsGeoToken(const ConfigNode& v);
std::vector<std::string> xrayStripGeoAssets(ConfigNode& cfg);
std::vector<std::string> xrayStripHostRouting(ConfigNode& cfg);
std::vector<std::string> xrayStripRuleWebhooks(ConfigNode& cfg);
std::vector<std::string> xrayStripVLESSReverse(ConfigNode& cfg);
std::vector<std::string> xrayStripMasterKeyLog(ConfigNode& cfg);
int xrayDeleteKeyDeep(ConfigNode& v, std::string_view key);
std::vector<std::string> xrayFingerprintNotes(const ConfigNode& cfg);
// A list of exactly one text equal to "h3" ignoring case.
bool isH3ALPNOnly(const ConfigNode& v);

}  // namespace config
