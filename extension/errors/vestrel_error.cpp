/*
 * Builds error values of six kinds and turns them into a code, a JSON text or an NSError, and
 * back. Each factory fills just the fields its kind reads later, so code() and
 * vestrelErrorDetails() switch on the kind to find them. toNSError() stores code and JSON as
 * user-info strings and the whole value in bridged. toVestrelError() tries the value first, then
 * the strings, then the description alone.
 */
#include "extension/errors/vestrel_error.h"

namespace vestrelerrors {

VestrelError VestrelError::DetailedJsonError(std::string code, std::string json) {
  VestrelError e;
  e.kind_ = Kind::detailedJsonError;
  e.code_ = std::move(code);
  e.text_ = std::move(json);
  return e;
}

VestrelError VestrelError::PlatformError(platerrors::PlatformErrorPtr record) {
  VestrelError e;
  e.kind_ = Kind::platformError;
  // A null record is replaced by an internal error with an empty message, because code()
  // dereferences record_ without a check.
  e.record_ = record ? std::move(record) : platerrors::NewPlatformError(platerrors::InternalError, "");
  return e;
}

VestrelError VestrelError::InternalError(std::string message) {
  VestrelError e;
  e.kind_ = Kind::internalError;
  e.text_ = std::move(message);
  return e;
}

VestrelError VestrelError::InvalidConfig(std::string message) {
  VestrelError e;
  e.kind_ = Kind::invalidConfig;
  e.text_ = std::move(message);
  return e;
}

VestrelError VestrelError::VpnPermissionNotGranted(netext::NSErrorPtr cause) {
  VestrelError e;
  e.kind_ = Kind::vpnPermissionNotGranted;
  e.cause_ = std::move(cause);
  return e;
}

VestrelError VestrelError::SetupSystemVPNFailed(netext::NSErrorPtr cause) {
  VestrelError e;
  e.kind_ = Kind::setupSystemVPNFailed;
  e.cause_ = std::move(cause);
  return e;
}

std::string VestrelError::code() const {
  switch (kind_) {
    case Kind::detailedJsonError:
      return code_;
    case Kind::platformError:
      return record_->Code;
    case Kind::internalError:
      return std::string(platerrors::InternalError);
    case Kind::invalidConfig:
      return std::string(platerrors::InvalidConfig);
    case Kind::vpnPermissionNotGranted:
      return std::string(platerrors::VPNPermissionNotGranted);
    case Kind::setupSystemVPNFailed:
      return std::string(platerrors::SetupSystemVPNFailed);
  }
  return std::string(platerrors::InternalError);
}

// Makes a temporary record, so kinds that hold no record get the same JSON form as platformError.
// Both fallbacks are plain text, so a caller must not assume the result parses.
std::string VestrelError::detailsFor(std::string_view code, const std::string& message) const {
  auto rec = platerrors::NewPlatformError(code, message);
  if (!rec) return "error code = " + std::string(code) + ", message = " + message;
  auto json = platerrors::MarshalJSONString(rec);
  if (!json) return "error code = " + std::string(code) + ", failed to fetch details";
  return *json;
}

std::string VestrelError::vestrelErrorDetails() const {
  switch (kind_) {
    case Kind::detailedJsonError:
      // Returned as given; nothing has checked that it is JSON.
      return text_;
    case Kind::platformError: {
      auto json = platerrors::MarshalJSONString(record_);
      if (!json) return "error code = " + code() + ", failed to fetch details";
      return *json;
    }
    case Kind::internalError:
    case Kind::invalidConfig:
      return detailsFor(code(), text_);
    case Kind::vpnPermissionNotGranted:
    case Kind::setupSystemVPNFailed:
      // Of the cause only the description enters the JSON, not its domain or number; a null cause
      // gives an empty message.
      return detailsFor(code(), cause_ ? cause_->localizedDescription() : std::string());
  }
  return {};
}

nlohmann::json VestrelError::errorUserInfo() const {
  const std::string c = code();
  // Every inner pair starts with a string, so the list becomes a JSON object, not an array. The
  // code doubles as the localized description.
  return nlohmann::json{{netext::NSLocalizedDescriptionKey, c}, {kErrorCodeKey, c}, {kJsonDetailsKey, vestrelErrorDetails()}};
}

netext::NSErrorPtr VestrelError::toNSError() const {
  auto e = std::make_shared<netext::NSError>();
  e->domain = kErrorDomain;
  e->code = kErrorCode;
  e->userInfo = errorUserInfo();
  e->bridged = *this;
  return e;
}

VestrelError toVestrelError(const netext::NSErrorPtr& error) {
  if (!error) return VestrelError::InternalError("");
  // The pointer form of any_cast answers null, without throwing, when bridged is empty or holds
  // another type.
  if (const auto* v = std::any_cast<VestrelError>(&error->bridged)) return *v;
  const auto& info = error->userInfo;
  auto details = info.find(kJsonDetailsKey);
  // The domain is not compared: a string under the details key is enough, and a missing code
  // becomes the internal error code.
  if (details != info.end() && details->is_string()) {
    auto code = info.find(kErrorCodeKey);
    std::string c = code != info.end() && code->is_string() ? code->get<std::string>()
                                                            : std::string(platerrors::InternalError);
    return VestrelError::DetailedJsonError(std::move(c), details->get<std::string>());
  }
  return VestrelError::InternalError(error->localizedDescription());
}

std::string marshalErrorJson(const netext::NSErrorPtr& error) { return toVestrelError(error).vestrelErrorDetails(); }

}  // namespace vestrelerrors
