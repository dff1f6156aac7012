// zephlin-vpn: the tunnel controller from the command line (the app's
// window drives the same controller).
//
//   zephlin-vpn [--socket PATH] [--defaults FILE] start --id ID (--config FILE | --transport TEXT) [--name NAME]
//   zephlin-vpn [...] stop --id ID
//   zephlin-vpn [...] status            # status number and name, tunnel id
//   zephlin-vpn [...] last-error        # the extension's last error, as code and JSON
//   zephlin-vpn [...] foreign-vpns      # other VPNs' interfaces that carry a default route
//   zephlin-vpn [...] quit              # the app's quit sequence: stops the app's sessions, prints its reason
//   zephlin-vpn [...] activate          # the extension's activation: the service unit, or the service's socket
//
// Exit status: 0 done (status: a tunnel is up), 1 failed (status: none is
// up), 2 unusable options.
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>

#include "app/lifecycle/quit_stopper.h"
#include "app/lifecycle/system_extension_manager.h"
#include "app/tunnel/vestrel_vpn.h"
#include "platform/base/program_end.h"
#include "platform/locations/locations.h"
#include "platform/vpnservice/client.h"
#include "platform/vpnservice/foreign_vpn.h"

namespace {

const char* statusName(int s) {
  switch (s) {
    case 0: return "invalid";
    case 1: return "disconnected";
    case 2: return "connecting";
    case 3: return "connected";
    case 4: return "reasserting";
    case 5: return "disconnecting";
  }
  return "unknown";
}

constexpr const char* kUsage =
    "usage: zephlin-vpn [--socket PATH] [--defaults FILE] COMMAND\n"
    "  start --id ID (--config FILE | --transport TEXT) [--name NAME]\n"
    "  stop --id ID\n"
    "  status              # status number and name, tunnel id\n"
    "  last-error          # the extension's error of a failed start (code and JSON), or \"none\"\n"
    "  foreign-vpns        # other VPNs' interfaces with a default route\n"
    "  quit                # the app's quit sequence: stops its sessions, prints the reason\n"
    "  activate            # the extension's activation (the service unit, or the service's socket)\n";

int usage(const std::string& why) {
  std::fprintf(stderr, "zephlin-vpn: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// Asked for with --help or -h: on standard output.
int help() {
  std::printf("%s\n"
              "The VPN service's socket defaults to %s/vpnd.sock.\n"
              "\n"
              "Exit status: 0 done (status: a tunnel is up), 1 failed (status: none is up; the\n"
              "service cannot be reached or does not serve this user), 2 unusable options.\n",
              kUsage, locations::RuntimeDir().c_str());
  return 0;
}

int runCommand(int argc, char** argv) {
  std::string socket = locations::RuntimeDir() + "/vpnd.sock";
  std::string defaultsFile = locations::UserConfigFolder() + "/com.zephlin.macos.native.client.json";
  std::string command, id, name, transport, configFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--help" || a == "-h") return help();
    if (a == "--socket") ok = value(socket);
    else if (a == "--defaults") ok = value(defaultsFile);
    else if (a == "--id") ok = value(id);
    else if (a == "--name") ok = value(name);
    else if (a == "--transport") ok = value(transport);
    else if (a == "--config") ok = value(configFile);
    else if (command.empty() && a[0] != '-') command = a;
    else return usage("unknown argument " + a);
    if (!ok) return usage(a + " needs a value");
  }
  if (command.empty()) return usage("no command");
  if (!configFile.empty()) {
    std::ifstream in(configFile);
    if (!in) return usage("cannot read " + configFile);
    std::stringstream ss;
    ss << in.rdbuf();
    transport = ss.str();
  }

  auto store = vpnservice::ServiceProfiles::Make(socket);
  apptunnel::SystemClock clock;
  apptunnel::ControllerDeps deps;
  deps.store = store.get();
  deps.clock = &clock;
  deps.defaults = std::make_shared<netext::UserDefaults>(defaultsFile);
  deps.syncAtLaunch = false;
  deps.foreignVpns = vpnservice::ForeignVpnInterfaces;
  deps.log = [](slog::Level l, const std::string& text) {
    if (l >= slog::Level::Info) std::fprintf(stderr, "%s\n", text.c_str());
  };
  apptunnel::VestrelVpn vpn(deps);
  // Status deliveries end before the controller goes away.
  struct CloseStore {
    vpnservice::ServiceProfiles* store;
    ~CloseStore() { store->Close(); }
  } closeStore{store.get()};
  vpn.onVpnConsent([](const std::string& consent, const std::string&) { std::fprintf(stderr, "consent: %s\n", consent.c_str()); });
  if (command == "start" || command == "stop") {
    vpn.onVpnStatusChange([](int s, const std::string& tid) { std::fprintf(stderr, "status: %d %s (%s)\n", s, statusName(s), tid.c_str()); });
  }

  if (command == "start") {
    if (id.empty() || transport.empty()) return usage("start needs --id and --config or --transport");
    auto err = vpn.start(id, name.empty() ? std::nullopt : std::optional<std::string>(name), transport);
    if (err) {
      std::printf("%s %s\n", err->code().c_str(), err->vestrelErrorDetails().c_str());
      return 1;
    }
    std::printf("connected\n");
    return 0;
  }
  if (command == "stop") {
    if (id.empty()) return usage("stop needs --id");
    vpn.stop(id);
    // A tunnel that ended without being asked (a crash) may have left its
    // kill switch closed: the service's stop of an idle profile opens it.
    if (auto p = vpn.getTunnelManager(id); p && apptunnel::tunnelIdOf(*p) == id && !apptunnel::isUpStatus(p->connection()->status())) {
      p->connection()->stopVPNTunnel();
    }
    return 0;
  }
  if (command == "status") {
    auto p = vpn.getTunnelManager(std::nullopt);
    if (!p) {
      std::printf("0 no profile\n");
      return 1;
    }
    int s = p->connection()->status();
    std::printf("%d %s %s\n", s, statusName(s), apptunnel::tunnelIdOf(*p).value_or("").c_str());
    return apptunnel::isUpStatus(s) ? 0 : 1;
  }
  if (command == "foreign-vpns") {
    auto names = vpnservice::ForeignVpnInterfaces();
    for (auto& n : names) std::printf("%s\n", n.c_str());
    return names.empty() ? 1 : 0;
  }
  if (command == "last-error") {
    auto p = vpn.getTunnelManager(std::nullopt);
    if (!p) {
      std::fprintf(stderr, "zephlin-vpn: no VPN profile to read the error of (is the service at %s running, and "
                           "does it serve this user?)\n", socket.c_str());
      return 1;
    }
    auto err = vpn.fetchExtensionLastDisconnectError(*p->connection());
    if (!err) {
      std::printf("none\n");
      return 0;
    }
    std::printf("%s %s\n", err->code().c_str(), err->vestrelErrorDetails().c_str());
    return 0;
  }
  if (command == "quit") {
    applifecycle::QuitStopperDeps qd;
    qd.store = store.get();
    qd.stopActiveVpn = [&vpn] { vpn.stopActiveVpn(); };
    qd.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    applifecycle::QuitStopper stopper(qd);
    std::promise<std::string> reason;
    stopper.begin([&reason](const std::string& r) { reason.set_value(r); }, 1.5);
    std::printf("%s\n", reason.get_future().get().c_str());
    return 0;
  }
  if (command == "activate") {
    applifecycle::SystemExtensionManager::Options so;
    sysext::SystemdActivationOptions ao;
    ao.serviceSocket = socket;
    so.activation = sysext::SystemdActivation::Make(ao);
    so.bundleId = "com.zephlin.macos.native.client";
    // What the request did; its notes for debugging are not a user's.
    so.log = [](slog::Level l, const std::string& line) {
      if (l != slog::Level::Debug) std::fprintf(stderr, "%s\n", line.c_str());
    };
    // The answers come on the request's task; this program waits for them here.
    std::promise<std::pair<bool, std::string>> answer;
    applifecycle::SystemExtensionManager sem(so);
    sem.activateExtension([&answer](bool ok, const std::string& message) { answer.set_value({ok, message}); });
    auto [ok, message] = answer.get_future().get();
    std::printf("%d %s\n", static_cast<int>(sem.state), message.c_str());
    return ok ? 0 : 1;
  }
  return usage("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) { return base::EndOfMain(runCommand(argc, argv), "zephlin-vpn"); }
