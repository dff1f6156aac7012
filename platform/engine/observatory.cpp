/*
 * Measures outbounds by sending HTTP requests through them and keeps the latest outcome per tag.
 * Build turns the configuration into selectors, URL and timings, which stay fixed afterwards.
 * Start runs a background loop of rounds; each round picks the matching tags, probes them in
 * parallel and waits for them all. Probes write their outcome to a map under the mutex, from which
 * readers get copies. Stop ends the loop and joins it, and the destructor does the same.
 */
#include "platform/engine/observatory.h"

#include <nlohmann/json.hpp>

#include "platform/engine/outbound.h"
#include "platform/http/transport.h"
#include "platform/http/url.h"

namespace engine {

using nlohmann::json;

namespace {
std::mutex gProbeURLMu;
std::string gProbeURL = "https://www.google.com/generate_204";  // guarded by gProbeURLMu

// A bare number means seconds. Anything that cannot be parsed gives `fallback`, so a bad value
// keeps the setting already in force.
base::Duration parseDuration(const json& v, base::Duration fallback) {
  if (v.is_number()) return base::seconds(v.get<int64_t>());
  if (!v.is_string()) return fallback;
  std::string s = v.get<std::string>();
  try {
    // "ms" has to be tested first, since "500ms" also ends in "s". stoll stops at the first
    // non-digit, so the suffix need not be cut off; text without a leading number throws and ends
    // at the fallback.
    if (s.ends_with("ms")) return base::milliseconds(std::stoll(s));
    if (s.ends_with("m")) return base::minutes(std::stoll(s));
    if (s.ends_with("s")) return base::seconds(std::stoll(s));
  } catch (...) {
  }
  return fallback;
}
}  // namespace

std::string DefaultProbeURL() {
  std::lock_guard lk(gProbeURLMu);
  return gProbeURL;
}
void SetDefaultProbeURL(std::string url) {
  std::lock_guard lk(gProbeURLMu);
  gProbeURL = std::move(url);
}

base::Result<std::shared_ptr<Observatory>> Observatory::Build(const json* observatory, const json* burst,
                                                              std::shared_ptr<OutboundManager> om,
                                                              TaggedDialFunc dial) {
  const json* o = observatory && observatory->is_object() ? observatory : nullptr;
  const json* b = burst && burst->is_object() ? burst : nullptr;
  if (!o && !b) return std::shared_ptr<Observatory>();
  std::shared_ptr<Observatory> obs(new Observatory());
  obs->om_ = std::move(om);
  obs->dial_ = std::move(dial);
  // Copied here, so a later SetDefaultProbeURL does not change an observatory already built.
  obs->url_ = DefaultProbeURL();
  // Selectors of both sections add up, unlike the URL and interval below, where one value replaces
  // the other.
  for (const json* sec : {o, b}) {
    if (!sec) continue;
    if (auto it = sec->find("subjectSelector"); it != sec->end() && it->is_array()) {
      for (const auto& s : *it) {
        if (s.is_string()) obs->selectors_.push_back(s.get<std::string>());
      }
    }
  }
  if (o) {
    if (auto it = o->find("probeURL"); it != o->end() && it->is_string() && !it->get<std::string>().empty()) {
      obs->url_ = it->get<std::string>();
    }
    if (auto it = o->find("probeInterval"); it != o->end()) obs->interval_ = parseDuration(*it, obs->interval_);
  }
  // Applied second, so it wins where both sections set a value: a probeInterval of "10s" with a
  // pingConfig interval of "1m" gives one minute.
  if (b) {
    if (auto pc = b->find("pingConfig"); pc != b->end() && pc->is_object()) {
      if (auto it = pc->find("destination"); it != pc->end() && it->is_string() && !it->get<std::string>().empty()) {
        obs->url_ = it->get<std::string>();
      }
      if (auto it = pc->find("interval"); it != pc->end()) obs->interval_ = parseDuration(*it, obs->interval_);
      if (auto it = pc->find("timeout"); it != pc->end()) obs->timeout_ = parseDuration(*it, obs->timeout_);
    }
  }
  auto u = http::ParseURL(obs->url_);
  if (!u || (u->scheme != "http" && u->scheme != "https")) {
    return base::NewError("observatory: the probe URL must be an http or https URL");
  }
  // Keeps the loop from spinning: zero, negative or tiny intervals such as "20ms" become 100 ms.
  if (obs->interval_ < base::milliseconds(100)) obs->interval_ = base::milliseconds(100);
  return obs;
}

Observatory::~Observatory() { Stop(); }

void Observatory::SetRootsPEM(std::string pem) {
  // Probes copy the roots when they begin, so a change reaches later probes, not those already
  // running.
  std::lock_guard lk(mu_);
  rootsPEM_ = std::move(pem);
}

std::vector<std::string> Observatory::subjects() const {
  std::vector<std::string> out;
  for (const auto& t : om_->Tags()) {
    for (const auto& p : selectors_) {
      if (t.starts_with(p)) {
        out.push_back(t);
        // One match is enough; without the break, a tag "proxy-a" with selectors "proxy" and
        // "proxy-" would be probed twice a round.
        break;
      }
    }
  }
  return out;
}

void Observatory::probeOne(const std::string& tag) {
  std::string roots;
  {
    // Held only for the copy. The request can last up to the timeout, and readers of the results
    // must not wait for it.
    std::lock_guard lk(mu_);
    roots = rootsPEM_;
  }
  http::TransportOptions to;
  TaggedDialFunc dial = dial_;
  to.dial = [dial, tag](const base::Context& ctx, std::string_view hostport) -> base::Result<base::StreamConnPtr> {
    auto d = ParseDestination(Network::kTCP, hostport);
    if (!d) return d.error();
    return dial(ctx, *d, tag);
  };
  to.tlsRootsPEM = roots;
  // A transport of its own for each probe, so no connection from an earlier round is reused and
  // the measured time includes the dial through this outbound.
  http::Transport t(to);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout_);
  base::TimePoint start = base::Now();
  // This error stands if the request cannot be built, so that case is recorded as a failed probe
  // too.
  base::Result<http::ResponsePtr> resp = base::NewError("invalid probe URL");
  if (auto req = http::NewRequest(ctx, "GET", url_)) resp = t.RoundTrip(*req);
  base::Duration took = base::Now() - start;
  cancel();
  std::lock_guard lk(mu_);
  OutboundStatus& st = status_[tag];
  st.tag = tag;
  if (resp) {
    st.alive = true;
    st.delay = took;
    st.failures = 0;
    st.lastError.clear();
  } else {
    // The delay is left as it was, so a dead outbound can still show an old one; check `alive`
    // first.
    st.alive = false;
    st.failures++;
    st.lastError = resp.error().Text();
  }
}

