// An engine instance: built from its JSON configuration, started, used
// through its dispatcher, closed.
//
//   auto inst = engine::Instance::New(configJSON);     // no I/O here
//   if (!inst) return inst.error();                    // names tag and key
//   (*inst)->Start();
//   auto conn = (*inst)->DialTCP(ctx, dest, "proxy");  // forced outbound
//
// Sections read: "outbounds" (required), "routing", "policy",
// "observatory", "burstObservatory", "dns".  No inbounds: connections
// enter through the dispatcher.  Every outbound is built when the instance
// is; the first failing one fails the build with its error.
//
// Close ends the flows, then every task the instance's parts started (their
// carriers and workers close), and returns once they have ended (each wait
// bounded; a task that does not end in time is named in the log).
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/engine/destination.h"
#include "platform/engine/dialer.h"
#include "platform/engine/dispatcher.h"
#include "platform/engine/outbound.h"
#include "platform/engine/task_set.h"

namespace engine {

class Router;
class Observatory;
class DNSClient;

struct ForkTLSState;

// What an instance is built with beside its configuration.
struct InstanceOptions {
  // When set, each outbound's fingerprinted TLS takes the ClientHello choice
  // this gives for its tag (none: no capture, the switch off) instead of
  // the process's: an instance that chooses per outbound inherits nothing
  // from another core of the process.
  std::function<std::shared_ptr<const ForkTLSState>(const std::string& tag)> fingerprintTLS;
  // The outbounds (by tag) that reach their servers through another
  // outbound, with the dials that do so.
  std::map<std::string, ChainDial> chains;
};

class Instance {
 public:
  static base::Result<std::shared_ptr<Instance>> New(std::string_view configJSON, const InstanceOptions& opts = {});
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  base::Error Start();
  base::Error Close();
  // Takes the instance out of service without ending what runs on it: the
  // observatory stops and every outbound closes (its Mux.Cool workers take
  // no new session and close once their sessions ended), while flows
  // already dispatched go on.  Close later ends the rest.  Not to be
  // called at the same time as Close.
  void Retire();
  // No flow runs any more and every Mux.Cool worker has closed.
  bool Idle() const;

  // The dispatcher's link for a connection to `dest`.
  base::Result<Link> Dispatch(const base::Context& ctx, const Destination& dest, const DispatchOptions& opts = {});
  // The same, as a connection.
  base::Result<base::StreamConnPtr> DialTCP(const base::Context& ctx, const Destination& dest,
                                            const DispatchOptions& opts = {});
  // The UDP dispatcher: a connected datagram flow to `dest`.
  base::Result<base::PacketConnPtr> DialUDP(const base::Context& ctx, const Destination& dest,
                                            const DispatchOptions& opts = {});

  Dispatcher& dispatcher() { return *dispatcher_; }
  OutboundManager& outbounds() { return *om_; }
  Router& router() { return *router_; }
  // nullptr when the configuration has no observatory.
  Observatory* observatory() { return observatory_.get(); }
  // The tasks the instance's parts started beside its flows.
  TaskSet& tasks() { return *tasks_; }
  // The handler of the error-log file its configuration names (empty:
  // none).
  const std::function<void(std::string_view)>& LogHandler() const { return log_; }

 private:
  Instance() = default;

  std::shared_ptr<OutboundManager> om_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<Observatory> observatory_;
  std::shared_ptr<DNSClient> dns_;
  std::unique_ptr<Dispatcher> dispatcher_;
  TaskSetPtr tasks_;
  std::function<void(std::string_view)> log_;
  bool started_ = false;
  bool closed_ = false;
  bool retired_ = false;
};

// Builds one outbound from its JSON (creating nothing that dials) and
// returns the build error, or the empty error when it builds.
base::Error CheckOutboundJSON(std::string_view outboundJSON);

}  // namespace engine
