/*
 * Writes a JSON value as compact text by walking it recursively, with member names and string
 * values going through one quoting routine. The library's own dump would leave <, > and & as they
 * are, so it serves only the kinds that need no such escaping.
 */
#include "core/config/supervision/json_text.h"

#include "platform/base/quote.h"

namespace config {
namespace {

void dumpValue(std::string& out, const nlohmann::ordered_json& j) {
  using T = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case T::object: {
      out += '{';
      bool first = true;
      // Iterators are used because they give the member name along with the value, in the order
      // the object holds them.
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendJsonQuoted(out, it.key());
        out += ':';
        dumpValue(out, it.value());
      }
      out += '}';
      break;
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& v : j) {
        if (!first) out += ',';
        first = false;
        dumpValue(out, v);
      }
      out += ']';
      break;
    }
    case T::string:
      appendJsonQuoted(out, j.get_ref<const std::string&>());
      break;
    default:
      out += j.dump();
      break;
  }
}

}  // namespace

void appendJsonQuoted(std::string& out, std::string_view s) {
  base::AppendJSONString(out, s, {.escapeHTML = true, .escapeReplacement = true});
}

std::string jsonQuote(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes; escapes can make it grow.
  out.reserve(s.size() + 2);
  appendJsonQuoted(out, s);
  return out;
}

std::string jsonText(const nlohmann::ordered_json& j) {
  std::string out;
  dumpValue(out, j);
  return out;
}

}  // namespace config
