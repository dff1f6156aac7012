// The network path as the extension sees it, and a monitor of its changes.
//
//   auto m = netext::NewPathMonitor();
//   m->Start([](const netext::NetworkPath& p) { ... });   // on the monitor's thread
//   m->Cancel();
//
// On Linux the monitor follows rtnetlink link, address and route events of
// the calling thread's network namespace; each batch of events re-reads the
// path (interfaces that are up and running with an address, in index
// order; satisfied when a default route leaves through one of them) and an
// update is delivered when it differs from the last one.  The first update
// comes at start.
//
// Thread-safety: Start and Cancel from any thread; the handler runs on the
// monitor's own thread and never after Cancel returns.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace netext {

struct PathInterface {
  std::string name;
  // "wifi", "cellular", "wired", "loopback" or "other".
  std::string type;
  friend bool operator==(const PathInterface&, const PathInterface&) = default;
};

struct NetworkPath {
  // 1 satisfied, 2 unsatisfied, 3 requiresConnection, 0 other.
  int status = 0;
  std::vector<PathInterface> interfaces;
  bool expensive = false;
  bool constrained = false;
  // The default route's interface and gateway, in words.
  std::string description;
  friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

// The path now.
NetworkPath CurrentNetworkPath();

class PathMonitor {
 public:
  virtual ~PathMonitor() = default;
  virtual void Start(std::function<void(const NetworkPath&)> handler) = 0;
  virtual void Cancel() = 0;
};

// The platform's monitor (rtnetlink on Linux); tests may replace the maker.
std::unique_ptr<PathMonitor> NewPathMonitor();
void SetPathMonitorMaker(std::function<std::unique_ptr<PathMonitor>()> maker);

}  // namespace netext
