// Test beds of network namespaces that several integration tests share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace testsupport {

// python's http.server on `ip`:8080 inside `netns`, serving `folder`.
std::unique_ptr<Process> StartWebServer(const std::string& netns, const std::string& ip, const std::string& folder);

// dnsmasq on `ip`:53 inside `netns` (no upstream, no hosts file), answering
// every name under `domain` with `answer`.
std::unique_ptr<Process> StartDnsmasq(const std::string& netns, const std::string& ip, const std::string& domain,
                                      const std::string& answer, const std::string& pidFile);

// A TCP listener on `ip`:`port` inside `netns` that accepts every
// connection and never answers (a silent server); its script is written
// into `dir`.  Null when it did not start listening within 30 s.
std::unique_ptr<Process> StartSilentListener(const std::string& netns, const std::string& ip, uint16_t port,
                                             const TempDir& dir);

// What a ServerBed is built from (N below is `index`).
struct ServerBedPlan {
  std::string tag;  // namespaces <tag>app and <tag>srv, links <tag>aN and <tag>sN
  int net = 0;      // the second octet of the bed's addresses
  int index = 0;    // a NetLease index, so beds built at once differ
  std::string www;  // the folder the web server serves; page.txt is written into it
  std::string page;  // page.txt's text
  std::string dnsmasqPid;
  std::string ssPassword;  // ss-server's, with chacha20-ietf-poly1305
  bool waitDns = false;    // also wait until dnsmasq listens
};

// A client machine and a server out on the net, for a tunnel end to end:
//
//   app namespace                              server namespace
//   <tag>aN 10.<net>.N.2/24  ----veth---->     <tag>sN 10.<net>.N.1/24
//   route to the server via the link           44.<net>.N.1/32 on lo: web server :8080
//                                              (page.txt), dnsmasq :53 (example.test
//                                              -> the server), ss-server
//
// The server's address is not on the link, so only the app namespace's
// route to it (or a tunnel) reaches it.
class ServerBed {
 public:
  ~ServerBed() { Reset(); }
  // Builds it all; empty when done, else what failed.
  std::string Start(const ServerBedPlan& plan);
  // Stops the servers, then removes the namespaces.
  void Reset();
  std::string server() const;

  std::unique_ptr<Netns> app, srv;
  std::unique_ptr<SsServer> ss;
  std::vector<std::unique_ptr<Process>> procs;

 private:
  ServerBedPlan plan_;
};

}  // namespace testsupport
