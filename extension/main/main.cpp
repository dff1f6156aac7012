// Wendrow on Linux: runs the packet-tunnel extension for one profile.
//
//   Wendrow run --profile /etc/wendrow/profile.json [options]
//   Wendrow message --socket /run/wendrow/app.sock reapplyTunnelSettings
//   Wendrow last-error [--state-dir DIR]
//
// `run` opens the system tunnel, starts the provider with the profile, serves
// the app's messages on the socket and stops cleanly on SIGTERM, SIGINT or
// SIGHUP.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/connectivity/connectivity.h"
#include "core/methods/check.h"
#include "core/startup/startup.h"
#include "extension/bridge.h"
#include "extension/errors/last_error.h"
#include "extension/errors/vestrel_error.h"
#include "extension/logging.h"
#include "extension/profile.h"
#include "extension/provider.h"
#include "core/methods/parse_tunnel_config.h"
#include "platform/locations/locations.h"
#include "platform/netext/app_messages.h"
#include "platform/netext/defaults.h"
#include "platform/netext/host.h"
#include "platform/netext/instance.h"
#include "platform/base/sysnet.h"

namespace {

volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

// SIGTERM, SIGINT and SIGHUP (a closed terminal) all end the run cleanly.
void installStopSignals() {
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// The settings this run uses, secrets left out: the server as host:port.
void printSettings(const nlohmann::json& profile, const std::string& tunName, const std::vector<std::string>& dns) {
  std::string firstHop;
  if (auto t = profile.find("transport"); t != profile.end()) {
    if (auto parsed = vestrel::doParseTunnelConfig(t->get<std::string>())) {
      auto doc = nlohmann::json::parse(*parsed, nullptr, false);
      if (doc.is_object() && doc.contains("firstHop") && doc["firstHop"].is_string()) firstHop = doc["firstHop"];
    }
  }
  std::cout << "Wendrow: settings: " << extension::DescribeSettings(profile, firstHop, tunName, dns) << std::endl;
}

// Each flow holds sockets: the default soft limit of 1,024 is far too low.
void raiseOpenFileLimit() {
  if (auto r = base::RaiseOpenFileLimit(); !r) std::cerr << "Wendrow: warning: " << r.error().Text() << "\n";
}

void usage() {
  std::fprintf(stderr,
               "usage:\n"
               "  Wendrow run --profile FILE [--state-dir DIR] [--socket PATH] [--allow-user NAME|UID]...\n"
               "              [--tun NAME] [--mark N] [--table N] [--rule-priority N] [--resolv-conf PATH]\n"
               "              [--no-dns] [--log-folder DIR]\n"
               "  Wendrow message [--socket PATH] TEXT\n"
               "  Wendrow last-error [--state-dir DIR]\n"
               "\n"
               "The profile is a JSON object: \"id\", \"transport\" (the tunnel configuration text) or\n"
               "\"transportFile\", \"includeAllNetworks\", \"excludeLocalNetworks\", \"startOptions\" (object),\n"
               "and the addresses the tunnel uses: \"dnsServers\", \"connectivityTestURLs\", \"udpCheckResolver\".\n");
}

bool parseUint(const std::string& s, uint32_t& out) {
  try {
    size_t pos = 0;
    unsigned long v = std::stoul(s, &pos, 0);
    if (pos != s.size() || v > 0xffffffffUL) return false;
    out = static_cast<uint32_t>(v);
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<uid_t> userId(const std::string& s) {
  uint32_t v;
  if (parseUint(s, v)) return static_cast<uid_t>(v);
  if (passwd* pw = ::getpwnam(s.c_str())) return pw->pw_uid;
  return std::nullopt;
}

void printLastError(const std::optional<std::vector<uint8_t>>& bytes) {
  if (!bytes) {
    std::cout << "no last error\n";
    return;
  }
  auto rec = vestrelerrors::LastErrorIPCData::Decode(*bytes);
  if (!rec) {
    std::cout << "last error unreadable: " << rec.error().Text() << "\n";
    return;
  }
  std::cout << "errorCode: " << rec->errorCode << "\nerrorJson: " << rec->errorJson << "\n";
}

int runMessage(const std::vector<std::string>& args) {
  std::string socket = locations::MessageSocket();
  std::string text;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--socket" && i + 1 < args.size()) {
      socket = args[++i];
    } else {
      text = args[i];
    }
  }
  auto r = netext::SendAppMessage(socket, netext::Bytes(text.begin(), text.end()));
  if (!r) {
    std::cerr << "Wendrow: " << r.error().Text() << "\n";
    return 1;
  }
  if (text == "fetchLastDisconnectDetailedJsonError") {
    printLastError(*r);
  } else if (*r) {
    std::cout << std::string((*r)->begin(), (*r)->end()) << "\n";
  } else {
    std::cout << "(no reply)\n";
  }
  return 0;
}

int runLastError(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--state-dir") netext::SetStateRoot(args[i + 1]);
  }
  printLastError(extension::ExtensionBridge::loadLastErrorToIPCResponse());
  return 0;
}

int runTunnel(const std::vector<std::string>& args) {
  std::string profilePath;
  netext::HostOptions host;
  host.messageSocket = locations::MessageSocket();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        usage();
        std::exit(2);
      }
      return args[++i];
    };
    uint32_t n = 0;
    if (a == "--profile") {
      profilePath = next();
    } else if (a == "--state-dir") {
      netext::SetStateRoot(next());
    } else if (a == "--socket") {
      host.messageSocket = next();
    } else if (a == "--allow-user") {
      auto uid = userId(next());
      if (!uid) {
        std::cerr << "Wendrow: unknown user " << args[i] << "\n";
        return 2;
      }
      host.allowedUids.push_back(*uid);
    } else if (a == "--tun") {
      host.tunnel.tunName = next();
    } else if (a == "--mark" && parseUint(next(), n) && n != 0) {
      host.tunnel.socketMark = n;
    } else if (a == "--table" && parseUint(next(), n) && n > 255) {
      host.tunnel.routeTable = n;
    } else if (a == "--rule-priority" && parseUint(next(), n) && n > 0 && n < 32000) {
      host.tunnel.rulePriority = n;
    } else if (a == "--resolv-conf") {
      host.tunnel.resolverPath = next();
    } else if (a == "--no-dns") {
      host.tunnel.manageDNS = false;
    } else if (a == "--log-folder") {
      std::string f = next();
      extlog::LogFolders lf;
      lf.preferred = f;
      lf.preferredParent = f.substr(0, f.find_last_of('/'));
      if (lf.preferredParent.empty()) lf.preferredParent = "/";
      extlog::SetLogFolders(lf);
    } else {
      std::cerr << "Wendrow: unusable argument " << a << "\n";
      usage();
      return 2;
    }
  }
  if (profilePath.empty()) {
    usage();
    return 2;
  }
  auto loaded = extension::LoadProfile(profilePath);
  if (!loaded) {
    std::cerr << "Wendrow: " << loaded.error().Text() << "\n";
    return 2;
  }
  for (const auto& w : loaded->warnings) std::cerr << "Wendrow: warning: " << w << "\n";
  const nlohmann::json& profile = loaded->doc;
  // One run per network namespace: two would share the table, the mark and
  // the rules, and the first to stop would take the other's routing.
  auto instance = netext::InstanceLock::Acquire(locations::RuntimeDir());
  if (!instance) {
    std::cerr << "Wendrow: " << instance.error().Text() << "\n";
    return 1;
  }

  netext::TunnelProviderProtocol proto;
  proto.serverAddress = "Vestrel";
  proto.includeAllNetworks = profile.value("includeAllNetworks", false);
  proto.excludeLocalNetworks = profile.value("excludeLocalNetworks", false);
  nlohmann::json conf = nlohmann::json::object();
  if (profile.contains("id")) conf["id"] = profile["id"];
  if (profile.contains("transport")) conf["transport"] = profile["transport"];
  proto.providerConfiguration = conf;

  // The addresses the tunnel uses by default, as the profile sets them.
  extension::BridgeSettings bs = extension::GetBridgeSettings();
  if (profile.contains("dnsServers") && profile["dnsServers"].is_array()) {
    bs.dnsServers.clear();
    for (const auto& s : profile["dnsServers"]) {
      if (s.is_string()) bs.dnsServers.push_back(s.get<std::string>());
    }
  }
  extension::SetBridgeSettings(bs);
  if (profile.contains("connectivityTestURLs") && profile["connectivityTestURLs"].is_array()) {
    std::vector<std::string> urls;
    for (const auto& s : profile["connectivityTestURLs"]) {
      if (s.is_string()) urls.push_back(s.get<std::string>());
    }
    connectivity::SetConnectivityTestURLs(urls);
  }
  if (profile.contains("udpCheckResolver") && profile["udpCheckResolver"].is_string()) {
    connectivity::SetUDPCheckResolver(profile["udpCheckResolver"].get<std::string>());
  }
  std::optional<nlohmann::json> options;
  if (profile.contains("startOptions") && profile["startOptions"].is_object()) options = profile["startOptions"];

  installStopSignals();
  raiseOpenFileLimit();

  vestrel::StartCore();
  printSettings(profile, host.tunnel.tunName, bs.dnsServers);
  auto provider = extension::PacketTunnelProvider::Create();
  netext::TunnelHost tunnelHost(provider, proto, host);
  if (netext::NSErrorPtr err = tunnelHost.Start(options)) {
    auto v = vestrelerrors::toVestrelError(err);
    std::cerr << "Wendrow: the tunnel did not start: " << v.code() << " " << v.vestrelErrorDetails() << "\n";
    return 1;
  }
  std::cout << "Wendrow: tunnel up on " << host.tunnel.tunName << " (UDP " << (provider->isUdpSupported() ? "on" : "off")
            << ", kill switch " << (proto.includeAllNetworks ? "on" : "off") << ", messages at "
            << host.messageSocket << ")" << std::endl;
  const bool cancelled = tunnelHost.WaitForEnd([] { return gStop != 0; });
  tunnelHost.Stop(cancelled ? netext::StopReasonProviderFailed : netext::StopReasonUserInitiated);
  std::cout << "Wendrow: tunnel stopped" << std::endl;
  return cancelled ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    usage();
    return 2;
  }
  const std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "run") return runTunnel(args);
  if (cmd == "message") return runMessage(args);
  if (cmd == "last-error") return runLastError(args);
  usage();
  return 2;
}
