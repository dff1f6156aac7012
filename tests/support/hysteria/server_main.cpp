// The Hysteria 2 test server as a program, for tests and benchmarks that
// run it inside a network namespace:
//
//   zhysteria_test_server --listen 10.77.1.1 --ports 20000-20010 \
//       --password secret --cert leaf.pem --key leaf.key [--salamander pw] [--no-udp]
//
// It prints "listening <port>" for each port once it serves, and runs
// until killed.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "platform/engine/hysteria/packet.h"
#include "tests/support/hysteria/hysteria_test_server.h"

namespace {

std::string readFileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  hytest::ServerOptions o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--listen") {
      o.listenIP = next();
    } else if (a == "--ports") {
      auto p = engine::hysteria::ParsePortList(next());
      if (!p) {
        std::cerr << "bad --ports: " << p.error().Text() << "\n";
        return 2;
      }
      o.ports = *p;
    } else if (a == "--password") {
      o.password = next();
    } else if (a == "--salamander") {
      o.salamander = next();
    } else if (a == "--cert") {
      o.certPEM = readFileText(next());
    } else if (a == "--key") {
      o.keyPEM = readFileText(next());
    } else if (a == "--no-udp") {
      o.udp = false;
    } else if (a == "--cc-rx") {
      o.ccRx = next();
    } else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  hytest::Server s(o);
  if (!s.ok()) {
    std::cerr << "cannot listen: " << s.error() << "\n";
    return 1;
  }
  for (uint16_t p : s.Ports()) std::cout << "listening " << p << "\n";
  std::cout.flush();
  // Each port's first datagram is told once ("packets on <port>"), so a
  // test sees the client hop.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::set<uint16_t> told;
  timespec tick{0, 200 * 1000 * 1000};
  for (;;) {
    if (sigtimedwait(&set, nullptr, &tick) > 0) return 0;
    for (auto& [port, n] : s.PacketsByPort()) {
      if (n > 0 && told.insert(port).second) std::cout << "packets on " << port << std::endl;
    }
  }
}
