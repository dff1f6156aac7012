// A platform instance over our engine: its outbounds, the manager that
// finds them by tag, and their dials.
//
//   auto inst = singbox::Instance::New(options, ctx);   // no I/O here
//   if (!inst) return inst.error();
//   if (auto e = (*inst)->Start()) ...
//   auto out = (*inst)->Outbounds().Get("proxy");
//   auto conn = out->DialContext(ctx, "example.com:443");
//   (*inst)->Close();
//
// Every outbound that speaks a protocol (vless, shadowsocks, socks,
// hysteria2, direct) is an outbound of one engine instance, dialled with
// its tag forced; "block" refuses; "selector" and "urltest" are groups
// that pass a dial to their current member.
//
// Thread-safety: everything may be called from any thread; Close is
// idempotent and ends every dial's outbound.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/singbox/history.h"
#include "platform/singbox/log_file.h"
#include "platform/singbox/options.h"

namespace engine {
class Instance;
}

namespace singbox {

class OutboundManager;

class Outbound {
 public:
  virtual ~Outbound() = default;
  virtual const std::string& Type() const = 0;
  virtual const std::string& Tag() const = 0;
  // "host:port" of a TCP destination.
  virtual base::Result<base::StreamConnPtr> DialContext(const base::Context& ctx, const std::string& hostport) = 0;
  // A datagram flow to "host:port".
  virtual base::Result<base::PacketConnPtr> ListenPacket(const base::Context& ctx, const std::string& hostport) = 0;
  // What it carries: "tcp", "udp" or both (an outbound's "network" keeps one).
  virtual std::vector<std::string> Networks() const { return {"tcp", "udp"}; }
};
// The outbound carries `network` ("tcp" or "udp").
bool Carries(const Outbound& o, std::string_view network);
using OutboundPtr = std::shared_ptr<Outbound>;

// A group: the tags of its members and its current selection.
class Group : public Outbound {
 public:
  virtual std::vector<std::string> All() const = 0;
  // The selected member's tag ("" while a URL-test group has none).
  virtual std::string Now() const = 0;
};

class Selector : public Group {
 public:
  // Selects a member; false when the tag is not one.
  virtual bool Select(const std::string& tag) = 0;
};

// A URL-test group tests its members at its start, then every interval
// while it is in use: touched within its idle window ("idle_timeout", 30
// minutes by default).  Once a test falls due while it is not in use, the
// group rests and tests nothing until it is touched again.
class URLTestGroup : public Group {
 public:
  // Marks the group in use (a dial through it).  A resting group tests at
  // once; a group in use waits for its next test.
  virtual void Touch() = 0;
  // Marks the group in use and tests its members again at once (its route
  // looks bad: the results may be stale).
  virtual void Nudge() = 0;
  // Tests every member now and re-selects.
  virtual void CheckNow(const base::Context& ctx) = 0;
};

// Offered by connections that send their protocol's handshake only with
// their first write (ask with HandshakeOnFirstWrite): until the client
// writes, a server that speaks first hears nothing.  The engine's outbounds
// send theirs within moments when the client stays silent, so the
// connections they carry do not offer it.
class HandshakeOnWrite {
 public:
  virtual ~HandshakeOnWrite() = default;
  // The handshake still waits for the first write.
  virtual bool HandshakePending() const = 0;
};
bool HandshakeOnFirstWrite(const base::StreamConn& c);

// A dial's context may carry under connContextKey a ConnContextFn, which
// adds the caller's values to the context of the connection the dial makes:
// that connection outlives the dial's context, so it is not derived from
// it.  A multiplexer's shared connections are dialled without it.
extern const base::ContextKey connContextKey;
using ConnContextFn = std::function<base::Context(const base::Context&)>;

// Tests one member: the delay of a request through it, in milliseconds,
// or the failure.  The instance's own test requests the group's URL.
using MemberTester = std::function<base::Result<uint16_t>(const base::Context& ctx, Outbound& member,
                                                           const std::string& url)>;

class OutboundManager {
 public:
  OutboundPtr Get(const std::string& tag) const;
  std::vector<OutboundPtr> List() const;
  // route.final's outbound when given, else the first outbound.
  OutboundPtr Default() const;

 private:
  friend class Instance;
  mutable std::mutex mu_;
  std::vector<OutboundPtr> order_;
  std::map<std::string, OutboundPtr> byTag_;
  OutboundPtr default_;
};

// The tag of the single outbound behind `o`: a group is followed through
// its selection (a selection `mgr` does not know is the answer as it is, an
// empty one gives ""); without a manager a group's selection, else its tag.
std::string RealTag(const OutboundManager* mgr, const Outbound& o);

// What an instance is built with beside its options.
struct Context {
  std::shared_ptr<const class Registries> registries;
  std::shared_ptr<HistoryStore> history;  // URL-test results; made when null
  MemberTester tester;                    // the URL test; HTTP through the member when null
  // Where the instance's log file may be; without it a log output is never
  // opened (the log stays off).
  std::shared_ptr<const ConfinedFileManager> files;
};

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  static base::Result<std::shared_ptr<Instance>> New(const Options& options, Context ctx);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  base::Error Start();
  base::Error Close();
  bool Closed() const { return closed_.load(); }

  OutboundManager& Outbounds() { return *mgr_; }
  const std::shared_ptr<HistoryStore>& History() const { return ctx_.history; }
  // The engine's configuration the instance runs (for checks and tests).
  const std::string& EngineConfig() const { return engineConfig_; }
  // Writes a line to the instance's log when it is on and `level` passes.
  void Log(std::string_view level, std::string_view text);

 private:
  Instance() = default;
  Context ctx_;
  std::shared_ptr<engine::Instance> engine_;
  std::shared_ptr<OutboundManager> mgr_;
  std::vector<std::shared_ptr<URLTestGroup>> urltests_;
  std::string engineConfig_;
  std::optional<LogOptions> log_;
  std::shared_ptr<LogFile> logFile_;  // set by Start, read after
  std::vector<std::string> startNotes_;  // warnings of the build, logged at start
  std::mutex mu_;
  bool started_ = false;
  std::atomic<bool> closed_{false};
  base::CancelFunc stopGroups_;
  base::Context groupsCtx_;
};

// The engine outbound of one platform outbound (exposed for tests):
// engine JSON, or an error naming the outbound's path.
base::Result<nlohmann::json> EngineOutbound(const OutboundOptions& o, const std::string& path);

}  // namespace singbox
