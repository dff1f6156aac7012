/*
 * Starts helper servers inside network namespaces and assembles them into a two-namespace bed. The
 * Start functions each hand back a Process that the caller owns. ServerBed::Start goes in
 * dependency order: namespaces, the link, addresses and routes, then servers bound to the address
 * just added. It stops at the first failure and returns its text, leaving what was built for Reset
 * or the destructor.
 */
#include "tests/support/netbed.h"

#include <chrono>
#include <filesystem>
#include <fstream>

namespace testsupport {

std::unique_ptr<Process> StartWebServer(const std::string& netns, const std::string& ip, const std::string& folder) {
  return std::make_unique<Process>(
      std::vector<std::string>{"python3", "-m", "http.server", "8080", "--bind", ip, "--directory", folder}, netns);
}

std::unique_ptr<Process> StartDnsmasq(const std::string& netns, const std::string& ip, const std::string& domain,
                                      const std::string& answer, const std::string& pidFile) {
  return std::make_unique<Process>(
      std::vector<std::string>{FindBinary("dnsmasq"), "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                               "--listen-address=" + ip, "--port=53", "--user=root", "--pid-file=" + pidFile,
                               "--address=/" + domain + "/" + answer},
      netns);
}

std::unique_ptr<Process> StartSilentListener(const std::string& netns, const std::string& ip, uint16_t port,
                                             const TempDir& dir) {
  // The script keeps each accepted socket in a list, since Python would otherwise close it and the
  // client would see an end instead of silence. It flushes its line because redirected output is
  // buffered.
  dir.Write("silent.py",
            "import socket, sys\n"
            "s = socket.socket()\n"
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.bind((sys.argv[1], int(sys.argv[2])))\n"
            "s.listen(64)\n"
            "print('listening', flush=True)\n"
            "held = []\n"
            "while True:\n"
            "    held.append(s.accept()[0])\n");
  auto p = std::make_unique<Process>(std::vector<std::string>{"python3", dir.File("silent.py"), ip, std::to_string(port)},
                                     netns);
  if (!Eventually([&] { return p->Log().find("listening") != std::string::npos; }, std::chrono::seconds(30))) return nullptr;
  return p;
}

std::string ServerBed::server() const { return "44." + std::to_string(plan_.net) + "." + std::to_string(plan_.index) + ".1"; }

std::string ServerBed::Start(const ServerBedPlan& plan) {
  // Stored first because server() builds its address from plan_.
  plan_ = plan;
  const std::string n = std::to_string(plan.index);
  const std::string link = "10." + std::to_string(plan.net) + "." + n;
  app = std::make_unique<Netns>(plan.tag + "app");
  srv = std::make_unique<Netns>(plan.tag + "srv");
  if (!app->ok() || !srv->ok()) return "cannot create network namespaces";
  if (!LinkNamespaces(app->name(), plan.tag + "a" + n, link + ".2/24", srv->name(), plan.tag + "s" + n,
                      link + ".1/24")) {
    return "cannot link the namespaces";
  }
  // Every command names its namespace itself (ip -n), never a shell list.
  for (const std::string& cmd : {"ip -n " + srv->name() + " link set lo up", "ip -n " + app->name() + " link set lo up",
                                 "ip -n " + srv->name() + " addr add " + server() + "/32 dev lo",
                                 "ip -n " + app->name() + " route add " + server() + "/32 via " + link + ".1"}) {
    if (CmdResult r = Run(cmd); !r.ok()) return cmd + ": " + r.output;
  }

  std::error_code ec;
  std::filesystem::create_directories(plan.www, ec);
  std::ofstream(plan.www + "/page.txt") << plan.page;
  // The web server must go in first and dnsmasq second: the failure messages below read their logs
  // as procs[0] and procs[1].
  procs.push_back(StartWebServer(srv->name(), server(), plan.www));
  procs.push_back(StartDnsmasq(srv->name(), server(), "example.test", server(), plan.dnsmasqPid));
  ss = std::make_unique<SsServer>("chacha20-ietf-poly1305", plan.ssPassword, server(), srv->name());
  if (!ss->ok()) return "ss-server did not start: " + ss->Log();
  // Waiting from the app namespace covers the link and the route as well as the server.
  if (!WaitTCP(server() + ":8080", std::chrono::seconds(60), app->name())) {
    return "the web server did not start: " + procs[0]->Log();
  }
  if (plan.waitDns && !WaitTCP(server() + ":53", std::chrono::seconds(60), srv->name())) {
    return "dnsmasq did not start: " + procs[1]->Log();
  }
  return "";
}

void ServerBed::Reset() {
  // Emptying the list also makes those two positions right for another Start.
  procs.clear();
  ss.reset();
  app.reset();
  srv.reset();
}

}  // namespace testsupport
