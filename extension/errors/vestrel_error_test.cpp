/*
 * Pins the codes, the exact JSON texts and the NSError form of the error values, then the way back
 * from an NSError. The round-trip cases cover the three routes of toVestrelError(): the value kept
 * in process, the user-info strings, and the bare description. The JSON is compared as text, so
 * key order and spacing count too.
 */
#include "extension/errors/vestrel_error.h"

#include <gtest/gtest.h>

namespace vestrelerrors {
namespace {

TEST(VestrelError, InternalErrorCodeDetailsAndNSErrorForm) {
  auto e = VestrelError::InternalError("no tunnal ID specified");
  EXPECT_EQ(e.code(), "ERR_INTERNAL_ERROR");
  EXPECT_EQ(e.vestrelErrorDetails(), R"({"code":"ERR_INTERNAL_ERROR","message":"no tunnal ID specified"})");
  auto ns = e.toNSError();
  EXPECT_EQ(ns->domain, "com.zephlin.client.DetailedJsonError");
  EXPECT_EQ(ns->code, 1);
  ASSERT_EQ(ns->userInfo.size(), 3u);
  EXPECT_EQ(ns->userInfo["NSLocalizedDescription"], "ERR_INTERNAL_ERROR");
  EXPECT_EQ(ns->userInfo["DetailedJsonError_ErrorCode"], "ERR_INTERNAL_ERROR");
  EXPECT_EQ(ns->userInfo["VestrelJsonError_JsonDetails"], e.vestrelErrorDetails());
  // The description is the code, not the message; the message travels only inside the JSON
  // details.
  EXPECT_EQ(ns->localizedDescription(), "ERR_INTERNAL_ERROR");
}

TEST(VestrelError, CodesOfEveryCase) {
  auto cause = netext::NSError::Make("Other", 7, {{netext::NSLocalizedDescriptionKey, "denied"}});
  EXPECT_EQ(VestrelError::InvalidConfig("x").code(), "ERR_INVALID_CONFIG");
  EXPECT_EQ(VestrelError::VpnPermissionNotGranted(cause).code(), "ERR_VPN_PERMISSION_NOT_GRANTED");
  EXPECT_EQ(VestrelError::SetupSystemVPNFailed(cause).code(), "ERR_SYSTEM_VPN_SETUP_FAILURE");
  // The cause's "denied" becomes the message, while its domain "Other" and number 7 do not appear.
  EXPECT_EQ(VestrelError::SetupSystemVPNFailed(cause).vestrelErrorDetails(),
            R"({"code":"ERR_SYSTEM_VPN_SETUP_FAILURE","message":"denied"})");
  // Text that is not JSON passes through unchanged, since the factory does not parse it.
  EXPECT_EQ(VestrelError::DetailedJsonError("ERR_X", "not json").vestrelErrorDetails(), "not json");
}

TEST(VestrelError, PlatformErrorWithCauseNests) {
  auto rec = platerrors::NewPlatformError(platerrors::ProxyServerUnreachable, "cannot connect");
  // Set before the details are asked for, because the record is turned into JSON at that call; the
  // cause then nests under its own key.
  rec->Cause = platerrors::NewPlatformError(platerrors::InternalError, "refused");
  auto e = VestrelError::PlatformError(rec);
  EXPECT_EQ(e.code(), "ERR_PROXY_SERVER_UNREACHABLE");
  EXPECT_EQ(e.vestrelErrorDetails(),
            R"({"code":"ERR_PROXY_SERVER_UNREACHABLE","message":"cannot connect","cause":{"code":"ERR_INTERNAL_ERROR","message":"refused"}})");
}

TEST(ToVestrelError, ReadsBackAcrossAProcessBoundary) {
  auto original = VestrelError::InvalidConfig("config is not a String");
  auto ns = original.toNSError();
  // A copy without the in-process value, as another process would see it.
  auto copy = netext::NSError::Make(ns->domain, ns->code, ns->userInfo);
  auto back = toVestrelError(copy);
  // The strings carry code and details but not the kind, so invalidConfig comes back as
  // detailedJsonError with the same code and text.
  EXPECT_EQ(back.kind(), VestrelError::Kind::detailedJsonError);
  EXPECT_EQ(back.code(), "ERR_INVALID_CONFIG");
  EXPECT_EQ(back.vestrelErrorDetails(), original.vestrelErrorDetails());
  // In this process the value itself comes back.
  EXPECT_EQ(toVestrelError(ns).kind(), VestrelError::Kind::invalidConfig);
}

TEST(ToVestrelError, ForeignErrors) {
  // With neither a kept value nor a details key, the description "d" becomes the message of an
  // internal error.
  auto foreign = netext::NSError::Make("NSPOSIXErrorDomain", 1, {{netext::NSLocalizedDescriptionKey, "d"}});
  auto v = toVestrelError(foreign);
  EXPECT_EQ(v.kind(), VestrelError::Kind::internalError);
  EXPECT_EQ(v.code(), "ERR_INTERNAL_ERROR");
  EXPECT_EQ(marshalErrorJson(foreign), R"({"code":"ERR_INTERNAL_ERROR","message":"d"})");

  // Details without a code still count as detailed; only the code falls back.
  auto noCode = netext::NSError::Make("X", 1, {{"VestrelJsonError_JsonDetails", "{}"}});
  EXPECT_EQ(toVestrelError(noCode).kind(), VestrelError::Kind::detailedJsonError);
  EXPECT_EQ(toVestrelError(noCode).code(), "ERR_INTERNAL_ERROR");

  // The number 5 fails the string check, so the details key is passed over and the description "e"
  // is used.
  auto notText = netext::NSError::Make("X", 1, {{"VestrelJsonError_JsonDetails", 5}, {netext::NSLocalizedDescriptionKey, "e"}});
  EXPECT_EQ(toVestrelError(notText).kind(), VestrelError::Kind::internalError);
  EXPECT_EQ(toVestrelError(notText).message(), "e");
}

}  // namespace
}  // namespace vestrelerrors
