/*
 * Reads JSON objects strictly and looks up component types by name. A decoder opens an
 * ObjectReader with Of, takes each key it knows through the typed readers, and calls Finish last;
 * every read records its key, and Finish reports a key that was never recorded. Nested blocks get
 * a reader of their own whose path extends the parent's, so an error names the full place in the
 * document. DecodeTLS follows this pattern for the TLS block, and EncodeTLS writes the same keys
 * back.
 */
#include "platform/singbox/registry.h"

#include "platform/singbox/groups.h"

#include <algorithm>
#include <limits>

namespace singbox {

using nlohmann::json;

// The reader keeps a reference to v, not a copy, so v must outlive it. An empty path stands for
// the root and is shown as "document" in the error.
base::Result<ObjectReader> ObjectReader::Of(const json& v, std::string path) {
  if (!v.is_object()) return base::Errorf("{}: want an object", path.empty() ? "document" : path);
  return ObjectReader(v, std::move(path));
}

// The root adds no leading dot: "log" stays "log", while sni under outbounds[1].tls becomes
// outbounds[1].tls.sni.
std::string ObjectReader::Path(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

const json* ObjectReader::Take(std::string_view key) {
  // Recorded before the lookup, so a key whose value is null counts as known although it is then
  // treated as absent. The returned pointer leads into the document and lasts only as long as it
  // does.
  seen_.insert(std::string(key));
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent key is no error and leaves *out alone, so the value the caller put there stands as the
// default. The other typed readers do the same.
base::Error ObjectReader::Str(std::string_view key, std::string* out) {
  const json* v = Take(key);
  if (!v) return {};
  if (!v->is_string()) return base::Errorf("{}: want a text", Path(key));
  *out = v->get<std::string>();
  return {};
}

// Keeps the text and throws the parsed value away. An empty text passes as not set, although
// ReadDurationText itself would refuse it.
base::Error ObjectReader::Duration(std::string_view key, std::string* out) {
  if (base::Error e = Str(key, out)) return e;
  if (out->empty()) return {};
  if (auto d = ReadDurationText(*out); !d) return base::Wrap(Path(key), d.error());
  return {};
}

base::Error ObjectReader::Bool(std::string_view key, bool* out) {
  const json* v = Take(key);
  if (!v) return {};
  if (!v->is_boolean()) return base::Errorf("{}: want true or false", Path(key));
  *out = v->get<bool>();
  return {};
}

namespace {
// Expects a non-null v. The parser stores non-negative numbers as unsigned, but JSON built in code
// may hold a positive number as signed, so the sign is tested by value and not by storage type. A
// float is refused even when whole: 80.0 is not taken for 80.
base::Error sbReadUnsigned(const json* v, const std::string& path, uint64_t max, uint64_t* out) {
  if (!v->is_number_integer() || (v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() < 0))
    return base::Errorf("{}: want a whole number from 0 to {}", path, max);
  uint64_t n = v->get<uint64_t>();
  // Checked in 64 bits before the caller narrows the number; otherwise 70000 would become 4464 as
  // a 16-bit port.
  if (n > max) return base::Errorf("{}: want a whole number from 0 to {}", path, max);
  *out = n;
  return {};
}
}  // namespace

base::Error ObjectReader::U16(std::string_view key, uint16_t* out) {
  const json* v = Take(key);
  if (!v) return {};
  uint64_t n = 0;
  if (auto e = sbReadUnsigned(v, Path(key), 65535, &n)) return e;
  *out = static_cast<uint16_t>(n);
  return {};
}

base::Error ObjectReader::U32(std::string_view key, uint32_t* out) {
  const json* v = Take(key);
  if (!v) return {};
  uint64_t n = 0;
  if (auto e = sbReadUnsigned(v, Path(key), std::numeric_limits<uint32_t>::max(), &n)) return e;
  *out = static_cast<uint32_t>(n);
  return {};
}

base::Error ObjectReader::U64(std::string_view key, uint64_t* out) {
  const json* v = Take(key);
  if (!v) return {};
  return sbReadUnsigned(v, Path(key), std::numeric_limits<uint64_t>::max(), out);
}

// Negative numbers are accepted, so a caller that needs a count has to test the sign itself, as
// sbReadMultiplex does for an enabled block.
base::Error ObjectReader::Int(std::string_view key, int* out) {
  const json* v = Take(key);
  if (!v) return {};
  if (!v->is_number_integer()) return base::Errorf("{}: want a whole number", Path(key));
  int64_t n = v->get<int64_t>();
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
    return base::Errorf("{}: number out of range", Path(key));
  *out = static_cast<int>(n);
  return {};
}

base::Error ObjectReader::Strs(std::string_view key, std::vector<std::string>* out) {
  const json* v = Take(key);
  if (!v) return {};
  // A single text replaces the list: "alpn": "h2" gives the same result as "alpn": ["h2"].
  if (v->is_string()) {
    out->assign(1, v->get<std::string>());
    return {};
  }
  if (!v->is_array()) return base::Errorf("{}: want a list of texts", Path(key));
  // A present list replaces any default instead of adding to it. If a later element is not a text,
  // out keeps the elements read before it, so the caller must drop it on error.
  out->clear();
  for (size_t i = 0; i < v->size(); ++i) {
    if (!(*v)[i].is_string()) return base::Errorf("{}[{}]: want a text", Path(key), i);
    out->push_back((*v)[i].get<std::string>());
  }
  return {};
}

void ObjectReader::Raw(std::string_view key, json* out) {
  if (const json* v = Take(key)) *out = *v;
}

void ObjectReader::Skip(std::string_view key) { seen_.insert(std::string(key)); }

// Must run after all reads of the object. The library keeps object keys sorted, so with several
// unknown keys the first by name is reported, not the first as written.
base::Error ObjectReader::Finish() const {
  for (auto it = obj_.begin(); it != obj_.end(); ++it)
    if (!seen_.count(it.key())) return base::Errorf("{}: unknown key", Path(it.key()));
  return {};
}

void Registries::RegisterOutbound(std::string type, OutboundType t) {
  // Only a new name joins the order list, so registering a type twice replaces its functions
  // without listing it twice. The name is copied here before the next line moves it away.
  if (!outbound_.count(type)) outboundOrder_.push_back(type);
  outbound_[std::move(type)] = std::move(t);
}

// The pointer leads into the registry's map and is valid while the registry lives. Null means the
// type is not registered.
const OutboundType* Registries::Outbound(std::string_view t) const {
  auto it = outbound_.find(t);
  return it == outbound_.end() ? nullptr : &it->second;
}

std::vector<std::string> Registries::Types(std::string_view kind) const {
  std::vector<std::string> out;
  if (kind == "inbound") out.assign(inbound_.begin(), inbound_.end());
  if (kind == "outbound") out = outboundOrder_;
  if (kind == "dns") out.assign(dns_.begin(), dns_.end());
  // Needed for outbounds, whose list is in registration order; the sets are sorted already. A kind
  // not named above gives an empty list.
  std::sort(out.begin(), out.end());
  return out;
}

// Reads the whole block even when enabled is false, so a mistake in a disabled block is still
// refused.
base::Result<TLSOptions> DecodeTLS(const json& v, const std::string& path) {
  auto r = ObjectReader::Of(v, path);
  if (!r) return r.error();
  TLSOptions t;
  base::Error e;
  if ((e = r->Bool("enabled", &t.enabled)) || (e = r->Str("server_name", &t.serverName)) ||
      (e = r->Bool("insecure", &t.insecure)) || (e = r->Strs("alpn", &t.alpn)) || (e = r->Str("engine", &t.engine)) ||
      (e = r->Strs("certificate_sha256", &t.certificatePins)) || (e = r->Strs("certificate", &t.certificate)))
    return e;
  // The presence of the block, not its enabled flag, fills the optional. This lets EncodeTLS write
  // a disabled block back instead of dropping it.
  if (const json* u = r->Take("utls")) {
    auto ur = ObjectReader::Of(*u, r->Path("utls"));
    if (!ur) return ur.error();
    UTLSOptions o;
    if ((e = ur->Bool("enabled", &o.enabled)) || (e = ur->Str("fingerprint", &o.fingerprint)) ||
        (e = ur->Str("client_hello_raw", &o.clientHelloRaw)) || (e = ur->Bool("disable_pq", &o.disablePQ)) ||
        (e = ur->Finish()))
      return e;
    t.utls = o;
  }
  if (const json* re = r->Take("reality")) {
    auto rr = ObjectReader::Of(*re, r->Path("reality"));
    if (!rr) return rr.error();
    RealityOptions o;
    if ((e = rr->Bool("enabled", &o.enabled)) || (e = rr->Str("public_key", &o.publicKey)) ||
        (e = rr->Str("short_id", &o.shortID)) || (e = rr->Finish()))
      return e;
    t.reality = o;
  }
  // Comes after utls and reality are taken, or those two keys would be reported as unknown.
  if ((e = r->Finish())) return e;
  return t;
}

// Leaves out empty texts and lists and false flags, except enabled, which is written in each
// block. A reality block gets all three of its keys, even empty ones.
json EncodeTLS(const TLSOptions& t) {
  json o = {{"enabled", t.enabled}};
  if (!t.serverName.empty()) o["server_name"] = t.serverName;
  if (t.insecure) o["insecure"] = true;
  if (!t.alpn.empty()) o["alpn"] = t.alpn;
  if (!t.engine.empty()) o["engine"] = t.engine;
  if (!t.certificatePins.empty()) o["certificate_sha256"] = t.certificatePins;
  if (!t.certificate.empty()) o["certificate"] = t.certificate;
  if (t.utls) {
    json u = {{"enabled", t.utls->enabled}};
    if (!t.utls->fingerprint.empty()) u["fingerprint"] = t.utls->fingerprint;
    if (!t.utls->clientHelloRaw.empty()) u["client_hello_raw"] = t.utls->clientHelloRaw;
    if (t.utls->disablePQ) u["disable_pq"] = true;
    o["utls"] = u;
  }
  if (t.reality)
    o["reality"] = {{"enabled", t.reality->enabled}, {"public_key", t.reality->publicKey}, {"short_id", t.reality->shortID}};
  return o;
}

}  // namespace singbox
