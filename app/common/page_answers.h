// How native services answer the page: the page bridge's callback answer
// (never kept) and script evaluation.  The app's bridge implements it; the
// services hold it weakly, so a bridge that went away drops the answer.
//
// Thread-safety: both calls may be made from any thread (the bridge moves
// the work to the main thread).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace appcommon {

class PageAnswers {
 public:
  virtual ~PageAnswers() = default;
  // `payload` nullopt: an answer without payload.
  virtual void sendCallback(const std::string& callbackId, bool success, const std::optional<nlohmann::json>& payload) = 0;
  virtual void evaluateScript(const std::string& script) = 0;
};

}  // namespace appcommon
