#include "platform/netext/client_json.h"

#include <fmt/format.h>

namespace netext {

namespace {

// Thrown by the reader's callback to stop at the first level too deep.
struct tooDeep {};

}  // namespace

const base::Error& ErrJSONTooDeep() {
  static const base::Error& e =
      *new base::Error(base::errors::Sentinel(fmt::format("nested deeper than {} levels", kMaxClientJSONDepth)));
  return e;
}

base::Result<nlohmann::json> ParseClientJSON(std::string_view text) {
  using Event = nlohmann::json::parse_event_t;
  // `depth` counts the arrays and objects open around the one starting.
  auto bound = [](int depth, Event event, nlohmann::json&) {
    if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxClientJSONDepth) {
      throw tooDeep{};
    }
    return true;
  };
  try {
    nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), bound, false);
    if (doc.is_discarded()) return base::NewError("not JSON");
    return doc;
  } catch (const tooDeep&) {
    return ErrJSONTooDeep();
  }
}

}  // namespace netext
