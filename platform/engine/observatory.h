// The observatory: probes outbounds through the engine and keeps, per
// outbound, whether it is alive, its last delay and its failure count.
//
// Each round sends an HTTP GET of the probe URL through every subject
// outbound (tags starting with one of "subjectSelector"'s prefixes) and
// takes the time to the response's headers as the delay.  Rounds run every
// probe interval once started; Probe() runs one at once.  Reads both
// "observatory" {subjectSelector, probeURL, probeInterval} and
// "burstObservatory" {subjectSelector, pingConfig: {destination, interval,
// timeout}}.
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/sync.h"
#include "platform/base/task.h"
#include "platform/engine/destination.h"

namespace engine {

class OutboundManager;

struct OutboundStatus {
  std::string tag;
  bool alive = false;
  base::Duration delay{};  // of the last successful probe
  int failures = 0;        // probes failed in a row
  std::string lastError;
};

// Dials `dest` through the outbound `tag` (the engine's dispatcher).
using TaggedDialFunc =
    std::function<base::Result<base::StreamConnPtr>(const base::Context&, const Destination&, const std::string&)>;

// The probe URL used when the configuration names none (a setting).
std::string DefaultProbeURL();
void SetDefaultProbeURL(std::string url);

class Observatory {
 public:
  // nullptr result (no error) when neither section is present.
  static base::Result<std::shared_ptr<Observatory>> Build(const nlohmann::json* observatory,
                                                          const nlohmann::json* burst,
                                                          std::shared_ptr<OutboundManager> om, TaggedDialFunc dial);
  ~Observatory();

  void Start();
  void Stop();
  // One probe round now (blocks until done).
  void Probe();
  std::vector<OutboundStatus> Results() const;
  std::optional<OutboundStatus> Status(const std::string& tag) const;
  // Test/runtime knobs.
  void SetRootsPEM(std::string pem);
  const std::string& ProbeURL() const { return url_; }

 private:
  Observatory() = default;
  std::vector<std::string> subjects() const;
  void probeOne(const std::string& tag);

  std::vector<std::string> selectors_;
  std::string url_;
  base::Duration interval_ = base::seconds(60);
  base::Duration timeout_ = base::seconds(5);
  std::shared_ptr<OutboundManager> om_;
  TaggedDialFunc dial_;

  mutable std::mutex mu_;
  std::map<std::string, OutboundStatus> status_;  // guarded by mu_
  std::string rootsPEM_;                          // guarded by mu_
  base::SignalPtr stop_ = base::Signal::Make();
  base::Task loop_;
};

}  // namespace engine
