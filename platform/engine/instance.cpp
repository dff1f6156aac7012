/*
 * Assembles a running engine from one JSON configuration and manages its life. New builds the
 * parts in order of need: DNS feeds the system dialer, the dialer feeds the outbounds, and the
 * outbound manager feeds the router, dispatcher and observatory. Flows enter through Dispatch, or
 * through DialTCP and DialUDP, which wrap the dispatched link as a connection. Start sets the
 * observatory going, Retire stops it and closes the outbound handlers, and Close also ends the
 * flows and tasks.
 */
#include "platform/engine/instance.h"

#include "platform/engine/tls_fork.h"
#include "platform/engine/log.h"

#include <nlohmann/json.hpp>
#include <set>

#include "platform/engine/dns.h"
#include "platform/engine/handler.h"
#include "platform/engine/json_read.h"
#include "platform/engine/link_conn.h"
#include "platform/engine/observatory.h"
#include "platform/engine/outbound_build.h"
#include "platform/engine/router.h"

namespace engine {

using nlohmann::json;

namespace {

// A missing or null key keeps the fallback and leaves err alone. Fractions are allowed: 1.5 means
// one and a half seconds, cut to the resolution of Duration.
base::Duration secondsOf(const json& level, const char* key, base::Duration fallback, base::Error* err) {
  auto it = level.find(key);
  if (it == level.end() || it->is_null()) return fallback;
  if (!it->is_number() || it->get<double>() < 0) {
    *err = base::Errorf("policy.levels.0.{}: must be a number of seconds", key);
    return fallback;
  }
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(it->get<double>()));
}

// Only level "0" is read; without it the defaults of Policy stand.
base::Result<Policy> readPolicy(const json& root) {
  Policy p;
  const json* pol = jsonread::Member(root, "policy");
  const json* levels = pol ? jsonread::Member(*pol, "levels") : nullptr;
  const json* l0 = levels ? jsonread::Member(*levels, "0") : nullptr;
  if (!l0) return p;
  if (!l0->is_object()) return base::NewError("policy.levels.0: must be an object");
  // Shared by the four reads below. Each failure overwrites it, so with several bad keys the last
  // one read is reported.
  base::Error err;
  p.handshake = secondsOf(*l0, "handshake", p.handshake, &err);
  p.connIdle = secondsOf(*l0, "connIdle", p.connIdle, &err);
  p.uplinkOnly = secondsOf(*l0, "uplinkOnly", p.uplinkOnly, &err);
  p.downlinkOnly = secondsOf(*l0, "downlinkOnly", p.downlinkOnly, &err);
  if (auto it = l0->find("bufferSize"); it != l0->end() && it->is_number()) {
    // In KiB; negative = no limit.
    int64_t kib = it->get<int64_t>();
    // 512 gives 524288 bytes. The cap of 2^20 KiB is applied before multiplying, so the result is
    // at most 2^30 and fits in int32_t.
    p.bufferSize = kib < 0 ? -1 : static_cast<int32_t>(std::min<int64_t>(kib, 1 << 20) * 1024);
  }
  if (err) return err;
  return p;
}

}  // namespace

// Any failure returns early and drops the half-built instance, whose destructor runs Close. That
// is why Close and the methods like it test their members for null.
base::Result<std::shared_ptr<Instance>> Instance::New(std::string_view configJSON, const InstanceOptions& opts) {
  // The last two arguments turn exceptions off and allow comments, so bad input shows up as a
  // discarded value.
  json root = json::parse(configJSON, nullptr, false, true);
  if (root.is_discarded() || !root.is_object()) return base::NewError("engine config: not a JSON object");
  std::shared_ptr<Instance> inst(new Instance());
  inst->om_ = std::make_shared<OutboundManager>();
  inst->tasks_ = std::make_shared<TaskSet>();

  auto dns = DNSClient::Build(jsonread::Member(root, "dns"));
  if (!dns) return dns.error();
  inst->dns_ = *dns;
  auto sys = std::make_shared<SystemDialer>();
  if (inst->dns_) {
    // Captures its own copy of the DNS handle and not the instance, so the dialer holds no
    // reference back to it.
    sys->resolve = [d = inst->dns_](const base::Context& ctx, std::string_view host) { return d->Lookup(ctx, host); };
  }
  const json* outs = jsonread::Member(root, "outbounds");
  if (!outs || !outs->is_array() || outs->empty()) return base::NewError("engine config: no outbounds");
  std::set<std::string> tags;
  for (size_t i = 0; i < outs->size(); ++i) {
    std::shared_ptr<const ForkTLSState> ownTLS;
    if (opts.fingerprintTLS) {
      const json* t = jsonread::Member((*outs)[i], "tag");
      ownTLS = opts.fingerprintTLS(t && t->is_string() ? t->get<std::string>() : "");
      // With the hook set, an outbound always gets a state, if only an empty one; a null state
      // therefore means that no hook was given.
      if (!ownTLS) ownTLS = std::make_shared<const ForkTLSState>();
    }
    std::shared_ptr<const SystemDialer> dialer = sys;
    if (const json* tag = jsonread::Member((*outs)[i], "tag"); tag && tag->is_string()) {
      if (auto c = opts.chains.find(tag->get<std::string>()); c != opts.chains.end()) {
        // Only a chained outbound gets its own dialer. Copying sys after its resolver was set
        // keeps that resolver, and leaves the dialer shared by the other outbounds without a
        // chain.
        auto own = std::make_shared<SystemDialer>(*sys);
        own->chain = c->second;
        dialer = std::move(own);
      }
    }
    auto h = BuildOutbound((*outs)[i], dialer, inst->tasks_, std::move(ownTLS));
    if (!h) return h.error();
    // Checked on the tag the built handler reports, before the handler joins the manager.
    if (!tags.insert((*h)->Tag()).second) {
      return base::Errorf("outbound \"{}\": tag: used by more than one outbound", (*h)->Tag());
    }
    // Mux.Cool workers carry their instance, except over XHTTP, whose
    // carriers are its own pooled connections.
    const auto& st = (*h)->Stream();
    if (!st || (st->Network() != "xhttp" && st->Network() != "splithttp")) (*h)->SetMuxOwner(inst.get());
    inst->om_->AddHandler(*h);
  }

  auto router = Router::Build(jsonread::Member(root, "routing"), inst->om_);
  if (!router) return router.error();
  inst->router_ = *router;

  auto policy = readPolicy(root);
  if (!policy) return policy.error();
  inst->dispatcher_ = std::make_unique<Dispatcher>(inst->om_, inst->router_, *policy, inst->tasks_);

  // The instance owns the observatory, which keeps this callback; a strong pointer in it would
  // form a cycle and the instance would never be destroyed.
  std::weak_ptr<Instance> weak = inst;
  auto obs = Observatory::Build(
      jsonread::Member(root, "observatory"), jsonread::Member(root, "burstObservatory"), inst->om_,
      [weak](const base::Context& ctx, const Destination& d,
             const std::string& tag) -> base::Result<base::StreamConnPtr> {
        auto self = weak.lock();
        if (!self) return base::NewError("engine instance closed");
        // The forced tag sends the probe through the outbound being measured.
        return self->DialTCP(ctx, d, ForcedTag(tag));
      });
  if (!obs) return obs.error();
  inst->observatory_ = *obs;
  // The router is built before the observatory exists, so the link between them is made
  // afterwards.
  inst->router_->SetObservatory(inst->observatory_);
  // The error-log file the configuration names gets its handler, which
  // becomes the process-wide one.
  if (const json* log = jsonread::Member(root, "log"); log && log->is_object()) {
    const json* path = jsonread::Member(*log, "error");
    if (path && path->is_string() && !path->get<std::string>().empty() && path->get<std::string>() != "none") {
      // This step comes last because it changes process-wide state: a configuration that fails
      // earlier leaves the current log handler in place. Without a creator the path is skipped.
      if (auto create = CurrentFileLogCreator()) {
        auto h = create(path->get<std::string>());
        if (!h) return h.error();
        inst->log_ = *h;
        SetLogHandler(inst->log_);
      }
    }
  }
  return inst;
}

