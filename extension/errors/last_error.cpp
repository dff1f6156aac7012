#include "extension/errors/last_error.h"

#include <plist/plist.h>

#include <cstdlib>

#include "extension/errors/vestrel_error.h"
#include "extension/logging.h"

namespace vestrelerrors {

base::Result<std::vector<uint8_t>> LastErrorIPCData::Encode() const {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "errorCode", plist_new_string(errorCode.c_str()));
  plist_dict_set_item(dict, "errorJson", plist_new_string(errorJson.c_str()));
  char* out = nullptr;
  uint32_t len = 0;
  plist_to_bin(dict, &out, &len);
  plist_free(dict);
  if (!out) return base::NewError("property list encoding failed");
  std::vector<uint8_t> bytes(out, out + len);
  std::free(out);
  return bytes;
}

base::Result<LastErrorIPCData> LastErrorIPCData::Decode(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 8 || std::string(bytes.begin(), bytes.begin() + 8) != "bplist00") {
    return base::NewError("not a binary property list");
  }
  plist_t root = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return base::NewError("unreadable property list");
  base::Result<LastErrorIPCData> out = base::NewError("the property list is not a dictionary of two strings");
  if (plist_get_node_type(root) == PLIST_DICT) {
    plist_t code = plist_dict_get_item(root, "errorCode");
    plist_t json = plist_dict_get_item(root, "errorJson");
    if (code && json && plist_get_node_type(code) == PLIST_STRING && plist_get_node_type(json) == PLIST_STRING) {
      char* c = nullptr;
      char* j = nullptr;
      plist_get_string_val(code, &c);
      plist_get_string_val(json, &j);
      LastErrorIPCData d{c ? c : "", j ? j : ""};
      std::free(c);
      std::free(j);
      out = d;
    }
  }
  plist_free(root);
  return out;
}

std::string LastErrorIPCData::description() const {
  return "LastErrorIPCData(errorCode: \"" + errorCode + "\", errorJson: \"" + errorJson + "\")";
}

void saveLastDisconnectErrorDetails(const netext::UserDefaultsPtr& defaults, const netext::NSErrorPtr& error) {
  if (!defaults) return;
  if (!error) {
    (void)defaults->Remove(kLastDisconnectErrorKey);
    return;
  }
  LastErrorIPCData rec{toVestrelError(error).code(), marshalErrorJson(error)};
  auto bytes = rec.Encode();
  if (!bytes) {
    extlog::Error("failed to persist lastDisconnectError " + rec.description() + ": " + bytes.error().Text());
    return;
  }
  if (base::Error e = defaults->SetData(kLastDisconnectErrorKey, *bytes)) {
    extlog::Error("failed to persist lastDisconnectError " + rec.description() + ": " + e.Text());
  }
}

std::optional<std::vector<uint8_t>> loadLastErrorToIPCResponse(const netext::UserDefaultsPtr& defaults) {
  if (!defaults) return std::nullopt;
  return defaults->GetData(kLastDisconnectErrorKey);
}

}  // namespace vestrelerrors
