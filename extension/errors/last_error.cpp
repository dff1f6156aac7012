/*
 * Stores an error as a binary property list of two strings and reads such a record back. Saving
 * takes the code and JSON from the error, encodes them with libplist and writes the bytes to the
 * defaults; loading hands those bytes out unchecked. Decoding therefore does its own checking,
 * through a reader that validates the trailer first and then follows object references within the
 * limits found there. Its Open must succeed before the dictionary is read.
 */
#include "extension/errors/last_error.h"

#include <plist/plist.h>

#include <cstdlib>

#include "extension/errors/vestrel_error.h"
#include "extension/logging.h"

namespace vestrelerrors {

base::Result<std::vector<uint8_t>> LastErrorIPCData::Encode() const {
  plist_t dict = plist_new_dict();
  // The dictionary takes ownership of the new string nodes, so freeing it below frees them too.
  plist_dict_set_item(dict, "errorCode", plist_new_string(errorCode.c_str()));
  plist_dict_set_item(dict, "errorJson", plist_new_string(errorJson.c_str()));
  char* out = nullptr;
  uint32_t len = 0;
  plist_to_bin(dict, &out, &len);
  // The encoded bytes are a separate buffer, so the tree can go before they are copied.
  plist_free(dict);
  if (!out) return base::NewError("property list encoding failed");
  std::vector<uint8_t> bytes(out, out + len);
  std::free(out);
  return bytes;
}

namespace {

// Reads the one shape this record has (a top-level dictionary whose keys and
// wanted values are strings) straight from the binary property list, every
// offset and length checked against the bytes.  The stored bytes come from a
// file that may be damaged; a general property-list reader is not needed
// here and must not be trusted with them (libplist aborts on some damaged
// input).
class BinaryPlistReader {
 public:
  // Keeps a reference, not a copy: the bytes must outlive the reader.
  explicit BinaryPlistReader(const std::vector<uint8_t>& b) : b_(b) {}

  base::Error Open() {
    constexpr size_t kHeader = 8, kTrailer = 32;
    // At least 41 bytes are needed, so the fixed trailer reads below stay inside the vector.
    if (b_.size() < kHeader + kTrailer + 1 || std::string(b_.begin(), b_.begin() + 8) != "bplist00") {
      return base::NewError("not a binary property list");
    }
    size_t t = b_.size() - kTrailer;
    offsetSize_ = b_[t + 6];
    refSize_ = b_[t + 7];
    uint64_t count = be(t + 8, 8), top = be(t + 16, 8), table = be(t + 24, 8);
    // For now the limit is the trailer's start, which the offset table must not pass.
    end_ = t;
    // Dividing instead of multiplying keeps a huge count from overflowing. With 20 bytes between
    // table and trailer and 2-byte offsets, at most 10 objects pass. Sizes of 1 to 8 also rule out
    // division by zero and numbers wider than 64 bits.
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || count == 0 || top >= count ||
        table < kHeader || table >= end_ || count > (end_ - table) / offsetSize_) {
      return damaged();
    }
    objects_ = count;
    table_ = table;
    top_ = top;
    end_ = table;  // objects lie between the header and the offset table
    return {};
  }

  // The dictionary's entries whose key is `want1` or `want2`.
  base::Error ReadTopDictionary(const std::string& want1, std::string& out1, bool& got1, const std::string& want2,
                                std::string& out2, bool& got2) {
    size_t pos;
    if (!objectAt(top_, pos)) return damaged();
    uint8_t marker = b_[pos];
    if ((marker >> 4) != 0xD) return notTheRecord();
    uint64_t n;
    // An entry needs two references, one for the key and one for the value: 20 bytes left with
    // 1-byte references allow at most 10 entries.
    if (!length(marker, pos, n) || n > (end_ - pos) / (2 * refSize_)) return damaged();
    for (uint64_t i = 0; i < n; ++i) {
      // The key references come first, then the values in the same order. With n = 2, 1-byte
      // references and pos = 50, keys sit at 50 and 51, values at 52 and 53.
      uint64_t keyRef = be(pos + i * refSize_, refSize_);
      uint64_t valRef = be(pos + (n + i) * refSize_, refSize_);
      std::string key;
      if (base::Error e = readString(keyRef, key)) return e;
      std::string* out = nullptr;
      bool* got = nullptr;
      if (key == want1) out = &out1, got = &got1;
      if (key == want2) out = &out2, got = &got2;
      // Values under other keys are not read, so they may have any type; their keys must still be
      // strings.
      if (out == nullptr) continue;
      // The flag is needed because an empty string is a valid value and cannot mark a missing one.
      if (*got) return damaged();  // a key given twice
      if (base::Error e = readString(valRef, *out)) return e;
      *got = true;
    }
    return {};
  }