void Observatory::Probe() {
  std::vector<base::Task> tasks;
  for (const auto& tag : subjects()) {
    // One task per tag, so a round takes about as long as its slowest probe, not the sum. The
    // tasks use `this`, which is why all are joined before returning.
    tasks.push_back(base::spawn("eng-probe", [this, tag] { probeOne(tag); }));
  }
  for (auto& t : tasks) {
    if (t.Joinable()) t.Join();
  }
}

void Observatory::Start() {
  // A second Start while the loop task is still held does nothing.
  if (loop_.Joinable()) return;
  loop_ = base::spawn("eng-observe", [this] {
    for (;;) {
      Probe();
      // The interval runs from the end of a round: with 60 s and a round of 5 s, rounds begin 65 s
      // apart. A fired stop signal cuts the wait short.
      if (stop_->WaitFor(interval_)) return;
    }
  });
}

void Observatory::Stop() {
  // Fired before the join, or the loop would not end. A round in progress is finished first, so
  // this can block for as long as its probes take.
  stop_->Fire();
  if (loop_.Joinable()) loop_.Join();
}

std::vector<OutboundStatus> Observatory::Results() const {
  std::lock_guard lk(mu_);
  std::vector<OutboundStatus> out;
  // Ordered by tag, as the map is; a tag appears once its first probe has finished.
  for (const auto& [_, st] : status_) out.push_back(st);
  return out;
}

std::optional<OutboundStatus> Observatory::Status(const std::string& tag) const {
  std::lock_guard lk(mu_);
  auto it = status_.find(tag);
  if (it == status_.end()) return std::nullopt;
  return it->second;
}

}  // namespace engine
