/*
 * Pins down how PlatformError records are built, printed, encoded as JSON and turned into
 * base::Error and back. Records are shared pointers linked through Cause, so many checks compare
 * pointers to tell a shared record from a new one. Blank codes are the recurring edge case:
 * printing shows the internal code and leaves the record alone, while ToPlatformError and
 * MarshalJSONString store it in the top record they are given.
 */
#include "core/platerrors/platform_error.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/configyaml/json.h"

namespace platerrors {
namespace {

using configyaml::ConfigNode;

TEST(PlatformError, CodeTexts) {
  struct Row {
    std::string_view constant;
    std::string_view text;
  };
  const Row rows[] = {
      {InternalError, "ERR_INTERNAL_ERROR"},
      {InvalidConfig, "ERR_INVALID_CONFIG"},
      {ProviderError, "ERR_PROVIDER"},
      {RequiredRouteUnavailable, "ERR_REQUIRED_ROUTE_UNAVAILABLE"},
      {FetchConfigFailed, "ERR_FETCH_CONFIG_FAILURE"},
      {SetupTrafficHandlerFailed, "ERR_TRAFFIC_HANDLER_SETUP_FAILURE"},
      {ProxyServerUnreachable, "ERR_PROXY_SERVER_UNREACHABLE"},
      {ProxyServerWriteFailed, "ERR_PROXY_SERVER_WRITE_FAILURE"},
      {ProxyServerReadFailed, "ERR_PROXY_SERVER_READ_FAILURE"},
      {ProxyServerUDPUnsupported, "ERR_PROXY_SERVER_UDP_NOT_SUPPORTED"},
      {DataTransmissionFailed, "ERR_DATA_TRANSMISSION_FAILURE"},
      {DisconnectSystemVPNFailed, "ERR_SYSTEM_VPN_DISCONNECT_FAILURE"},
      {SetupSystemVPNFailed, "ERR_SYSTEM_VPN_SETUP_FAILURE"},
      {VPNPermissionNotGranted, "ERR_VPN_PERMISSION_NOT_GRANTED"},
      {OperationCanceled, "ERR_OPERATION_CANCELED_BY_USER"},
      {ResolveIPFailed, "ERR_RESOLVE_IP_FAILURE"},
      {Unauthenticated, "ERR_CLIENT_UNAUTHENTICATED"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.constant, r.text);
}

TEST(PlatformError, NewPlatformErrorSetsCodeAndMessageOnly) {
  auto e = NewPlatformError(VPNPermissionNotGranted, "denied");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "ERR_VPN_PERMISSION_NOT_GRANTED");
  EXPECT_EQ(e->Message, "denied");
  EXPECT_TRUE(e->Details.empty());
  EXPECT_FALSE(e->Cause);
}

TEST(PlatformError, TextForm) {
  auto e = NewPlatformError(InvalidConfig, "invalid reporter config");
  e->Cause = NewPlatformError(InternalError, "interval must be at least 1h");
  EXPECT_EQ(e->Error(),
            "(ERR_INVALID_CONFIG) invalid reporter config: (ERR_INTERNAL_ERROR) interval must be at least 1h");

  auto blank = NewPlatformError("", "config is not valid YAML");
  EXPECT_EQ(blank->Error(), "(ERR_INTERNAL_ERROR) config is not valid YAML");
  EXPECT_EQ(blank->Code, "");  // printing does not change the record

  // A code of a space and a tab counts as blank just like the empty one, and the printed fallback
  // applies to the cause too, not only to the top record.
  blank->Cause = NewPlatformError(" \t", "inner");
  EXPECT_EQ(blank->Error(), "(ERR_INTERNAL_ERROR) config is not valid YAML: (ERR_INTERNAL_ERROR) inner");
  // With an empty message the space after the code stays, and without a cause no colon follows.
  EXPECT_EQ(NewPlatformError(ProviderError, "")->Error(), "(ERR_PROVIDER) ");
}

TEST(PlatformError, LoopingCauseChainPrintsOnceAround) {
  // Two records that name each other as cause would send a plain walk round for ever. Printing has
  // to notice that it is back at a and stop, which gives one entry for a and one for b.
  auto a = NewPlatformError(ProviderError, "a");
  auto b = NewPlatformError(InvalidConfig, "b");
  a->Cause = b;
  b->Cause = a;
  EXPECT_EQ(a->Error(), "(ERR_PROVIDER) a: (ERR_INVALID_CONFIG) b");
  // JSON encoding reports the loop as an error instead of cutting the chain short the way printing
  // does.
  auto j = MarshalJSONString(a);
  EXPECT_FALSE(j.ok());
  b->Cause = nullptr;  // break the cycle so the records are freed
}

TEST(PlatformError, BlankCodes) {
  struct Row {
    std::string code;
    bool blank;
  };
  // Blank covers more than ASCII: two multi-byte sequences count as well. The lone byte \xc2 does
  // not, although it begins one of them, so the check has to match whole sequences and not single
  // bytes.
  const Row rows[] = {{"", true},
                      {"  ", true},
                      {"\t\n\r\v\f", true},
                      {"\xc2\xa0", true},
                      {"\xe3\x80\x80", true},
                      {"x", false},
                      {" ERR_PROVIDER ", false},
                      {"\xc2", false}};
  for (const auto& r : rows) EXPECT_EQ(IsBlankCode(r.code), r.blank) << r.code;
}

TEST(PlatformError, UnwrapGivesTheCauseByReference) {
  auto e = NewPlatformError(InvalidConfig, "outer");
  // Without a cause Unwrap gives an empty error, which tests as false, so a walk along the chain
  // ends there.
  EXPECT_FALSE(e->Unwrap());
  e->Cause = NewPlatformError(ProviderError, "inner");
  base::Error u = e->Unwrap();
  ASSERT_TRUE(u);
  EXPECT_EQ(u.Text(), "(ERR_PROVIDER) inner");
  // Converting the unwrapped error gives back the very pointer held in Cause, so a change made
  // through either one shows in both.
  EXPECT_EQ(ToPlatformError(u), e->Cause);
}

TEST(ToPlatformError, Rules) {
  EXPECT_EQ(ToPlatformError(base::Error()), nullptr);
  EXPECT_EQ(ToPlatformError(AsError(nullptr)), nullptr);

  // A plain error becomes an internal error with its text.
  auto plain = ToPlatformError(base::NewError("boom: the text"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Code, "ERR_INTERNAL_ERROR");
  EXPECT_EQ(plain->Message, "boom: the text");
  EXPECT_TRUE(plain->Details.empty());
  EXPECT_FALSE(plain->Cause);

  // By reference: the same record, a blank code fixed in place.
  auto cause = NewPlatformError(ProviderError, "c");
  auto ref = NewPlatformError("  ", "m");
  ref->Details["url"] = "https://x.test";
  ref->Cause = cause;
  auto got = ToPlatformError(AsError(ref));
  EXPECT_EQ(got, ref);
  // The check reads the caller's own ref: the conversion writes the fallback code into a record
  // that others may hold too.
  EXPECT_EQ(ref->Code, "ERR_INTERNAL_ERROR");
  EXPECT_EQ(got->Message, "m");
  EXPECT_EQ(got->Details.at("url"), ConfigNode("https://x.test"));
  EXPECT_EQ(got->Cause, cause);

  // A record with a good code keeps it.
  auto good = NewPlatformError(FetchConfigFailed, "f");
  EXPECT_EQ(ToPlatformError(AsError(good))->Code, "ERR_FETCH_CONFIG_FAILURE");

  // By value: a new record with the same fields; the original is untouched.
  PlatformError value{"  ", "v", {{"tag", ConfigNode("t")}}, cause};
  auto copy = ToPlatformError(ValueError(value));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->Code, "ERR_INTERNAL_ERROR");
  EXPECT_EQ(copy->Message, "v");
  EXPECT_EQ(copy->Details.at("tag"), ConfigNode("t"));
  EXPECT_EQ(copy->Cause, cause);  // the cause is shared, not copied
  EXPECT_EQ(value.Code, "  ");
  PlatformError keep{"ERR_PROVIDER", "p", {}, nullptr};
  EXPECT_EQ(ToPlatformError(ValueError(keep))->Code, "ERR_PROVIDER");
}

TEST(ToPlatformError, WrappedRecordIsOnlyText) {
  auto rec = NewPlatformError(ProviderError, "provider said no");
  // Wrapping makes a new error with the record as its cause. ToPlatformError judges only the
  // outermost error and treats this one as plain, so the provider code survives merely as part of
  // Message.
  base::Error wrapped = base::Wrap("checking config", AsError(rec));
  EXPECT_EQ(wrapped.Text(), "checking config: (ERR_PROVIDER) provider said no");
  auto got = ToPlatformError(wrapped);
  ASSERT_TRUE(got);
  EXPECT_NE(got, rec);
  EXPECT_EQ(got->Code, "ERR_INTERNAL_ERROR");
  EXPECT_EQ(got->Message, "checking config: (ERR_PROVIDER) provider said no");
  EXPECT_FALSE(got->Cause);
  // The record is still in the chain for callers that look for it.
  auto* box = base::errors::As<PlatformErrorBox>(wrapped);
  // As does walk the chain, which is why it finds the record where ToPlatformError does not.
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->record(), rec);
}

TEST(ToPlatformError, CauseChainIsWalkableAsErrors) {
  static const base::Error kMarker = base::errors::Sentinel("marker");
  auto e = NewPlatformError(InvalidConfig, "outer");
  e->Cause = NewPlatformError(ProviderError, "inner");
  base::Error err = AsError(e);
  EXPECT_EQ(err.Text(), "(ERR_INVALID_CONFIG) outer: (ERR_PROVIDER) inner");
  EXPECT_EQ(err.Cause().Text(), "(ERR_PROVIDER) inner");
  EXPECT_FALSE(err.Cause().Cause());
  EXPECT_FALSE(base::errors::Is(err, kMarker));
  // The cause record is found by identity anywhere in the chain.
  EXPECT_TRUE(base::errors::Is(base::Wrap("ctx", err), AsError(e->Cause)));
  // Same code and message but another record, so there is no match; a comparison by text would
  // find one here.
  EXPECT_FALSE(base::errors::Is(err, AsError(NewPlatformError(ProviderError, "inner"))));
  // Two empty errors do not match each other: Is needs an actual error to find.
  EXPECT_FALSE(base::errors::Is(AsError(nullptr), AsError(nullptr)));
}

TEST(MarshalJSONString, Encoding) {
  struct Row {
    std::string name;
    PlatformErrorPtr rec;
    std::string want;
  };
  auto provider = NewPlatformError(ProviderError, "M");

  // Keys go in as url, httpStatus, details and come out as details, httpStatus, url, with the
  // nested map sorted too, so the output does not depend on insertion order. The characters <, >
  // and & must appear unescaped. A key named "details" inside Details checks that it does not
  // clash with the outer field.
  auto withDetails = NewPlatformError(FetchConfigFailed, "fetch failed");
  withDetails->Details["url"] = "https://a.test/x?<y>&z";
  withDetails->Details["httpStatus"] = 503;
  withDetails->Details["details"] = ConfigNode::Map({{"b", true}, {"a", ConfigNode::List({1.5, ConfigNode()})}});

  // Three levels with a blank code at the top and in the middle: only the top one is replaced, so
  // the middle one is encoded as an empty string.
  auto chain = NewPlatformError(" ", "top");
  chain->Cause = NewPlatformError("", "middle");
  chain->Cause->Cause = NewPlatformError(InvalidConfig, "bottom \"quoted\"\n");

  const Row rows[] = {
      {"exactly code and message", provider, R"({"code":"ERR_PROVIDER","message":"M"})"},
      {"details sorted", withDetails,
       R"({"code":"ERR_FETCH_CONFIG_FAILURE","message":"fetch failed","details":{"details":{"a":[1.5,null],"b":true},"httpStatus":503,"url":"https://a.test/x?<y>&z"}})"},
      {"causes as they stand", chain,
       R"({"code":"ERR_INTERNAL_ERROR","message":"top","cause":{"code":"","message":"middle","cause":{"code":"ERR_INVALID_CONFIG","message":"bottom \"quoted\"\n"}}})"},
  };
  for (const auto& r : rows) {
    auto j = MarshalJSONString(r.rec);
    ASSERT_TRUE(j.ok()) << r.name << ": " << j.error().Text();
    EXPECT_EQ(*j, r.want) << r.name;
    // Every output is valid JSON.
    EXPECT_TRUE(configyaml::ParseJSON(*j).ok()) << r.name;
  }
  // The top record's blank code was normalised in place; the cause's not.
  EXPECT_EQ(chain->Code, "ERR_INTERNAL_ERROR");
  EXPECT_EQ(chain->Cause->Code, "");
}

TEST(MarshalJSONString, Failures) {
  auto none = MarshalJSONString(nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "a non-nil PlatformError is required");

  auto bad = NewPlatformError(InternalError, "x");
  bad->Cause = NewPlatformError(InternalError, "y");
  // NaN has no form in JSON. It sits in the cause's details, so this also shows that a failure
  // further down the chain fails the whole call instead of dropping the field.
  bad->Cause->Details["status"] = std::numeric_limits<double>::quiet_NaN();
  auto j = MarshalJSONString(bad);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().Text(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace platerrors