Instance::~Instance() { Close(); }

// A repeated call succeeds without starting the observatory again; after Close it fails.
base::Error Instance::Start() {
  if (closed_) return base::NewError("engine instance closed");
  if (started_) return {};
  started_ = true;
  if (observatory_) observatory_->Start();
  return {};
}

// Leaves the dispatcher and the task set open, unlike Close. Idle then tells when the remaining
// work has ended.
void Instance::Retire() {
  if (closed_ || retired_) return;
  retired_ = true;
  if (observatory_) observatory_->Stop();
  if (om_) om_->CloseAll();
}

// Counts the dispatcher's flows and the tasks named "eng-mux-mon"; other tasks do not keep the
// instance busy.
bool Instance::Idle() const {
  return (!dispatcher_ || dispatcher_->Running() == 0) && (!tasks_ || tasks_->Running("eng-mux-mon") == 0);
}

base::Error Instance::Close() {
  if (closed_) return {};
  // Set before the work starts, so the destructor's call after an explicit Close returns at once.
  closed_ = true;
  // Retire has already done these two steps, so they are not repeated.
  if (!retired_) {
    if (observatory_) observatory_->Stop();
    if (om_) om_->CloseAll();
  }
  // Ends the flows still running and waits for their tasks.
  if (dispatcher_) dispatcher_->Close();
  // Then the tasks beside the flows: carriers and workers close (the
  // closers their parts registered) and their tasks end.
  if (tasks_) tasks_->Close();
  return {};
}

base::Result<Link> Instance::Dispatch(const base::Context& ctx, const Destination& dest,
                                      const DispatchOptions& opts) {
  return dispatcher_->Dispatch(ctx, dest, opts);
}

// The destination's network is forced to TCP on a copy. The local address is a fixed label, as the
// link has no socket of its own here; the remote one is the requested destination, not the
// outbound's server.
base::Result<base::StreamConnPtr> Instance::DialTCP(const base::Context& ctx, const Destination& dest,
                                                    const DispatchOptions& opts) {
  Destination d = dest;
  d.network = Network::kTCP;
  auto link = dispatcher_->Dispatch(ctx, d, opts);
  if (!link) return link.error();
  return base::StreamConnPtr(std::make_shared<LinkStreamConn>(*link, base::NetAddr{"tcp", "engine"},
                                                              base::NetAddr{"tcp", d.HostPort()}));
}

base::Result<base::PacketConnPtr> Instance::DialUDP(const base::Context& ctx, const Destination& dest,
                                                    const DispatchOptions& opts) {
  Destination d = dest;
  d.network = Network::kUDP;
  auto link = dispatcher_->Dispatch(ctx, d, opts);
  if (!link) return link.error();
  return base::PacketConnPtr(std::make_shared<LinkPacketConn>(*link, d));
}

// Builds the outbound and throws it away, keeping just the error. The bare dialer has no resolver
// or chain, and no task set is passed.
base::Error CheckOutboundJSON(std::string_view outboundJSON) {
  json j = json::parse(outboundJSON, nullptr, false, true);
  if (j.is_discarded()) return base::NewError("outbound: not JSON");
  auto h = BuildOutbound(j, std::make_shared<SystemDialer>());
  return h ? base::Error() : h.error();
}

}  // namespace engine
