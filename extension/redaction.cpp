#include "extension/redaction.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <mutex>
#include <vector>

namespace extlog {

namespace {

struct Rule {
  std::unique_ptr<icu::RegexPattern> pattern;
  int head;
  int tail;
};

const std::vector<Rule>& rules() {
  static std::once_flag once;
  // Never destroyed: tasks still ending at exit log through it.
  static auto& list = *new std::vector<Rule>;
  std::call_once(once, [] {
    struct Spec {
      const char* pattern;
      int head, tail;
    } specs[] = {
        {R"(\b(?!(?:file|app|about|data|blob)://)([a-z][a-z0-9+.-]{1,20}://)([^\s"'<>\\]+))", 4, 0},
        {R"((-----BEGIN [a-z ]*PRIVATE KEY-----)([^-]*))", 0, 0},
        {R"(()\b(eyJ[a-z0-9_-]{8,}\.[a-z0-9_-]{8,}(?:\.[a-z0-9_-]*)?))", 3, 0},
        {R"((\bbearer\s+)([a-z0-9._~+/=-]{8,}))", 0, 0},
        {R"(((?:\\*")?\b(?:token|access_token|refresh_token|id_token|auth_token|authtoken|accesstoken|refreshtoken|jwt|password|passwd|secret|private_key|privatekey|preshared_key|presharedkey|psk|proof|uuid|user_uuid|email|auth_str|obfs-password|short_id|shortid|public_key|publickey|header_protection_key|headerprotectionkey)(?:\\*")?\s*[=:]\s*(?:\\*")?)([^\s"\\&,;}\]]+))",
         0, 0},
        {R"(()\b([a-z0-9._%+-]{1,64}@[a-z0-9-]{1,63}(?:\.[a-z0-9-]{1,63})*\.[a-z]{2,24})\b)", 2, 0},
        {R"(()\b([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\b)", 4, 4},
        {R"(()\b([0-9a-f]{32,})\b)", 4, 4},
        {R"((?<![0-9a-z.:_/])(64:ff9b::)([0-9a-f]{1,4}:[0-9a-f]{1,4})(?![0-9a-z_]|[.:][0-9a-z]))", 0, 0},
        {R"((?<![0-9a-z.:_/])([0-9a-f]{1,4})((?::[0-9a-f]{1,4}){6}:|(?::[0-9a-f]{1,4}){0,5}::(?:[0-9a-f]{1,4}:){0,5})(?=[0-9a-f]{1,4}(?![0-9a-z_]|[.:][0-9a-z])))",
         0, 0},
        {"(?<![0-9a-z.:_/])([0-9a-f]{1,4})((?::[0-9a-f]{1,4}){0,6}::)(?![0-9a-z_:\u2026]|\\.[0-9a-z])", 0, 0},
        {R"((?:(?<![0-9a-z._/])|(?<=//))((?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d))(\.(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.)(?=(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(?![0-9a-z_]|\.[0-9a-z])))",
         0, 0},
    };
    for (const auto& s : specs) {
      UErrorCode status = U_ZERO_ERROR;
      UParseError pe;
      std::unique_ptr<icu::RegexPattern> p(
          icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(s.pattern), UREGEX_CASE_INSENSITIVE, pe, status));
      if (U_FAILURE(status) || !p) continue;
      list.push_back({std::move(p), s.head, s.tail});
    }
  });
  return list;
}

icu::UnicodeString groupText(icu::RegexMatcher& m, int g, UErrorCode& status) {
  if (m.start(g, status) < 0) return {};
  return m.group(g, status);
}

}  // namespace

std::string RedactLogText(std::string_view text) {
  if (text.empty()) return std::string(text);
  icu::UnicodeString cur = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::UnicodeString mask = icu::UnicodeString::fromUTF8(kMask);
  for (const auto& rule : rules()) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(rule.pattern->matcher(cur, status));
    if (U_FAILURE(status)) continue;
    struct Hit {
      int32_t start, end;
      icu::UnicodeString replacement;
    };
    std::vector<Hit> hits;
    while (m->find(status) && U_SUCCESS(status)) {
      icu::UnicodeString prefix = groupText(*m, 1, status);
      icu::UnicodeString value = groupText(*m, 2, status);
      icu::UnicodeString masked;
      if (value.length() > rule.head + rule.tail) {
        masked = icu::UnicodeString(value, 0, rule.head);
        masked += mask;
        masked += icu::UnicodeString(value, value.length() - rule.tail, rule.tail);
      } else {
        masked = mask;
      }
      hits.push_back({m->start(status), m->end(status), prefix + masked});
    }
    if (hits.empty()) continue;
    icu::UnicodeString copy(cur);
    for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
      copy.replace(it->start, it->end - it->start, it->replacement);
    }
    cur = copy;
  }
  std::string out;
  cur.toUTF8String(out);
  return out;
}

std::optional<std::string> RoskaLogRedactingFormatter::formatLogMessage(const spdlog::details::log_msg& msg) const {
  std::string text;
  if (roskaInner) {
    spdlog::memory_buf_t buf;
    roskaInner->format(msg, buf);
    text.assign(buf.data(), buf.size());
  } else {
    text.assign(msg.payload.data(), msg.payload.size());
  }
  if (text.empty()) return text;
  return RedactLogText(text);
}

void RoskaLogRedactingFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  auto line = formatLogMessage(msg);
  if (!line) return;
  dest.append(line->data(), line->data() + line->size());
}

std::unique_ptr<spdlog::formatter> RoskaLogRedactingFormatter::clone() const {
  return std::make_unique<RoskaLogRedactingFormatter>(roskaInner ? roskaInner->clone() : nullptr);
}

}  // namespace extlog
