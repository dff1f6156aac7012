#include "extension/errors/last_error.h"

#include <plist/plist.h>

#include <gtest/gtest.h>

#include "extension/errors/vestrel_error.h"
#include "tests/support/support.h"

namespace vestrelerrors {
namespace {

class LastErrorStore : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  netext::UserDefaultsPtr defaults = std::make_shared<netext::UserDefaults>(dir.File("standard.json"));
};

TEST_F(LastErrorStore, EncodesABinaryPlistOfExactlyTwoStrings) {
  LastErrorIPCData d{"ERR_X", "{\"code\":\"ERR_X\"}"};
  auto bytes = d.Encode();
  ASSERT_TRUE(bytes);
  ASSERT_GE(bytes->size(), 8u);
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "bplist00");
  plist_t root = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(bytes->data()), bytes->size(), &root);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(plist_get_node_type(root), PLIST_DICT);
  EXPECT_EQ(plist_dict_get_size(root), 2u);
  plist_free(root);
  auto back = LastErrorIPCData::Decode(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->errorCode, "ERR_X");
  EXPECT_EQ(back->errorJson, "{\"code\":\"ERR_X\"}");
}

TEST_F(LastErrorStore, DecodeRefusesOtherShapes) {
  auto encode = [](plist_t node) {
    char* out = nullptr;
    uint32_t len = 0;
    plist_to_bin(node, &out, &len);
    std::vector<uint8_t> b(out, out + len);
    free(out);
    plist_free(node);
    return b;
  };
  plist_t missing = plist_new_dict();
  plist_dict_set_item(missing, "errorCode", plist_new_string("E"));
  EXPECT_FALSE(LastErrorIPCData::Decode(encode(missing)));
  plist_t wrongType = plist_new_dict();
  plist_dict_set_item(wrongType, "errorCode", plist_new_string("E"));
  plist_dict_set_item(wrongType, "errorJson", plist_new_uint(3));
  EXPECT_FALSE(LastErrorIPCData::Decode(encode(wrongType)));
  plist_t array = plist_new_array();
  EXPECT_FALSE(LastErrorIPCData::Decode(encode(array)));
  EXPECT_FALSE(LastErrorIPCData::Decode({'x', 'y'}));
}

TEST_F(LastErrorStore, SaveLoadReplaceClear) {
  saveLastDisconnectErrorDetails(defaults, nullptr);
  EXPECT_FALSE(loadLastErrorToIPCResponse(defaults));

  auto foreign = netext::NSError::Make("Foreign", 9, {{netext::NSLocalizedDescriptionKey, "d"}});
  saveLastDisconnectErrorDetails(defaults, foreign);
  auto first = loadLastErrorToIPCResponse(defaults);
  ASSERT_TRUE(first);
  auto rec = LastErrorIPCData::Decode(*first);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->errorCode, "ERR_INTERNAL_ERROR");
  EXPECT_EQ(rec->errorJson, R"({"code":"ERR_INTERNAL_ERROR","message":"d"})");

  auto carried = netext::NSError::Make("Any", 1, {{"DetailedJsonError_ErrorCode", "ERR_CUSTOM"},
                                                  {"VestrelJsonError_JsonDetails", "not json {"}});
  saveLastDisconnectErrorDetails(defaults, carried);
  rec = LastErrorIPCData::Decode(*loadLastErrorToIPCResponse(defaults));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->errorCode, "ERR_CUSTOM");
  EXPECT_EQ(rec->errorJson, "not json {");

  auto platform = VestrelError::PlatformError(platerrors::NewPlatformError(platerrors::ProxyServerUnreachable, "x"));
  saveLastDisconnectErrorDetails(defaults, platform.toNSError());
  rec = LastErrorIPCData::Decode(*loadLastErrorToIPCResponse(defaults));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->errorCode, "ERR_PROXY_SERVER_UNREACHABLE");
  EXPECT_EQ(rec->errorJson, platform.vestrelErrorDetails());

  saveLastDisconnectErrorDetails(defaults, nullptr);
  EXPECT_FALSE(loadLastErrorToIPCResponse(defaults));
}

}  // namespace
}  // namespace vestrelerrors
