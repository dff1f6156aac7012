// The UAPI text made from an AmneziaWG configuration, and the services
// around it: the passthrough of raw "uapi" keys, the first hop of a node for
// configuration checks, and the masking of obfuscation values in errors.
//
//   auto doc = config::awgIPC(cfg, "");          // typed set document
//   config::awgApplyExtraUAPI(setFn, cfg);       // passthrough keys
//
// Thread-safety: all functions are pure except awgApplyExtraUAPI, which
// writes route-log lines and calls the given set operation.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/awg/awg_config.h"
#include "platform/base/errors.h"
#include "platform/base/result.h"

namespace config {

// The typed set document; `endpointOverride` (when not empty) replaces the
// first peer's endpoint.
base::Result<std::string> awgIPC(const awgConfig& c, std::string_view endpointOverride);
// The passthrough document of the "uapi" maps (possibly empty).
std::string awgExtraUAPI(const awgConfig& c);
// The "uapi" entries left out because a typed field owns them, sorted.
std::vector<std::string> awgShadowedUAPIKeys(const awgConfig& c);
// Keys of a passthrough document, without peer-section headers.
int awgPassthroughKeyCount(std::string_view doc);

// A device's UAPI set operation.
using awgUAPISetFunc = std::function<base::Error(std::string_view doc)>;
// Applies the passthrough keys and logs what happened; never fails.
void awgApplyExtraUAPI(const awgUAPISetFunc& set, const awgConfig& c);

struct awgFirstHop {
  std::string hop;
  bool isAWG = false;
  base::Error err;
};
// The first hop of an "awg" node (endpoint as written), for checks.
awgFirstHop AWGFirstHopForParse(const ConfigNode& node);

// An error whose text has the obfuscation values masked; it unwraps to the
// original.
class awgMaskedErr : public base::ErrorImpl {
 public:
  explicit awgMaskedErr(base::Error err) : err_(std::move(err)) {}
  std::string Text() const override;
  std::shared_ptr<const base::ErrorImpl> Cause() const override { return err_.impl(); }

 private:
  base::Error err_;
};
base::Error awgMaskErr(const base::Error& err);
std::string awgMaskObfsValues(std::string_view text);

}  // namespace config
