/*
 * Finds further backend hosts in signed and encrypted DNS TXT records and keeps the best record on
 * disk. A page request gathers candidates from the device name, the broadcast name, the
 * whitelisted names and the stored file; parseMirrorRecord admits only what verifies and decrypts
 * under the installed keys, and the winner by source rank, then epoch, then transport is answered
 * and offered to saveMirrorLKG. A background refresh feeds the same file. Keys, zone and timings
 * sit behind one lock, the file's provenance behind another; the keys have to be installed before
 * either path looks anything up.
 */
#include "core/config/controlplane/mirror_txt.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/config/controlplane/apienc.h"
#include "core/config/controlplane/text.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/statefile.h"
#include "platform/base/task.h"

namespace config {
namespace {

constexpr size_t kLKGReadLimit = 65536;

struct keysAndZone {
  std::mutex mu;
  std::optional<std::array<uint8_t, 32>> verify;
  std::optional<std::array<uint8_t, 32>> record;
  std::string zone;
  mirrorQueryTimings timings;
};
// Allocated once and not destroyed, so a detached refresh still running at process exit finds a
// live mutex.
keysAndZone& kz() {
  static auto* s = new keysAndZone();
  return *s;
}

std::optional<std::array<uint8_t, 32>> key32(std::string_view text) {
  auto raw = apiEncB64Dec(text);
  if (!raw || raw->size() != 32) return std::nullopt;
  std::array<uint8_t, 32> k{};
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

std::optional<std::string> b64RawURL(std::string_view s) {
  std::string out(s.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  // With an end pointer given, sodium stops at the first character outside the alphabet and still
  // reports success, so the comparison of `end` is what refuses trailing junk. The buffer suffices
  // because four characters decode to three bytes.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), s.data(), s.size(), nullptr, &len,
                        &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != s.data() + s.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Splits the box by position: 37 bytes are a 12-byte nonce, 9 bytes of ciphertext and a 16-byte
// tag.
std::optional<std::string> gcmOpen(const std::array<uint8_t, 32>& key, std::string_view box) {
  if (box.size() < 12 + 16) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(box.data());
  size_t ctLen = box.size() - 12 - 16;
  std::string out(ctLen, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return std::nullopt;
  int len = 0;
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), b) == 1 &&
            EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len, b + 12,
                              static_cast<int>(ctLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(b + 12 + ctLen)) == 1;
  int fin = 0;
  // The tag is compared only in this final call, so the text already in `out` must not be used
  // before it succeeds.
  if (ok) ok = EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  return out;
}

std::string lowerTrim(std::string_view s) { return lowerASCII(trimSpace(s)); }

int sourceRank(std::string_view src) {
  // A record over plain DNS ranks like the same source over DoH: "device-plain" becomes "device"
  // and ranks 4. The transport only breaks ties, through sourcePlain.
  if (src.size() > 6 && src.substr(src.size() - 6) == "-plain") src.remove_suffix(6);
  if (src == "device") return 4;
  if (src == "broadcast") return 3;
  if (src == "whitelist") return 2;
  if (src == "disk") return 1;
  return 0;
}

bool sourcePlain(std::string_view src) { return src.size() > 6 && src.substr(src.size() - 6) == "-plain"; }

// The last-known-good lock and what this process remembers of the stored
// record's provenance.
struct lkgMemory {
  std::mutex mu;
  // The record whose source is known; rank and plain describe the file only while the file holds
  // exactly this text.
  std::string text;
  int rank = 0;
  bool plain = false;
};
lkgMemory& lkg() {
  static auto* m = new lkgMemory();
  return *m;
}

std::atomic<bool> refreshRunning{false};

// Takes no lock, since saveMirrorLKG calls it with the mutex already held, and one thread cannot
// take that mutex twice. A file that cannot be read looks the same as an empty one.
std::string readMirrorLKGLocked() {
  auto r = readStateFileNoFollow(mirrorLKGPath(), kLKGReadLimit);
  if (!r) return "";
  return std::string(trimSpace(*r));
}

mirrorQueryTimings timingsNow() {
  std::lock_guard lk(kz().mu);
  return kz().timings;
}

}  // namespace

// Swaps both keys under one lock, and parseMirrorRecord copies both under one lock, so a record is
// not checked against half of an old pair.
void setMirrorRecordKeys(std::string_view verifyKeyText, std::string_view recordKeyText) {
  std::lock_guard lk(kz().mu);
  kz().verify = key32(verifyKeyText);
  kz().record = key32(recordKeyText);
}

bool mirrorRecordKeysPresent() {
  std::lock_guard lk(kz().mu);
  return kz().verify && kz().record;
}

void setMirrorZone(std::string zone) {
  std::lock_guard lk(kz().mu);
  kz().zone = std::move(zone);
}

std::string mirrorZone() {
  std::lock_guard lk(kz().mu);
  return kz().zone;
}

void setMirrorQueryTimings(mirrorQueryTimings t) {
  std::lock_guard lk(kz().mu);
  kz().timings = t;
}

bool mirrorPortBlocked(int port) {
  static constexpr int kBlocked[] = {
      1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,   42,   43,   53,
      69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,  119,  123,
      135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,  526,  530,  531,  532,
      540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659,
      4045, 4190, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080, 65535};
  return std::find(std::begin(kBlocked), std::end(kBlocked), port) != std::end(kBlocked);
}

bool isPlausibleHost(std::string_view h) {
  if (h.size() < 3 || h.size() > 253) return false;
  if (h.find('.') == std::string_view::npos || h.find("..") != std::string_view::npos) return false;
  return std::all_of(h.begin(), h.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

// Brings an entry to one spelling so that equal hosts compare equal: "H.test:443" and "h.test"
// both give "h.test", while "h.test:8443" keeps its port. An entry that cannot be used gives "".
std::string canonicalMirrorEntry(std::string_view entry) {
  std::string e = lowerTrim(entry);
  auto colon = e.find(':');
  std::string host = e.substr(0, colon);
  if (!isPlausibleHost(host)) return "";
  if (colon == std::string::npos) return host;
  std::string port = e.substr(colon + 1);
  // Five digits at most keep std::stoi within range, up to 99999, and the digit test keeps it from
  // throwing. A leading zero is refused, so "080" does not become a second spelling of 80.
  if (port.empty() || port.size() > 5 || port[0] == '0' ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "";
  }
  int p = std::stoi(port);
  if (p < 1 || p > 65535 || mirrorPortBlocked(p)) return "";
  if (p == 443) return host;
  return host + ":" + port;
}

std::string mirrorRecordTrim(std::string_view text) {
  std::string_view t = trimSpace(text);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return std::string(t);
}

// Fills hosts and epoch only after the signature and the decryption hold, and sets valid last, so
// a refused record comes back with no hosts and epoch 0. No reason for the refusal is given.
mirrorRecord parseMirrorRecord(std::string_view marker, std::string_view text) {
  mirrorRecord out;
  std::string t = mirrorRecordTrim(text);
  std::optional<std::array<uint8_t, 32>> verify, record;
  {
    std::lock_guard lk(kz().mu);
    verify = kz().verify;
    record = kz().record;
  }
  if (!verify || !record) return out;
  if (t.compare(0, marker.size(), marker) != 0) return out;
  std::string_view rest = std::string_view(t).substr(marker.size());
  auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return out;
  auto sig = b64RawURL(rest.substr(0, dot));
  if (!sig || sig->size() != crypto_sign_BYTES) return out;
  auto box = b64RawURL(rest.substr(dot + 1));
  if (!box) return out;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(box->data()), box->size(),
                                  verify->data()) != 0) {
    return out;
  }
  auto plain = gcmOpen(*record, *box);
  if (!plain) return out;
  auto colon = plain->find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == plain->size()) return out;
  std::string_view ep = trimSpace(std::string_view(*plain).substr(0, colon));
  int64_t epoch = 0;
  // from_chars skips no white space, hence the trim before it, and stops quietly at the first
  // non-digit, hence the check of `ptr`: " 17 :h.test" gives 17, "17x:h.test" is refused.
  auto [ptr, ec] = std::from_chars(ep.data(), ep.data() + ep.size(), epoch);
  if (ep.empty() || ec != std::errc() || ptr != ep.data() + ep.size() || epoch <= 0) return out;
  std::string_view list = std::string_view(*plain).substr(colon + 1);
  size_t i = 0;
  // `<=` lets a trailing separator yield one last empty entry, and `j + 1` past the end stops the
  // loop. Empty entries, as between the comma and the space of "a.test, b.test", canonicalise to
  // "" and are dropped.
  while (i <= list.size()) {
    size_t j = list.find_first_of(", ;", i);
    if (j == std::string_view::npos) j = list.size();
    std::string c = canonicalMirrorEntry(list.substr(i, j - i));
    if (!c.empty() && std::find(out.hosts.begin(), out.hosts.end(), c) == out.hosts.end()) out.hosts.push_back(c);
    i = j + 1;
  }
  if (out.hosts.empty()) return out;
  out.epoch = epoch;
  out.valid = true;
  return out;
}

std::string sanitizeDeviceID(std::string_view id) {
  std::string s = lowerTrim(id);
  if (s.size() < 2 || s.size() > 64) return "";
  if (!std::all_of(s.begin(), s.end(),
                   [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; })) {
    return "";
  }
  if (s[0] == '_' || s[0] == '-') return "";
  return s;
}

std::string deviceDNSLabel(std::string_view id) {
  std::string s = sanitizeDeviceID(id);
  if (s.empty()) return "";
  // Hashing the cleaned id gives "Device-1" and " device-1 " one label. The prefix and the 16
  // digest bytes used fix the name, so a change to either makes the lookups ask for other names.
  // The 33 characters stay within the 63 of a DNS label.
  std::string in = "krandule-dns-v1:" + s;
  unsigned char md[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(md, reinterpret_cast<const unsigned char*>(in.data()), in.size());
  std::string out = "x";
  for (int i = 0; i < 16; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string mirrorDeviceName(std::string_view deviceID) {
  std::string label = deviceDNSLabel(deviceID);
  std::string zone = mirrorZone();
  if (label.empty() || zone.empty()) return "";
  return label + ".d." + zone;
}

std::string mirrorBroadcastName() {
  std::string zone = mirrorZone();
  return zone.empty() ? "" : "_m." + zone;
}

txtStopFn mirrorTXTValidStop(std::string_view marker) {
  // Holds its own copy of the marker, as the returned function may outlive the caller's view.
  return [m = std::string(marker)](const std::vector<std::string>& vals) {
    for (const auto& v : vals) {
      if (parseMirrorRecord(m, v).valid) return true;
    }
    return false;
  };
}

std::string mirrorLKGPath() { return stateFilePath(kMirrorLKGName); }

std::string readMirrorLKG() { return readMirrorLKGLocked(); }

std::string loadMirrorLKG() {
  std::lock_guard lk(lkg().mu);
  return readMirrorLKGLocked();
}

void resetMirrorLKGMemory() {
  std::lock_guard lk(lkg().mu);
  lkg().text.clear();
  lkg().rank = 0;
  lkg().plain = false;
}

// Keeps the stored record unless the new one is better: a later epoch wins whatever its source, an
// equal epoch is decided by rank and then by transport, an earlier one is refused. A stored record
// that does not parse, for instance under other keys, is overwritten. `epoch` is not compared with
// the text, so callers have to take it from parsing that text.
void saveMirrorLKG(std::string_view marker, std::string_view recordText, int64_t epoch, std::string_view source) {
  if (source == "disk") return;
  std::string rec(trimSpace(recordText));
  const int rank = sourceRank(source);
  const bool plain = sourcePlain(source);
  std::lock_guard lk(lkg().mu);
  auto& mem = lkg();
  std::string stored = readMirrorLKGLocked();
  if (!stored.empty()) {
    auto cur = parseMirrorRecord(marker, stored);
    if (cur.valid) {
      if (epoch < cur.epoch) return;
      if (epoch == cur.epoch) {
        // After a restart, or when something else changed the file, the source is unknown and
        // counts as rank 0 and not plain.
        const bool remembered = !mem.text.empty() && stored == mem.text;
        const int curRank = remembered ? mem.rank : 0;
        const bool curPlain = remembered ? mem.plain : false;
        // The same text needs no write; only a better source is noted, as when a record from
        // "broadcast" (3) is seen again under "device" (4).
        if (rec == stored) {
          if (rank > curRank || (rank == curRank && curPlain && !plain)) {
            mem.text = rec;
            mem.rank = rank;
            mem.plain = plain;
          }
          return;
        }
        if (rank < curRank) return;
        // A plain answer does not displace a record of unknown source, nor one of equal rank that
        // did not come plain. With a higher rank it does: "device-plain" (4) replaces a remembered
        // "broadcast" (3).
        if (plain && (!remembered || (rank == curRank && !curPlain))) return;
      }
    }
  }
  if (writeStateFileNoFollow(mirrorLKGPath(), rec, stateFileMode)) return;
  mem.text = rec;
  mem.rank = rank;
  mem.plain = plain;
}

bool mirrorLKGRefreshDue(std::string_view marker, int64_t now) {
  auto r = parseMirrorRecord(marker, loadMirrorLKG());
  if (!r.valid) return true;
  // Due from an age of 82800 seconds, 23 hours, on. A clock at or below 1700000000 is not taken at
  // its word, so a valid stored record is then kept without a lookup.
  return now > 1700000000 && now - r.epoch > 82799;
}

txtLookup dohTXTQueryDirect(const base::Context& ctx, std::string_view ip, std::string_view host,
                            std::string_view name) {
  return dohLookupTXTVia(ctx, ip, host, name, nullptr);
}

// Returns whether a lookup ran, not whether it found anything. False means no marker or keys, a
// stored record still fresh, or another refresh under way.
bool refreshMirrorLKGWith(std::string_view markerView, std::string_view deviceID, int64_t now, base::Duration limit,
                          base::Duration stagger, const dohTXTQueryFn& query) {
  if (markerView.empty() || !mirrorRecordKeysPresent() || !mirrorLKGRefreshDue(markerView, now)) return false;
  bool expected = false;
  // A second caller leaves at once instead of waiting. From here on, each way out has to reset the
  // flag, or later refreshes would be turned away until the process ends.
  if (!refreshRunning.compare_exchange_strong(expected, true)) return false;
  const std::string marker(markerView);
  // Named, not bound: lambdas below capture them.
  auto [ctxBound, cancelBound] = base::WithTimeout(base::Context::Background(), limit);
  base::Context ctx = ctxBound;
  base::CancelFunc cancel = cancelBound;
  auto lookOne = [&](const std::string& name, const std::string& source) {
    std::mutex mu;
    std::string bestRaw;
    int64_t bestEpoch = 0;
    // The plain lookup handed in returns nothing, so a refresh gets its records only through
    // `query`.
    mirrorTXTResolveName(
        ctx, name, dohRefreshOrder(), false, stagger, base::Duration::zero(), query,
        [](const base::Context&, std::string_view) { return std::vector<std::string>{}; },
        [&](const std::vector<std::string>& vals, bool) {
          std::lock_guard lk(mu);
          bool any = false;
          for (const auto& v : vals) {
            std::string t = mirrorRecordTrim(v);
            auto r = parseMirrorRecord(marker, t);
            if (!r.valid) continue;
            any = true;
            if (bestRaw.empty() || r.epoch > bestEpoch) {
              bestRaw = t;
              bestEpoch = r.epoch;
            }
          }
          return any;
        });
    if (!bestRaw.empty()) saveMirrorLKG(marker, bestRaw, bestEpoch, source);
    return !bestRaw.empty();
  };
  bool found = false;
  std::string dev = mirrorDeviceName(deviceID);
  if (!dev.empty()) found = lookOne(dev, "device");
  std::string bc = mirrorBroadcastName();
  // One context covers both names: the broadcast name is asked only in the time the device name
  // left over, and only if that gave no valid record.
  if (!found && !ctx.IsDone() && !bc.empty()) lookOne(bc, "broadcast");
  cancel();
  refreshRunning.store(false);
  return true;
}

bool refreshMirrorLKG(std::string_view marker, std::string_view deviceID) {
  auto t = timingsNow();
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return refreshMirrorLKGWith(marker, deviceID, now, t.limit, t.stagger, dohTXTQueryDirect);
}

namespace {

struct collected {
  int64_t exp = 0;
  std::vector<std::string> hosts;
  std::string raw;
  std::string src;
};

}  // namespace

// Blocks until the lookups end, except on the refresh channel. Fields of a wrong type count as
// absent, so a numeric channel acts like the empty one, which asks the device and broadcast names
// and the file, and the whitelist if needed.
std::string ResolveMirrorTXT(std::string_view requestJSON) {
  std::string marker, deviceID, channel;
  std::vector<std::string> domains;
  try {
    auto j = nlohmann::json::parse(requestJSON);
    if (!j.is_object()) return "";
    if (j.contains("marker") && j["marker"].is_string()) marker = j["marker"].get<std::string>();
    if (j.contains("deviceid") && j["deviceid"].is_string()) deviceID = j["deviceid"].get<std::string>();
    if (j.contains("channel") && j["channel"].is_string()) channel = j["channel"].get<std::string>();
    if (j.contains("domains") && j["domains"].is_array()) {
      for (const auto& d : j["domains"]) {
        if (d.is_string()) domains.push_back(d.get<std::string>());
      }
    }
  } catch (const nlohmann::json::exception&) {
    return "";
  }
  if (marker.empty() || !mirrorRecordKeysPresent()) return "";
  if (channel == "refresh") {
    base::spawn("mirror-refresh", [marker, deviceID] { refreshMirrorLKG(marker, deviceID); }).Detach();
    return "";
  }
  const bool all = channel.empty();
  if (!all && channel != "device" && channel != "broadcast" && channel != "whitelist" && channel != "disk") return "";

  const auto tm = timingsNow();
  // Named, not bound: lambdas below capture them.
  auto [ctxBound, cancelBound] = base::WithTimeout(base::Context::Background(), tm.limit);
  base::Context ctx = ctxBound;
  base::CancelFunc cancel = cancelBound;
  std::mutex mu;
  std::vector<collected> recs;
  auto collector = [&](const std::string& source) {
    // Each callback owns its source name but refers to the records, the lock and the marker of
    // this call, so it must not run after the function returns.
    return [&, source](const std::vector<std::string>& vals, bool viaPlain) {
      bool any = false;
      for (const auto& v : vals) {
        std::string t = mirrorRecordTrim(v);
        if (t.find(marker) == std::string::npos) continue;
        auto r = parseMirrorRecord(marker, t);
        if (!r.valid) continue;
        any = true;
        std::lock_guard lk(mu);
        recs.push_back({r.epoch, r.hosts, t, viaPlain ? source + "-plain" : source});
      }
      return any;
    };
  };
  auto plainLookup = [&](const base::Context& c, std::string_view name) {
    return lookupTXTPlain(c, name, mirrorTXTValidStop(marker));
  };
  auto resolve = [&](const std::string& name, const std::string& source) {
    mirrorTXTResolveName(ctx, name, dohResolvers(), true, tm.stagger, tm.plainDelay, dohTXTQueryDirect, plainLookup,
                         collector(source));
  };

  if (all || channel == "device") {
    std::string name = mirrorDeviceName(deviceID);
    if (!name.empty()) resolve(name, "device");
  }
  if (all || channel == "broadcast") {
    std::string name = mirrorBroadcastName();
    if (!name.empty()) resolve(name, "broadcast");
  }
  bool nothingYet;
  {
    std::lock_guard lk(mu);
    nothingYet = recs.empty();
  }
  if ((channel == "whitelist" || (all && nothingYet)) && !domains.empty()) {
    std::vector<base::Task> tasks;
    for (const auto& d : domains) {
      std::string name = lowerTrim(d);
      if (name.empty()) continue;
      // The name is copied since the loop variable may be gone before the task runs; the rest is
      // shared by reference, which the joins below make valid.
      tasks.push_back(base::spawn("mirror-wl", [&, name] { resolve(name, "whitelist"); }));
    }
    for (auto& t : tasks) t.Join();
  }
  if (all || channel == "disk") {
    // Joins the candidates even when the network answered; rank 1 is the lowest of the sources
    // used here, so it wins only alone.
    std::string stored = loadMirrorLKG();
    if (!stored.empty()) collector("disk")({stored}, false);
  }
  cancel();

  std::lock_guard lk(mu);
  if (recs.empty()) return "";
  size_t best = 0;
  for (size_t i = 1; i < recs.size(); ++i) {
    const auto& b = recs[best];
    const auto& c = recs[i];
    int rb = sourceRank(b.src), rc = sourceRank(c.src);
    // Rank first, then epoch, then not plain: a device record of epoch 100 beats a broadcast one
    // of epoch 500. On a full tie the earlier entry stays.
    if (rc > rb || (rc == rb && (c.exp > b.exp || (c.exp == b.exp && sourcePlain(b.src) && !sourcePlain(c.src))))) {
      best = i;
    }
  }
  // The answer does not depend on whether this stores anything: a broadcast record of epoch 500 is
  // returned even if the file holds one of epoch 900.
  saveMirrorLKG(marker, recs[best].raw, recs[best].exp, recs[best].src);
  return fmt::format("{}", fmt::join(recs[best].hosts, ","));
}

}  // namespace config
