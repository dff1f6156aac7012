/*
 * Builds what the tunnel extension needs to run: the network settings, the client, and errors in
 * the platform's form. The settings combine a tunnel address that avoids the ranges in use on the
 * host with default routes and a list of excluded IPv4 routes, taken from a fixed list and from
 * stored split-tunnel preferences. Session state, the last log line and the bridge settings are
 * process-wide, each behind its own mutex. stBeginSession resets the session state and the log
 * memo, and later reports describe the session from there.
 */
#include "extension/bridge.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <random>

#include "core/methods/methods.h"
#include "extension/errors/last_error.h"
#include "extension/errors/vestrel_error.h"
#include "extension/logging.h"
#include "platform/base/netaddr.h"
#include "platform/locations/locations.h"

namespace extension {

namespace {

// This file's statics are never destroyed: a rebuild or a UDP measure in
// the background, still ending at exit, builds settings and logs.
std::mutex settingsMu;
// Callers hold settingsMu while they use the returned reference.
BridgeSettings& settingsValue() {
  static auto* s = new BridgeSettings;
  return *s;
}

// What is known of the current session's split configuration; both flags go back to false when a
// session begins.
struct StSession {
  std::mutex lock;
  bool known = false;
  bool armed = false;
};
StSession& stSession() {
  static auto* s = new StSession;
  return *s;
}

// The last bypass line logged, kept so that repeated settings builds do not repeat it.
struct StLogMemo {
  std::mutex lock;
  std::string last;
};
StLogMemo& stLogMemo() {
  static auto* m = new StLogMemo;
  return *m;
}

// Takes the session lock itself, so it must not be called with that lock held: std::mutex is not
// recursive.
std::string stateText() {
  auto& s = stSession();
  std::lock_guard lk(s.lock);
  return s.known ? " (not armed this session)" : " (waiting for this session's split config)";
}

// Each pair holds the leading text of an address range and the tunnel address to use from that
// range.
const std::vector<std::pair<std::string, std::string>>& tunnelAddressCandidates() {
  static const auto* table = new std::vector<std::pair<std::string, std::string>>{
      {"10", "10.111.222.0"}, {"172", "172.16.9.1"}, {"192", "192.168.20.1"}, {"169", "169.254.19.0"}};
  return *table;
}

// A stored list of texts; nullopt when missing or when any entry is not a text.
std::optional<std::vector<std::string>> stringList(const netext::UserDefaultsPtr& d, const char* key) {
  auto v = d->Get(key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    // One bad entry discards the whole list, so callers never work with a partial one.
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Unsigned 16-bit decimal as the platform's integer parsing reads it.
std::optional<uint16_t> parseU16(const std::string& s) {
  std::string t = s;
  if (!t.empty() && t[0] == '+') {
    t = t.substr(1);
  } else if (!t.empty() && t[0] == '-') {
    t = t.substr(1);
    // After a minus sign only zeros are accepted: "-0" gives 0, while "-1" and a lone "-" give
    // nothing.
    if (t.empty() || t.find_first_not_of('0') != std::string::npos) return std::nullopt;
    return 0;
  }
  if (t.empty()) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be consumed, so "24x" is refused, as is 65536, which is one above the
  // 16-bit range.
  if (ec != std::errc() || p != t.data() + t.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

void SetBridgeSettings(BridgeSettings s) {
  std::lock_guard lk(settingsMu);
  settingsValue() = std::move(s);
}

// Returns a copy, so the caller can read it after the lock is released.
BridgeSettings GetBridgeSettings() {
  std::lock_guard lk(settingsMu);
  return settingsValue();
}

// Takes the address with its first octet in the highest byte: 0xffffff00 gives 255.255.255.0.
std::string IPv4String(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." + std::to_string((v >> 8) & 0xff) +
         "." + std::to_string(v & 0xff);
}

Subnet::Subnet(std::string address, uint16_t prefix) : address_(std::move(address)), prefix_(prefix) {
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined; prefixes above
  // 32 are treated as 32. For 12 the shift is 20, which gives 0xfff00000, or 255.240.0.0.
  const uint32_t m = prefix == 0 ? 0 : (0xffffffffu << (32 - (prefix > 32 ? 32 : prefix)));
  mask_ = IPv4String(m);
}

// ---- In-core split-tunnel session ----

void ExtensionBridge::stBeginSession(bool includeAllNetworks) {
  {
    // The lock ends with this block, before stateText() below takes it again.
    auto& s = stSession();
    std::lock_guard lk(s.lock);
    s.known = false;
    s.armed = false;
  }
  {
    auto& m = stLogMemo();
    std::lock_guard lk(m.lock);
    // Forgetting the last line lets the new session log its first report even if it equals the
    // previous session's.
    m.last.clear();
  }
  extlog::Info(std::string("[split-incore] session start: includeAllNetworks=") + (includeAllNetworks ? "1" : "0") +
               " inCoreBuild=0" + stateText());
}

bool ExtensionBridge::stSessionConfigArrived() {
  auto& s = stSession();
  std::lock_guard lk(s.lock);
  // From here on stateText() says "not armed" instead of "waiting". The result is false on the
  // first call and on later ones.
  if (!s.known) s.known = true;
  return false;
}

void ExtensionBridge::reportInCoreBypass(const std::string& mode) {
  (void)vestrel::InvokeMethod("SetSplitTunnelBypass", "");
  // The state text is part of the compared line, so the same mode is logged again once the
  // session's configuration has arrived.
  const std::string line = "[split-incore] mode=" + mode + ": 0 bypass entries in the core" + stateText();
  bool write = false;
  {
    auto& m = stLogMemo();
    std::lock_guard lk(m.lock);
    if (line != m.last) {
      m.last = line;
      write = true;
    }
  }
  // Logging happens after the memo lock is released; the flag carries the decision out of the
  // block.
  if (write) extlog::Info(line);
}

// ---- Tunnel network settings ----

const std::vector<std::string>& ExtensionBridge::fixedExcludedCidrs() {
  static const auto* list = new std::vector<std::string>{
      "10.0.0.0/8",      "100.64.0.0/10",  "169.254.0.0/16",   "172.16.0.0/12",    "192.0.0.0/24",
      "192.0.2.0/24",    "192.31.196.0/24", "192.52.193.0/24", "192.88.99.0/24",   "192.168.0.0/16",
      "192.175.48.0/24", "198.18.0.0/15",  "198.51.100.0/24",  "203.0.113.0/24",   "240.0.0.0/4"};
  return *list;
}

// Accepts exactly one slash and a prefix from 0 to 32. The address part is passed on unchecked, so
// a caller with outside input must validate it, as getExcludedIpv4Routes does.
std::optional<Subnet> ExtensionBridge::parseCidrSubnet(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 2) {
    extlog::NSLog("Malformed CIDR subnet");
    return std::nullopt;
  }
  auto prefix = parseU16(parts[1]);
  if (!prefix || *prefix > 32) {
    extlog::NSLog("Invalid subnet prefix");
    return std::nullopt;
  }
  return Subnet(parts[0], *prefix);
}

// Lists IPv4 addresses only, and returns an empty list when the system call fails.
std::vector<std::string> ExtensionBridge::getNetworkInterfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    extlog::Error("Failed to retrieve network interface addresses");
    return out;
  }
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs may report an interface without an address, so the pointer is tested before the
    // family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text)) {
      out.push_back(text);
    }
  }
  ::freeifaddrs(list);
  return out;
}

std::string ExtensionBridge::chooseTunnelIPv4Address(const std::vector<std::string>& addresses,
                                                     const std::string& current) {
  // A copy, because the loop erases from it and the shared table must stay whole.
  auto left = tunnelAddressCandidates();
  for (const auto& addr : addresses) {
    if (!current.empty() && addr == current) continue;  // the tunnel's own
    std::erase_if(left, [&](const auto& kv) { return addr.rfind(kv.first, 0) == 0; });
  }
  if (std::any_of(left.begin(), left.end(), [&](const auto& kv) { return kv.second == current; })) return current;
  std::random_device rd;
  // If every range is in use, the full table serves again, so there is always an address to pick
  // and size() - 1 cannot wrap.
  const auto& from = left.empty() ? tunnelAddressCandidates() : left;
  std::uniform_int_distribution<size_t> pick(0, from.size() - 1);
  return from[pick(rd)].second;
}

std::vector<netext::IPv4Route> ExtensionBridge::getExcludedIpv4Routes() {
  std::vector<netext::IPv4Route> routes;
  for (const auto& cidr : fixedExcludedCidrs()) {
    if (auto s = parseCidrSubnet(cidr)) routes.push_back({s->address(), s->mask()});
  }
  // Without stored preferences the mode stays "off" and only the fixed routes are excluded.
  std::string mode = "off";
  std::vector<std::string> entries;
  if (auto d = appGroupDefaults()) {
    if (auto m = d->GetString("splitTunnel.mode")) mode = *m;
    if (mode == "server") {
      entries = stringList(d, "splitTunnel.serverIps").value_or(std::vector<std::string>{});
    } else if (mode == "manual") {
      entries = stringList(d, "splitTunnel.userIps").value_or(std::vector<std::string>{});
      auto combine = d->Get("splitTunnel.combineServer");
      // Only a stored boolean true adds the server list to the user's own; a missing value or
      // another type counts as no.
      if (combine && combine->is_boolean() && combine->get<bool>()) {
        for (auto& e : stringList(d, "splitTunnel.serverIps").value_or(std::vector<std::string>{})) {
          entries.push_back(std::move(e));
        }
      }
    }
  }
  for (auto e : entries) {
    if (e.find('/') == std::string::npos) e += "/32";
    auto s = parseCidrSubnet(e);
    if (!s) continue;
    // The excluded routes are IPv4 routes: an IPv6 network (or any address
    // the routing cannot take) would make the whole settings object fail.
    auto ip = base::IPAddr::Parse(s->address());
    if (!ip || !ip->Is4()) {
      // At most 64 characters of the entry are logged, since its length is not bounded here.
      extlog::NSLog("Split-tunnel entry left out, not an IPv4 network: " + e.substr(0, 64));
      continue;
    }
    routes.push_back({s->address(), s->mask()});
  }
  reportInCoreBypass(mode);
  return routes;
}

netext::PacketTunnelNetworkSettingsPtr ExtensionBridge::getTunnelNetworkSettings() {
  auto s = std::make_shared<netext::PacketTunnelNetworkSettings>();
  s->tunnelRemoteAddress = "::";
  netext::IPv4Settings v4;
  // The address the last build chose, which the tunnel holds while it runs.
  static std::mutex lastMu;
  static auto& last = *new std::string;
  {
    std::lock_guard lk(lastMu);
    // Choosing and storing happen under one lock, so concurrent builds cannot overwrite each
    // other's choice. On the first build the stored address is empty, and no interface address is
    // skipped.
    last = chooseTunnelIPv4Address(getNetworkInterfaceAddresses(), last);
    v4.addresses = {last};
  }
  v4.subnetMasks = {"255.255.255.0"};
  // The default route takes all IPv4 traffic into the tunnel; the excluded routes on the next line
  // carve out the exceptions.
  v4.includedRoutes = {netext::IPv4Route::DefaultRoute()};
  v4.excludedRoutes = getExcludedIpv4Routes();
  s->ipv4Settings = std::move(v4);
  s->dnsSettings = netext::DNSSettings{GetBridgeSettings().dnsServers};
  netext::IPv6Settings v6;
  v6.addresses = {"fd00::1"};
  v6.networkPrefixLengths = {128};
  v6.includedRoutes = {netext::IPv6Route::DefaultRoute()};
  s->ipv6Settings = std::move(v6);
  return s;
}

// ---- Client construction ----

vestrel::NewClientResult ExtensionBridge::newClient(const std::string& id, const std::string& transportConfig) {
  // Folder problems below are only logged, and construction goes on. The core's process-wide
  // settings are applied before cfg.New is called.
  vestrel::ClientConfig cfg;
  if (auto support = netext::ApplicationSupportFolder()) {
    cfg.DataDir = *support;
  } else {
    extlog::Warn("Error finding Application Support directory: " + std::string(std::strerror(errno)));
  }
  // The core's shared folder: the app's core reads the state files from it.
  const std::string coreFolder = locations::CoreFolder();
  if (!locations::MakeFolders(coreFolder, 0755)) {
    extlog::Warn("Error creating the core's folder " + coreFolder + ": " + std::string(std::strerror(errno)));
  }
  (void)vestrel::InvokeMethod("SetSingboxLogDir", coreFolder);
  if (auto c = netext::ContainerFolder(kAppGroup)) {
    (void)vestrel::InvokeMethod("SetReconnectPolicyPath", *c + "/" + kReconnectPolicyFile);
  }
  if (auto d = appGroupDefaults()) {
    // The policy is passed on only if one is stored; otherwise the core's setting is left
    // untouched.
    if (auto p = d->GetString("reconnectPolicy")) (void)vestrel::InvokeMethod("SetReconnectPolicy", *p);
  }
  vestrel::NewClientResult r = cfg.New(id, transportConfig);
  // The failed result is still returned, so the caller must check Error before using the client.
  if (r.Error) extlog::Info("Failed to construct client: " + r.Error->Error() + ".");
  return r;
}

// ---- Errors ----

netext::NSErrorPtr ExtensionBridge::newInternalVestrelErrorWithMessage(const std::string& message) {
  return vestrelerrors::VestrelError::InternalError(message).toNSError();
}

netext::NSErrorPtr ExtensionBridge::newInvalidConfigVestrelErrorWithMessage(const std::string& message) {
  return vestrelerrors::VestrelError::InvalidConfig(message).toNSError();
}

netext::NSErrorPtr ExtensionBridge::newVestrelErrorFromPlatformError(const platerrors::PlatformErrorPtr& error) {
  // Null means no error and stays null, so callers can convert a result without testing it first.
  if (!error) return nullptr;
  return vestrelerrors::VestrelError::PlatformError(error).toNSError();
}

netext::NSErrorPtr ExtensionBridge::newVestrelErrorFromNsError(const netext::NSErrorPtr& error) {
  if (!error) return nullptr;
  return vestrelerrors::toVestrelError(error).toNSError();
}

// ---- Last error ----

void ExtensionBridge::saveLastErrorWithNsError(const netext::NSErrorPtr& error) {
  // Saving and loading must use the same defaults store, or the saved error would not be found.
  vestrelerrors::saveLastDisconnectErrorDetails(standardDefaults(), error);
}

std::optional<std::vector<uint8_t>> ExtensionBridge::loadLastErrorToIPCResponse() {
  return vestrelerrors::loadLastErrorToIPCResponse(standardDefaults());
}

// The app group store supplies the split-tunnel and reconnect preferences, while the standard
// store below holds the last error.
netext::UserDefaultsPtr ExtensionBridge::appGroupDefaults() { return netext::UserDefaults::Suite(kAppGroup); }
netext::UserDefaultsPtr ExtensionBridge::standardDefaults() { return netext::UserDefaults::Standard(kBundleId); }

}  // namespace extension
