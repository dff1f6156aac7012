// The sealed request envelope of the backend's API.
//
// A request to the sealed API travels as an envelope: its method, path and
// time, with its query (GET) or query and body (POST), sealed in a NaCl box
// (X25519, XSalsa20-Poly1305) to the backend's sealing key under a fresh
// ephemeral key.  The request that goes out carries only the envelope, the
// key id ("e") and the path; the reply comes back sealed under the same
// shared key and is opened with the request key.
//
//   auto s = APIEncSealPOST(url, body);
//   if (s.sealed) { send(s.url, s.body); ... APIEncReadReply(s.key, status, reply, readErr); }
//   else if (apiEncKeyConfigured() && APIEncIsOurAPI(url)) { /* never send it in the clear */ }
//
// Envelope bytes: 0x01, key id, ephemeral public key (32), nonce (24), box
// (16-byte authenticator, then ciphertext); the text form is unpadded
// base64url.  Reply bytes: 0x01, one unread byte, nonce (24), box.
//
// The sealing key is a setting given at start (apiEncSetupKey), never built
// in.  A key text that does not decode to 32 bytes is logged once as an
// error and sealing then fails closed: apiEncKeyConfigured() stays true, so
// callers refuse to send requests of the sealed API in the clear.
//
// Each request key remembers the nonce of its own envelope, and a reply
// whose nonce equals it is refused, so a request reflected back at the
// client never opens as its reply.
//
// Thread-safety: apiEncSetupKey runs before any request (tests may call it
// again between cases); seals and openings may run at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/errors.h"

namespace config {

inline constexpr uint8_t apiEncKeyID = 1;

// The ephemeral key of one sealed request and the nonce of its envelope.
struct apiEncRequestKey {
  std::array<uint8_t, 32> priv{};
  std::array<uint8_t, 32> pub{};
  std::array<uint8_t, 24> nonce{};
};
using apiEncRequestKeyPtr = std::shared_ptr<const apiEncRequestKey>;

// Installs the sealing key from its base64url text (unpadded or padded).
// Empty: sealing off.  Not 32 bytes: sealing fails closed (logged once).
void apiEncSetupKey(std::string_view keyText);
// Whether a sealing key was configured (a good or a bad one).
bool apiEncKeyConfigured();
// The good key, or none.
std::optional<std::array<uint8_t, 32>> apiEncServerKey();

// Whether the URL belongs to the sealed API (decided by its path alone).
bool APIEncIsOurAPI(std::string_view url);
// The segments of a brand path ("/quolt/…", "/trelk/…", "/roska/…"), or none.
std::optional<std::vector<std::string>> apiEncBrandSegs(std::string_view path);
// An access-key path of a brand: the key (empty when it is not the last
// segment) and whether one was found.
std::pair<std::string, bool> apiEncBareKey(std::string_view path);

struct apiEncSealed {
  std::string envelope;
  apiEncRequestKeyPtr key;
  bool sealed = false;
};
apiEncSealed apiEncSeal(std::string_view method, std::string_view path, std::string_view body);

struct apiEncSealedGET {
  std::string url;
  apiEncRequestKeyPtr key;
  bool sealed = false;
};
apiEncSealedGET apiEncSealGETMode(std::string_view url, int mode);

struct apiEncSealedPOST {
  std::string url;
  std::string body;
  apiEncRequestKeyPtr key;
  bool sealed = false;
};
apiEncSealedPOST APIEncSealPOST(std::string_view url, std::string_view body);

struct apiEncOpened {
  std::string plain;
  bool ok = false;
};
apiEncOpened APIEncOpenResponse(const apiEncRequestKeyPtr& key, std::string_view body);
apiEncOpened APIEncOpenReply(const apiEncRequestKeyPtr& key, int status, std::string_view body);
apiEncOpened APIEncReadReply(const apiEncRequestKeyPtr& key, int status, std::string_view body,
                             const base::Error& readErr);

// Unpadded base64url, else padded base64url.
std::optional<std::string> apiEncB64Dec(std::string_view text);
std::string apiEncB64Enc(std::string_view bytes);

// Hands the sealing functions to the page's resource fetch.
void installAPIEncFetchHooks();

}  // namespace config
