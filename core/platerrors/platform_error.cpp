/*
 * Creates platform error records, carries them inside base::Error values and writes them as text
 * or JSON. AsError and ValueError put a record into the same kind of box and differ in a flag,
 * which ToPlatformError reads to return either the shared record or a copy. Records are chained
 * through Cause; Error and MarshalJSONString both walk that chain with a set of visited records,
 * but at a repeat the first stops printing and the second fails.
 */
#include "core/platerrors/platform_error.h"

#include <unordered_set>
#include <vector>

#include "core/configyaml/json.h"

namespace platerrors {

namespace {

// The code point at s[i] (advancing i), or -1 for a byte that starts no
// valid sequence.
int32_t nextCodePoint(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte gives the length. A continuation byte (0x80 to 0xBF) cannot start a sequence and
  // gets 0.
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    // Every failure path still advances by one byte, so a caller's loop always ends.
    ++i;
    return -1;
  }
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and
  // 4. For C2 A0 this leaves 2, and the loop makes (2 << 6) | 0x20 = 0xA0, a no-break space.
  int32_t cp = c & (0x3F >> (len - 1));
  for (int k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

// The -1 of a malformed byte falls to the default and is no space, so a code with such a byte is
// not blank.
bool isSpace(int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The view may point into e.Code, so it must not outlive the record or a change to its code.
std::string_view shownCode(const PlatformError& e) {
  return IsBlankCode(e.Code) ? InternalError : std::string_view(e.Code);
}

}  // namespace

bool IsBlankCode(std::string_view code) {
  // No increment here: nextCodePoint moves i itself.
  for (size_t i = 0; i < code.size();) {
    if (!isSpace(nextCodePoint(code, i))) return false;
  }
  return true;
}

std::string PlatformError::Error() const {
  std::string out;
  std::unordered_set<const PlatformError*> seen;
  for (const PlatformError* cur = this; cur; cur = cur->Cause.get()) {
    // A chain that loops back is printed once around.
    if (!seen.insert(cur).second) break;
    if (cur != this) out += ": ";
    out += '(';
    out += shownCode(*cur);
    out += ") ";
    out += cur->Message;
  }
  return out;
}

base::Error PlatformError::Unwrap() const {
  if (!Cause) return base::Error();
  return AsError(Cause);
}

PlatformErrorPtr NewPlatformError(std::string_view code, std::string message) {
  auto e = std::make_shared<PlatformError>();
  e->Code = std::string(code);
  e->Message = std::move(message);
  return e;
}

PlatformErrorPtr ToPlatformError(const base::Error& err) {
  if (!err) return nullptr;
  // Only the outermost error counts: a record wrapped by another error is
  // just text here.
  if (auto* box = dynamic_cast<const PlatformErrorBox*>(err.impl().get())) {
    const PlatformErrorPtr& rec = box->record();
    if (!rec) return nullptr;
    if (box->byValue()) {
      // Fixing a blank code on the copy leaves the boxed record as it was; the Cause pointer is
      // still shared with it.
      auto copy = std::make_shared<PlatformError>(*rec);
      if (IsBlankCode(copy->Code)) copy->Code = std::string(InternalError);
      return copy;
    }
    // Changes the shared record, so everyone who holds it sees the new code.
    if (IsBlankCode(rec->Code)) rec->Code = std::string(InternalError);
    return rec;
  }
  return NewPlatformError(InternalError, err.Text());
}

base::Result<std::string> MarshalJSONString(const PlatformErrorPtr& e) {
  if (!e) return base::NewError("a non-nil PlatformError is required");
  if (IsBlankCode(e->Code)) e->Code = std::string(InternalError);
  std::string out;
  std::unordered_set<const PlatformError*> seen;
  // Counts the objects opened on the way down the chain; their braces are closed together at the
  // end, so a record with one cause ends in "}}".
  size_t depth = 0;
  for (const PlatformError* cur = e.get(); cur; cur = cur->Cause.get()) {
    if (!seen.insert(cur).second) {
      return base::NewError("json: unsupported value: encountered a cycle in the PlatformError causes");
    }
    ++depth;
    out += "{\"code\":";
    configyaml::AppendJSONString(out, cur->Code);
    out += ",\"message\":";
    configyaml::AppendJSONString(out, cur->Message);
    if (!cur->Details.empty()) {
      configyaml::ConfigNode details = configyaml::ConfigNode::Map();
      for (const auto& [k, v] : cur->Details) details.Set(k, v);
      auto text = configyaml::WriteJSON(details);
      if (!text) return text.error();
      out += ",\"details\":";
      out += *text;
    }
    // Leaves the key open for its value; the next turn of the loop writes the cause's object
    // there.
    if (cur->Cause) out += ",\"cause\":";
  }
  out.append(depth, '}');
  return out;
}

std::string PlatformErrorBox::Text() const { return record_ ? record_->Error() : std::string("<nil>"); }

std::shared_ptr<const base::ErrorImpl> PlatformErrorBox::Cause() const {
  if (!record_ || !record_->Cause) return nullptr;
  // Makes a new box on each call, always by reference, so box addresses say nothing about
  // identity.
  return std::make_shared<PlatformErrorBox>(record_->Cause, false);
}

// Compares the records, not the boxes, since one record can sit in many boxes. A null record
// matches nothing, not even another null.
bool PlatformErrorBox::Matches(const base::ErrorImpl* target) const {
  auto* other = dynamic_cast<const PlatformErrorBox*>(target);
  return other && record_ && other->record_ == record_;
}

base::Error AsError(PlatformErrorPtr e) { return base::Error(std::make_shared<PlatformErrorBox>(std::move(e), false)); }

// The box owns its own copy, so later changes to `e` do not reach the error; a cause is still
// shared.
base::Error ValueError(const PlatformError& e) {
  return base::Error(std::make_shared<PlatformErrorBox>(std::make_shared<PlatformError>(e), true));
}

}  // namespace platerrors
