/*
 * Checks the last-error record from both ends: its encoded form, its decoding and its life in a
 * defaults store. Records are built by Encode or by libplist directly, then decoded whole, cut
 * short or with bytes changed. The store test saves several kinds of error in turn, each replacing
 * the one before, and ends by clearing the record.
 */
#include "extension/errors/last_error.h"

#include <plist/plist.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "extension/errors/vestrel_error.h"
#include "tests/support/support.h"

namespace vestrelerrors {
namespace {

// `defaults` opens a file inside `dir`, so `dir` must stay declared first: members are initialised
// in that order.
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
  // libplist reads the bytes here, so the format is confirmed by something other than the
  // project's own decoder.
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
  // Takes over `node` and frees it, so callers must not use or free it afterwards.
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
  // Both keys are present, but a number in place of a string must still be refused.
  plist_dict_set_item(wrongType, "errorJson", plist_new_uint(3));
  EXPECT_FALSE(LastErrorIPCData::Decode(encode(wrongType)));
  plist_t array = plist_new_array();
  EXPECT_FALSE(LastErrorIPCData::Decode(encode(array)));
  EXPECT_FALSE(LastErrorIPCData::Decode({'x', 'y'}));
}

TEST_F(LastErrorStore, NonASCIITextRoundTrips) {
  // The last character, U+1F600, lies beyond 16 bits, so this covers the surrogate-pair path as
  // well as two-byte and four-byte UTF-8 output.
  LastErrorIPCData d{"ERR_\xc3\xa9", "{\"m\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}"};
  auto bytes = d.Encode();
  ASSERT_TRUE(bytes);
  auto back = LastErrorIPCData::Decode(*bytes);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->errorCode, d.errorCode);
  EXPECT_EQ(back->errorJson, d.errorJson);
}

// Damaged records are refused, never read past their end, never abort.
TEST_F(LastErrorStore, DamagedRecordsAreRefused) {
  auto good = *LastErrorIPCData{"ERR_X", "{\"code\":\"ERR_X\"}"}.Encode();
  // `n` stops short of the full size, since the whole record would decode.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(LastErrorIPCData::Decode(std::vector<uint8_t>(good.begin(), good.begin() + n))) << n;
  }
  // The header is left intact so that damage reaches the deeper checks. A changed byte may still
  // leave a readable record, such as one with another letter in its text, so success is allowed as
  // long as the code holds no NUL.
  for (size_t i = 8; i < good.size(); ++i) {
    for (uint8_t v : {0x00, 0x01, 0x0f, 0x5f, 0x6f, 0x7f, 0x80, 0xd2, 0xdf, 0xff}) {
      auto bad = good;
      bad[i] = v;
      auto r = LastErrorIPCData::Decode(bad);
      if (r) {
        EXPECT_EQ(r->errorCode.find('\0'), std::string::npos);
      }
    }
  }
  // A string with a NUL in it (a record never holds one) and a trailer whose
  // offset table lies outside the bytes.
  auto nul = good;
  // The end is moved back by one to leave out the literal's closing NUL, which the record does not
  // store after the text.
  auto at = std::search(nul.begin(), nul.end(), std::begin("ERR_X"), std::end("ERR_X") - 1);
  ASSERT_NE(at, nul.end());
  at[3] = 0;
  EXPECT_FALSE(LastErrorIPCData::Decode(nul));
  auto farTable = good;
  // The trailer's last byte is the lowest one of the table's offset, so the table now seems to
  // start at 255, past the end of this short record.
  farTable[farTable.size() - 1] = 0xff;
  EXPECT_FALSE(LastErrorIPCData::Decode(farTable));
}

TEST_F(LastErrorStore, SaveLoadReplaceClear) {
  // Clearing an empty store must be harmless.
  saveLastDisconnectErrorDetails(defaults, nullptr);
  EXPECT_FALSE(loadLastErrorToIPCResponse(defaults));

  // With no code or details of its own, the error becomes an internal error whose message is its
  // description.
  auto foreign = netext::NSError::Make("Foreign", 9, {{netext::NSLocalizedDescriptionKey, "d"}});
  saveLastDisconnectErrorDetails(defaults, foreign);
  auto first = loadLastErrorToIPCResponse(defaults);
  ASSERT_TRUE(first);
  auto rec = LastErrorIPCData::Decode(*first);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->errorCode, "ERR_INTERNAL_ERROR");
  EXPECT_EQ(rec->errorJson, R"({"code":"ERR_INTERNAL_ERROR","message":"d"})");

  // A code and details carried in the error's user info are kept as they stand, even when the
  // details are not JSON.
  auto carried = netext::NSError::Make("Any", 1, {{"DetailedJsonError_ErrorCode", "ERR_CUSTOM"},
                                                  {"VestrelJsonError_JsonDetails", "not json {"}});
  saveLastDisconnectErrorDetails(defaults, carried);
  rec = LastErrorIPCData::Decode(*loadLastErrorToIPCResponse(defaults));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->errorCode, "ERR_CUSTOM");
  EXPECT_EQ(rec->errorJson, "not json {");

  // A platform error keeps its own code through the conversion to NSError, and its JSON comes back
  // unchanged.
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