 private:
  // Big-endian read of n bytes: 01 02 gives 258. It checks nothing itself, so callers must have
  // shown that pos + n stays inside the bytes.
  uint64_t be(size_t pos, size_t n) const {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | b_[pos + i];
    return v;
  }

  static base::Error damaged() { return base::NewError("damaged property list"); }
  static base::Error notTheRecord() {
    return base::NewError("the property list is not a dictionary of two strings");
  }

  // The start of object `ref`, inside the object area.
  bool objectAt(uint64_t ref, size_t& pos) const {
    // Open made sure the table holds `objects_` offsets, so this test also keeps the table read in
    // range.
    if (ref >= objects_) return false;
    uint64_t off = be(table_ + ref * offsetSize_, offsetSize_);
    if (off < 8 || off >= end_) return false;
    pos = off;
    return true;
  }

  // The element count of the object whose marker is at `pos`; moves `pos`
  // past the marker and any separate count.
  bool length(uint8_t marker, size_t& pos, uint64_t& n) const {
    ++pos;
    n = marker & 0xF;
    // A low half under 15 is the count itself; 15 means an integer object follows with it. For 5F
    // 10 14 the count is 0x14 = 20 and `pos` moves on by 3 in total.
    if (n != 0xF) return true;
    if (pos >= end_ || (b_[pos] & 0xF0) != 0x10) return false;
    size_t bytes = size_t{1} << (b_[pos] & 0xF);
    if (bytes > 8 || bytes > end_ - pos - 1) return false;
    n = be(pos + 1, bytes);
    pos += 1 + bytes;
    return true;
  }

  // An ASCII or UTF-16 string object as UTF-8.  NUL and unpaired surrogates
  // make it damaged: the record's strings never hold them.
  base::Error readString(uint64_t ref, std::string& out) const {
    size_t pos;
    if (!objectAt(ref, pos)) return damaged();
    uint8_t marker = b_[pos];
    uint64_t n;
    if (!length(marker, pos, n)) return damaged();
    out.clear();
    if ((marker >> 4) == 0x5) {
      // `pos` is at most `end_` after length succeeds, so the subtraction cannot wrap.
      if (n > end_ - pos) return damaged();
      for (uint64_t i = 0; i < n; ++i) {
        uint8_t c = b_[pos + i];
        if (c == 0 || c >= 0x80) return damaged();
        out += static_cast<char>(c);
      }
      return {};
    }
    if ((marker >> 4) != 0x6) return notTheRecord();
    // Here the count is in 16-bit units, two bytes apiece.
    if (n > (end_ - pos) / 2) return damaged();
    for (uint64_t i = 0; i < n; ++i) {
      uint32_t cp = static_cast<uint32_t>(be(pos + 2 * i, 2));
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (i + 1 >= n) return damaged();
        uint32_t lo = static_cast<uint32_t>(be(pos + 2 * (i + 1), 2));
        if (lo < 0xDC00 || lo > 0xDFFF) return damaged();
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of `i` skips the low
        // half just used.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return damaged();
      }
      if (cp == 0) return damaged();
      appendUTF8(out, cp);
    }
    return {};
  }

  // The caller has already refused lone surrogates, and a pair gives at most 0x10FFFF, so four
  // bytes are enough. U+00E9 takes the second branch and becomes C3 A9.
  static void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  const std::vector<uint8_t>& b_;
  size_t offsetSize_ = 0, refSize_ = 0;
  uint64_t objects_ = 0, table_ = 0, top_ = 0;
  // Exclusive limit for object reads once Open has succeeded.
  size_t end_ = 0;
};

}  // namespace

base::Result<LastErrorIPCData> LastErrorIPCData::Decode(const std::vector<uint8_t>& bytes) {
  BinaryPlistReader r(bytes);
  if (base::Error e = r.Open()) return e;
  LastErrorIPCData d;
  bool haveCode = false, haveJson = false;
  if (base::Error e = r.ReadTopDictionary("errorCode", d.errorCode, haveCode, "errorJson", d.errorJson, haveJson)) {
    return e;
  }
  // The reader accepts a dictionary lacking a wanted key, so presence is checked here.
  if (!haveCode || !haveJson) return base::NewError("the property list is not a dictionary of two strings");
  return d;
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
  // Failures are logged and not returned. When encoding fails, the record stored earlier stays in
  // place.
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
