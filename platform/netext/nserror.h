// The platform's error object: a domain, a number and a user-info
// dictionary.  Whatever reports a failure to the provider, or is handed back
// by it, travels in this form.
//
//   auto e = netext::NSError::Make("org.example", 3, {{netext::NSLocalizedDescriptionKey, "broken"}});
//   e->localizedDescription();      // "broken"
//
// `bridged` keeps the typed value an error was made from, so a value that
// crosses only this process can be recovered unchanged (as a language
// bridge would); a copy that crossed a process boundary has none.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace netext {

inline constexpr const char* NSLocalizedDescriptionKey = "NSLocalizedDescription";

struct NSError {
  std::string domain;
  int64_t code = 0;
  nlohmann::json userInfo = nlohmann::json::object();
  std::any bridged;

  static std::shared_ptr<const NSError> Make(std::string domain, int64_t code,
                                             nlohmann::json userInfo = nlohmann::json::object()) {
    auto e = std::make_shared<NSError>();
    e->domain = std::move(domain);
    e->code = code;
    e->userInfo = userInfo.is_object() ? std::move(userInfo) : nlohmann::json::object();
    return e;
  }

  // The user-info description when it is a text, else the generic one.
  std::string localizedDescription() const {
    auto it = userInfo.find(NSLocalizedDescriptionKey);
    if (it != userInfo.end() && it->is_string()) return it->get<std::string>();
    return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
  }
};
using NSErrorPtr = std::shared_ptr<const NSError>;

}  // namespace netext
