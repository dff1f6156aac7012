// PlatformError: the one error record that crosses the binding boundary
// between the core and the app / extension.
//
// Every failure a bound entry of the core returns is turned into a record
// with one of the seventeen codes below (ToPlatformError); the platform side
// builds its own records (NewPlatformError) and turns them into JSON
// (MarshalJSONString) for the web interface and its stored last error.
//
//   auto e = NewPlatformError(InvalidConfig, "invalid reporter config");
//   e->Cause = NewPlatformError(InternalError, "interval must be at least 1h");
//   e->Error();  // "(ERR_INVALID_CONFIG) invalid reporter config: (ERR_INTERNAL_ERROR) interval must be at least 1h"
//   auto json = MarshalJSONString(e);  // {"code":...,"message":...,"cause":{...}}
//
// Records are shared by reference (PlatformErrorPtr); attaching a cause does
// not copy it.  A record travels inside a base::Error either by reference
// (AsError: ToPlatformError hands back that same record) or as a value
// (ValueError: ToPlatformError hands back a copy).
//
// Thread-safety: records are not locked.  ToPlatformError and
// MarshalJSONString may rewrite a blank code of the record they are given, so
// a record is not shared between threads while it is still being filled.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/configyaml/node.h"
#include "platform/base/errors.h"
#include "platform/base/result.h"

namespace platerrors {

// The error codes.  A blank code (empty or only white space) stands for
// InternalError.
inline constexpr std::string_view InternalError = "ERR_INTERNAL_ERROR";
inline constexpr std::string_view InvalidConfig = "ERR_INVALID_CONFIG";
inline constexpr std::string_view ProviderError = "ERR_PROVIDER";
inline constexpr std::string_view RequiredRouteUnavailable = "ERR_REQUIRED_ROUTE_UNAVAILABLE";
inline constexpr std::string_view FetchConfigFailed = "ERR_FETCH_CONFIG_FAILURE";
inline constexpr std::string_view SetupTrafficHandlerFailed = "ERR_TRAFFIC_HANDLER_SETUP_FAILURE";
inline constexpr std::string_view ProxyServerUnreachable = "ERR_PROXY_SERVER_UNREACHABLE";
inline constexpr std::string_view ProxyServerWriteFailed = "ERR_PROXY_SERVER_WRITE_FAILURE";
inline constexpr std::string_view ProxyServerReadFailed = "ERR_PROXY_SERVER_READ_FAILURE";
inline constexpr std::string_view ProxyServerUDPUnsupported = "ERR_PROXY_SERVER_UDP_NOT_SUPPORTED";
// The codes below are not raised by the core; they exist for the platform.
inline constexpr std::string_view DataTransmissionFailed = "ERR_DATA_TRANSMISSION_FAILURE";
inline constexpr std::string_view DisconnectSystemVPNFailed = "ERR_SYSTEM_VPN_DISCONNECT_FAILURE";
inline constexpr std::string_view SetupSystemVPNFailed = "ERR_SYSTEM_VPN_SETUP_FAILURE";
inline constexpr std::string_view VPNPermissionNotGranted = "ERR_VPN_PERMISSION_NOT_GRANTED";
inline constexpr std::string_view OperationCanceled = "ERR_OPERATION_CANCELED_BY_USER";
inline constexpr std::string_view ResolveIPFailed = "ERR_RESOLVE_IP_FAILURE";
inline constexpr std::string_view Unauthenticated = "ERR_CLIENT_UNAUTHENTICATED";

// Structured context of a record; any JSON value per key.
using DetailsMap = std::map<std::string, configyaml::ConfigNode>;

struct PlatformError;
using PlatformErrorPtr = std::shared_ptr<PlatformError>;

struct PlatformError {
  std::string Code;
  std::string Message;
  // Keys used by the core: "url", "httpStatus", "status", "body", "tag",
  // "origin", "details".  Only visible in the JSON form.
  DetailsMap Details;
  PlatformErrorPtr Cause;

  // "(code) message", then ": " and the cause's own text when a cause is
  // set.  A blank code prints as ERR_INTERNAL_ERROR (the record is left as
  // it is).
  std::string Error() const;
  // The cause as an error value (by reference), or the empty error.
  base::Error Unwrap() const;
};

// True for an empty code or one of only white space.
bool IsBlankCode(std::string_view code);

// A new record with code and message, no details, no cause.
PlatformErrorPtr NewPlatformError(std::string_view code, std::string message);

// Any error as a record:
//  - no error: nullptr;
//  - a record carried by value (ValueError): a new record with the same
//    four fields, a blank code becoming ERR_INTERNAL_ERROR;
//  - a record carried by reference (AsError): nullptr for a null reference,
//    else that same record, a blank code replaced in place;
//  - anything else, a record wrapped inside another error included: a new
//    ERR_INTERNAL_ERROR record whose message is the error's full text.
PlatformErrorPtr ToPlatformError(const base::Error& err);

// The JSON text of `e`: keys "code", "message", "details" (only when not
// empty; keys sorted) and "cause" (only when set, encoded the same way), in
// that order.  A blank code of `e` itself becomes ERR_INTERNAL_ERROR in
// place; causes are written as they stand.  Fails with "a non-nil
// PlatformError is required" for nullptr, and with the JSON writer's error
// for a detail value JSON cannot represent.
base::Result<std::string> MarshalJSONString(const PlatformErrorPtr& e);

// The body of a base::Error that carries a record.  Its text is the record's
// Error(), its cause the record's cause (by reference); errors::Is treats two
// errors that carry the same record as the same error.
class PlatformErrorBox : public base::ErrorImpl {
 public:
  PlatformErrorBox(PlatformErrorPtr record, bool byValue) : record_(std::move(record)), byValue_(byValue) {}
  std::string Text() const override;
  std::shared_ptr<const base::ErrorImpl> Cause() const override;
  bool Matches(const base::ErrorImpl* target) const override;
  const PlatformErrorPtr& record() const { return record_; }
  bool byValue() const { return byValue_; }

 private:
  PlatformErrorPtr record_;
  bool byValue_;
};

// An error carrying `e` by reference (nullptr gives an error that carries a
// null reference, which ToPlatformError turns back into nullptr).
base::Error AsError(PlatformErrorPtr e);
// An error carrying a copy of `e`.
base::Error ValueError(const PlatformError& e);

}  // namespace platerrors
