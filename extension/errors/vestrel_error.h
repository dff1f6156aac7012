// VestrelError: the one error type of the native side.  It carries a code
// (one of the core's platform error codes) and a JSON details text, and it
// bridges to and from the platform's NSError with a fixed domain, number and
// user-info keys, so code and details survive any interface that only knows
// NSError.
//
//   auto e = VestrelError::InternalError("no tunnal ID specified");
//   e.code();                   // "ERR_INTERNAL_ERROR"
//   e.vestrelErrorDetails();    // {"code":"ERR_INTERNAL_ERROR","message":"no tunnal ID specified"}
//   netext::NSErrorPtr ns = e.toNSError();
//   toVestrelError(ns);         // the same value again
//
// Thread-safety: values are immutable; every function may run on any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/platerrors/platform_error.h"
#include "platform/netext/nserror.h"

namespace vestrelerrors {

inline constexpr const char* kErrorDomain = "com.zephlin.client.DetailedJsonError";
inline constexpr int64_t kErrorCode = 1;
inline constexpr const char* kErrorCodeKey = "DetailedJsonError_ErrorCode";
inline constexpr const char* kJsonDetailsKey = "VestrelJsonError_JsonDetails";

class VestrelError {
 public:
  enum class Kind { detailedJsonError, platformError, internalError, invalidConfig, vpnPermissionNotGranted,
                    setupSystemVPNFailed };

  static VestrelError DetailedJsonError(std::string code, std::string json);
  // `record` must not be null.
  static VestrelError PlatformError(platerrors::PlatformErrorPtr record);
  static VestrelError InternalError(std::string message);
  static VestrelError InvalidConfig(std::string message);
  static VestrelError VpnPermissionNotGranted(netext::NSErrorPtr cause);
  static VestrelError SetupSystemVPNFailed(netext::NSErrorPtr cause);

  Kind kind() const { return kind_; }
  std::string code() const;
  // The JSON form of the error.
  std::string vestrelErrorDetails() const;
  static std::string errorDomain() { return kErrorDomain; }
  static int64_t errorCode() { return kErrorCode; }
  // Exactly three entries: the localized description, the code, the details.
  nlohmann::json errorUserInfo() const;
  // The NSError form; it keeps this value for toVestrelError in this process.
  netext::NSErrorPtr toNSError() const;

  const std::string& message() const { return text_; }
  const platerrors::PlatformErrorPtr& record() const { return record_; }

 private:
  VestrelError() = default;
  std::string detailsFor(std::string_view code, const std::string& message) const;
  Kind kind_ = Kind::internalError;
  std::string code_;   // detailedJsonError
  std::string text_;   // json, or message
  platerrors::PlatformErrorPtr record_;
  netext::NSErrorPtr cause_;
};

// Any error as a VestrelError (`error` must not be null).
VestrelError toVestrelError(const netext::NSErrorPtr& error);
// The details text of toVestrelError(error).
std::string marshalErrorJson(const netext::NSErrorPtr& error);

}  // namespace vestrelerrors
