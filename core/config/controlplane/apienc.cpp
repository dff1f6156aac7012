/*
 * Seals requests to the backend's API and opens the replies, using libsodium's box. A GET or POST
 * is first matched by its decoded path, its query and body are packed as JSON, and apiEncSeal
 * encrypts that under a fresh key pair, which the caller keeps to open the reply. The server key
 * lives in one atomically replaced state, so apiEncSetupKey has to run before the first seal.
 * Steps that fail return a result with sealed or ok false instead of throwing, and the caller must
 * test that flag before using the rest.
 */
#include "core/config/controlplane/apienc.h"

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/config/controlplane/text.h"
#include "core/config/transport/url.h"
#include "core/fetch/controlplane.h"
#include "platform/base/log.h"
#include "platform/http/url.h"
#include "platform/base/text.h"

namespace config {
namespace {

// The version byte and key id take bytes 0 and 1, the ephemeral public key starts at 2, the nonce
// at 34 and the box at 58. The offsets written in apiEncSeal must change together with this sum.
constexpr size_t kEnvelopeHead = 2 + 32 + 24;
constexpr size_t kReplyHead = 2 + 24;
constexpr size_t kReplyMin = kReplyHead + crypto_box_MACBYTES;  // 42

struct keyState {
  // True with no key below means a key text was given but could not be used; sealing then fails
  // while callers can still see that it was wanted.
  bool configured = false;
  std::optional<std::array<uint8_t, 32>> key;
};
// Holds an immutable snapshot that is swapped whole, so a reader sees the flag and the key of the
// same setup.
std::atomic<std::shared_ptr<const keyState>> gKey{std::make_shared<const keyState>()};

std::shared_ptr<const keyState> keyNow() { return gKey.load(); }

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }


// The URL's path in decoded form, or none when it does not decode.
std::optional<std::string> decodedPath(const http::URL& u) {
  auto p = PathUnescape(u.path);
  if (!p) return std::nullopt;
  return *p;
}

// Every key of the query with its first value, keys in byte order.
nlohmann::json queryObject(const http::URL& u) {
  URL tmp;
  tmp.rawQuery = u.rawQuery;
  nlohmann::json q = nlohmann::json::object();
  for (const auto& [k, v] : tmp.Query()) {
    // The first value wins: a=1&a=2 gives {"a":"1"}.
    if (!q.contains(k)) q[k] = v;
  }
  return q;
}

// Paths that mode 0 and POST leave unsealed; the other GET mode seals these alone. They are
// matched as prefixes, so longer paths that begin the same way count too.
bool exemptPath(std::string_view p) {
  return startsWith(p, "/app/v1/user/notification") || startsWith(p, "/app/v1/sync/available-locations") ||
         startsWith(p, "/app/v1/health");
}

// dump throws on strings that are not valid UTF-8. Turning that into none lets the sealing
// functions return an unsealed result.
std::optional<std::string> dumpJSON(const nlohmann::json& j) {
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> dumpJSON(const nlohmann::ordered_json& j) {
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// sodium_init returns 1 when the library is already initialised, so only a negative result is a
// failure. apiEncSeal tests this before it makes keys.
const bool kSodiumReady = sodium_init() >= 0;

}  // namespace

void apiEncSetupKey(std::string_view keyText) {
  auto st = std::make_shared<keyState>();
  if (!keyText.empty()) {
    st->configured = true;
    auto raw = apiEncB64Dec(keyText);
    if (raw && raw->size() == 32) {
      std::array<uint8_t, 32> k{};
      std::copy(raw->begin(), raw->end(), k.begin());
      st->key = k;
    } else {
      slog::Error("backend sealing key is not a 32-byte base64url key: requests of the sealed API will not be sent",
                  "len", keyText.size());
    }
  }
  gKey.store(std::move(st));
}

bool apiEncKeyConfigured() { return keyNow()->configured; }

std::optional<std::array<uint8_t, 32>> apiEncServerKey() { return keyNow()->key; }

std::optional<std::string> apiEncB64Dec(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  for (int variant : {sodium_base64_VARIANT_URLSAFE_NO_PADDING, sodium_base64_VARIANT_URLSAFE}) {
    const char* end = nullptr;
    // Given an end pointer, the decoder stops at the first character it cannot use and still
    // reports success, so the end must be compared with the end of the text to refuse trailing
    // characters. The buffer is large enough, as decoding shrinks the text.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, &end, variant) == 0 &&
        end == text.data() + text.size()) {
      out.resize(len);
      return out;
    }
  }
  return std::nullopt;
}

std::string apiEncB64Enc(std::string_view bytes) {
  const int v = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), v);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Strips slashes at both ends and splits the rest, so "/quolt/abc/" gives quolt and abc. The brand
