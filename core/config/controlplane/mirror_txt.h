// Mirror discovery over DNS TXT: the service announces further hosts of its
// backend in TXT records of its mirror-discovery zone, each signed (Ed25519)
// and encrypted (AES-256-GCM) with keys the core holds.
//
// A record: marker, base64url signature (64 bytes), ".", base64url box
// (12-byte nonce, ciphertext, 16-byte tag).  The signature covers the box
// bytes and is checked before the box is opened; the plaintext is
// "<epoch>:<hosts>".  Nothing unsigned or mis-signed is ever used.
//
// Names: the device name (x + 32 hex of a digest of the device id, ".d.",
// the zone), the broadcast name ("_m." + the zone) and the page's
// whitelisted names.  The best record seen is kept in the last-known-good
// file "roska-mirror-lkg.txt" (state directory).
//
// The keys and the zone are settings (build settings at start; tests set
// their own).  A missing key makes every record invalid.
//
// Thread-safety: the last-known-good lock serialises the file and the
// remembered provenance; the refresh is single-flight.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/controlplane/doh.h"

namespace config {

inline constexpr std::string_view kMirrorLKGName = "roska-mirror-lkg.txt";
inline constexpr std::string_view kMirrorMarker = "mirror=";

// Installs the record keys (unpadded base64url, 32 bytes each) and the zone.
void setMirrorRecordKeys(std::string_view verifyKeyText, std::string_view recordKeyText);
bool mirrorRecordKeysPresent();
void setMirrorZone(std::string zone);
std::string mirrorZone();

struct mirrorRecord {
  int64_t epoch = 0;
  std::vector<std::string> hosts;
  bool valid = false;
};
mirrorRecord parseMirrorRecord(std::string_view marker, std::string_view text);
std::string canonicalMirrorEntry(std::string_view entry);
bool isPlausibleHost(std::string_view host);
bool mirrorPortBlocked(int port);
std::string sanitizeDeviceID(std::string_view id);
std::string deviceDNSLabel(std::string_view id);
// "<label>.d.<zone>", "_m.<zone>" (empty without a label or a zone).
std::string mirrorDeviceName(std::string_view deviceID);
std::string mirrorBroadcastName();
txtStopFn mirrorTXTValidStop(std::string_view marker);

// Record text trimmed of white space and then of double quotes.
std::string mirrorRecordTrim(std::string_view text);

std::string mirrorLKGPath();
std::string readMirrorLKG();
std::string loadMirrorLKG();
void saveMirrorLKG(std::string_view marker, std::string_view record, int64_t epoch, std::string_view source);
bool mirrorLKGRefreshDue(std::string_view marker, int64_t now);
// Forgets the remembered provenance (a new process; tests).
void resetMirrorLKGMemory();

bool refreshMirrorLKGWith(std::string_view marker, std::string_view deviceID, int64_t now, base::Duration limit,
                          base::Duration stagger, const dohTXTQueryFn& query);
bool refreshMirrorLKG(std::string_view marker, std::string_view deviceID);

// Handler of "ResolveMirrorTXT": the best record's hosts joined by ",", or "".
std::string ResolveMirrorTXT(std::string_view requestJSON);

// The DNS-over-HTTPS TXT query of the page and the refresh (no dial
// function of its own).
txtLookup dohTXTQueryDirect(const base::Context& ctx, std::string_view ip, std::string_view host,
                            std::string_view name);

// Timings of the page's query (settings; tests run them short).
struct mirrorQueryTimings {
  base::Duration limit = base::seconds(8);
  base::Duration stagger = std::chrono::milliseconds(750);
  base::Duration plainDelay = std::chrono::milliseconds(2500);
};
void setMirrorQueryTimings(mirrorQueryTimings t);

}  // namespace config
