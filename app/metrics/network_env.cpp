// The network-environment value: a fingerprint of the default gateway's
// hardware address, read from the kernel's route and neighbour tables.
#include <arpa/inet.h>

#include <fstream>
#include <sstream>

#include "app/common/digest.h"
#include "app/metrics/device_metrics.h"
#include "platform/base/text.h"

namespace appmetrics {
namespace {

// An empty root or "/" selects the live /proc; another root reads the same tables below that
// directory.
std::string procPath(const std::string& root, const char* rel) {
  if (root.empty() || root == "/") return std::string("/") + rel;
  return root + (root.back() == '/' ? "" : "/") + rel;
}

constexpr unsigned kRouteUp = 0x1, kRouteGateway = 0x2;  // RTF_UP, RTF_GATEWAY
constexpr unsigned kArpComplete = 0x2;                   // ATF_COM

}  // namespace

// Returns nullopt when the table cannot be opened and an empty string when it has no usable
// default route. networkEnvHash passes that difference on.
std::optional<std::string> ProcNetworkEnvSource::defaultGateway() {
  std::ifstream in(procPath(root_, "proc/net/route"));
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    if (!(f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    unsigned fl = static_cast<unsigned>(std::strtoul(flags.c_str(), nullptr, 16));
    // A default route has an all-zero destination and mask, and it must be up and lead through a
    // gateway: flags 0003 pass, 0001 do not. The first match in file order wins; metrics are not
    // compared.
    if (dest != "00000000" || mask != "00000000" || (fl & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway))
      continue;
    // The address is the kernel's 32-bit value in host order, printed in hex.
    in_addr a{};
    a.s_addr = static_cast<uint32_t>(std::strtoul(gw.c_str(), nullptr, 16));
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &a, text, sizeof text)) continue;
    return std::string(text);
  }
  return std::string();
}

// The gateway is compared as text, so it must be in the dotted form that defaultGateway produces.
// No matching row gives an empty string.
std::optional<std::string> ProcNetworkEnvSource::hardwareAddressOf(const std::string& gateway) {
  std::ifstream in(procPath(root_, "proc/net/arp"));
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string ip, hwType, flags, hw;
    if (!(f >> ip >> hwType >> flags >> hw) || ip != gateway) continue;
    unsigned fl = static_cast<unsigned>(std::strtoul(flags.c_str(), nullptr, 16));
    // An entry without the complete flag has no usable address yet. networkEnvHash looks for this
    // exact marker.
    return (fl & kArpComplete) ? hw : std::string("(incomplete)");
  }
  return std::string();
}

// Three outcomes: nullopt when a table could not be read, an empty string when there is no gateway
// or its address is unresolved, otherwise 12 hex digits.
std::optional<std::string> networkEnvHash(NetworkEnvSource& source) {
  auto gw = source.defaultGateway();
  if (!gw) return std::nullopt;
  std::string gateway(base::TrimASCIISpace(*gw));
  if (gateway.empty()) return std::string();
  auto hw = source.hardwareAddressOf(gateway);
  if (!hw) return std::nullopt;
  std::string address(base::TrimASCIISpace(*hw));
  if (address.empty() || address == "(incomplete)") return std::string();
  // Lowercasing first gives the same value for either letter case. The 12 digits kept are the
  // first 48 bits of the digest.
  return appcommon::hexLower(appcommon::sha256(base::LowerASCII(address))).substr(0, 12);
}

}  // namespace appmetrics