// is compared without regard to case, but the segments come back as written. A brand alone,
// without a second segment, is refused.
std::optional<std::vector<std::string>> apiEncBrandSegs(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> segs;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    segs.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (segs.size() < 2) return std::nullopt;
  std::string first = lowerASCII(segs[0]);
  if (first != "quolt" && first != "trelk" && first != "roska") return std::nullopt;
  return segs;
}

// With the UUID last, the result is that UUID and true; with it followed by other segments, the
// result is empty and true. Callers must therefore test the flag, not the text.
std::pair<std::string, bool> apiEncBareKey(std::string_view path) {
  auto segs = apiEncBrandSegs(path);
  if (!segs) return {"", false};
  if (isHexUUID(segs->back())) return {segs->back(), true};
  for (size_t i = 1; i < segs->size(); ++i) {
    if (isHexUUID((*segs)[i])) return {"", true};
  }
  return {"", false};
}

bool APIEncIsOurAPI(std::string_view url) {
  auto u = http::ParseURL(url);
  if (!u) return false;
  auto p = decodedPath(*u);
  if (!p) return false;
  const std::string& path = *p;
  if (path == "/ping") return false;
  // These exceptions lie under the general prefix tested next, so they have to be checked first.
  if (startsWith(path, "/app/v1/server/16kb") || startsWith(path, "/app/v1/qr/")) return false;
  if (startsWith(path, "/app/v1/")) return true;
  if (apiEncBareKey(path).second) return true;
  auto segs = apiEncBrandSegs(path);
  // Also accepts a brand followed by exactly one segment of 16 or more characters, even when that
  // is not a UUID.
  return segs && segs->size() == 2 && (*segs)[1].size() > 15;
}

apiEncSealed apiEncSeal(std::string_view method, std::string_view path, std::string_view body) {
  apiEncSealed out;
  auto server = apiEncServerKey();
  if (!server || !kSodiumReady) return out;
  auto key = std::make_shared<apiEncRequestKey>();
  if (crypto_box_keypair(key->pub.data(), key->priv.data()) != 0) return out;
  nlohmann::ordered_json head;
  head["m"] = std::string(method);
  head["p"] = std::string(path);
  head["t"] = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  auto headText = dumpJSON(head);
  if (!headText) return out;
  // The head is compact JSON, in which a newline inside a string is escaped, so the first newline
  // of the payload marks where the body begins.
  std::string payload = *headText + "\n" + std::string(body);
  // The nonce is stored in the request key because APIEncOpenResponse later compares the reply's
  // nonce with it.
  randombytes_buf(key->nonce.data(), key->nonce.size());

  std::string env(kEnvelopeHead + crypto_box_MACBYTES + payload.size(), '\0');
  auto* e = reinterpret_cast<unsigned char*>(env.data());
  e[0] = 0x01;
  e[1] = apiEncKeyID;
  std::copy(key->pub.begin(), key->pub.end(), e + 2);
  std::copy(key->nonce.begin(), key->nonce.end(), e + 34);
  if (crypto_box_easy(e + kEnvelopeHead, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                      key->nonce.data(), server->data(), key->priv.data()) != 0) {
    return out;
  }
  out.envelope = apiEncB64Enc(env);
  out.key = std::move(key);
  out.sealed = true;
  return out;
}

apiEncSealedGET apiEncSealGETMode(std::string_view url, int mode) {
  apiEncSealedGET out;
  // Until sealing succeeds the result keeps the URL as given, so each early return hands back the
  // caller's own request, marked unsealed.
  out.url = std::string(url);
  if (!apiEncServerKey() || !APIEncIsOurAPI(url)) return out;
  auto u = http::ParseURL(url);
  if (!u) return out;
  auto path = decodedPath(*u);
  if (!path) return out;
  bool exempt = exemptPath(*path);
  // Mode 0 takes ordinary paths and refuses exempt ones; any other mode does the reverse.
  if (mode == 0 ? exempt : !exempt) return out;
  nlohmann::json q = queryObject(*u);
  if (mode == 0) {
    // An access-key path is rewritten to one fixed path, and the key moves into the sealed query
    // as token, replacing a token already there. The UUID thus leaves the visible URL. When it is
    // not the last segment, there is no key to pass on and an existing token is dropped.
    auto [key, found] = apiEncBareKey(*path);
    if (found) {
      if (key.empty()) {
        q.erase("token");
      } else {
        q["token"] = key;
      }
      *path = "/app/v1/user/location";
      u->path = *path;
    }
  }
  auto qText = dumpJSON(q);
  if (!qText) return out;
  auto s = apiEncSeal("GET", *path, *qText);
  if (!s.sealed) return out;
  u->fragment.clear();
  // The envelope is unpadded base64url, whose characters need no escaping in a query.
  u->rawQuery = "e=" + std::to_string(apiEncKeyID) + "&q=" + s.envelope;
  u->forceQuery = false;
  out.url = u->String();
  out.key = std::move(s.key);
  out.sealed = true;
  return out;
}

apiEncSealedPOST APIEncSealPOST(std::string_view url, std::string_view body) {
  apiEncSealedPOST out;
  out.url = std::string(url);
  out.body = std::string(body);
  if (!apiEncServerKey() || !APIEncIsOurAPI(url)) return out;
  auto u = http::ParseURL(url);
  if (!u) return out;
  auto path = decodedPath(*u);
  if (!path || exemptPath(*path)) return out;
  nlohmann::ordered_json sealedBody;
  // The body travels as a JSON string, so one that is not valid UTF-8 makes dumpJSON fail and the
  // request stays unsealed.
  sealedBody["__b"] = std::string(body);
  sealedBody["__q"] = nlohmann::ordered_json(queryObject(*u));
  auto text = dumpJSON(sealedBody);
  if (!text) return out;
  auto s = apiEncSeal("POST", *path, *text);
  if (!s.sealed) return out;
  u->rawQuery = "e=" + std::to_string(apiEncKeyID);
  u->forceQuery = false;
  out.url = u->String();
  out.body = std::move(s.envelope);
  out.key = std::move(s.key);
  out.sealed = true;
  return out;
}

apiEncOpened APIEncOpenResponse(const apiEncRequestKeyPtr& key, std::string_view body) {
  apiEncOpened out;
  auto server = apiEncServerKey();
  if (!server || !key) return out;
  auto raw = apiEncB64Dec(trimSpace(body));
  // The length check must come first: it makes the byte reads below valid and keeps the
  // subtraction for the plain text from wrapping. The shortest accepted reply, 42 bytes, opens to
  // an empty text.
  if (!raw || raw->size() < kReplyMin || static_cast<uint8_t>((*raw)[0]) != 0x01) return out;
  const auto* r = reinterpret_cast<const unsigned char*>(raw->data());
  const unsigned char* nonce = r + 2;
  // A reply under the request's own nonce is the request reflected back.
  if (sodium_memcmp(nonce, key->nonce.data(), key->nonce.size()) == 0) return out;
  size_t boxLen = raw->size() - kReplyHead;
  std::string plain(boxLen - crypto_box_MACBYTES, '\0');
  // The server's public key with this request's private key gives the same shared key that sealed
  // the request, so a reply to another request does not open.
  if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(plain.data()), r + kReplyHead, boxLen, nonce,
                           server->data(), key->priv.data()) != 0) {
    return out;
  }
  out.plain = std::move(plain);
  out.ok = true;
  return out;
}

// An empty body cannot be authenticated, so it counts as a reply only outside 200 to 299: an empty
// 502 is ok with no text, an empty 200 is not.
apiEncOpened APIEncOpenReply(const apiEncRequestKeyPtr& key, int status, std::string_view body) {
  if (!body.empty()) return APIEncOpenResponse(key, body);
  apiEncOpened out;
  out.ok = status < 200 || status > 299;
  return out;
}

apiEncOpened APIEncReadReply(const apiEncRequestKeyPtr& key, int status, std::string_view body,
                             const base::Error& readErr) {
  if (!readErr) return APIEncOpenReply(key, status, body);
  // After a read error the bytes received are still tried: a complete envelope opens, while a cut
  // one fails authentication. With no bytes the result is not ok, whatever the status.
  if (!body.empty()) return APIEncOpenResponse(key, body);
  return {};
}

void installAPIEncFetchHooks() {
  vestrel::apiEncKeyPresent = [] { return apiEncKeyConfigured(); };
  vestrel::APIEncIsOurAPI = [](std::string_view url) { return APIEncIsOurAPI(url); };
  vestrel::apiEncSealGETMode = [](std::string_view url, int mode) {
    auto s = apiEncSealGETMode(url, mode);
    vestrel::SealedGET out;
    out.url = std::move(s.url);
    // The fetch code holds the request key as an untyped state and gives it back with the reply.
    out.state = s.key;
    out.sealed = s.sealed;
    return out;
  };
  vestrel::APIEncReadReply = [](const vestrel::ReplyState& state, int status, const std::string& raw,
                                const base::Error& readErr) {
    // The cast is unchecked, so the state must be one that the sealing hook above handed out. An
    // empty one becomes a null key, which APIEncOpenResponse refuses.
    auto key = std::static_pointer_cast<const apiEncRequestKey>(state);
    auto o = APIEncReadReply(key, status, raw, readErr);
    return vestrel::OpenedReply{std::move(o.plain), o.ok};
  };
}

}  // namespace config
