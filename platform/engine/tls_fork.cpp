/*
 * Keeps a process-wide ClientHello capture and a post-quantum switch, and builds TLS clients from
 * them. Setters replace the state under an exclusive lock; ForkUClient works on a snapshot of it,
 * or on state the caller passes in. It picks the source of the hello, creates the client and
 * strips post-quantum last. FingerprintFromSetting turns a configured name into the kind of id
 * ForkUClient takes.
 */
#include "platform/engine/tls_fork.h"

#include <array>
#include <shared_mutex>

#include "platform/base/text.h"
#include "platform/engine/random.h"
#include "platform/tls/randomized.h"

namespace engine {
namespace {

struct ForkState {
  std::shared_mutex mu;
  std::shared_ptr<const tls::CustomClientHello> capture;  // guarded by mu
  bool disablePQ = false;                                 // guarded by mu
};
ForkState& forkState() {
  static ForkState* s = new ForkState();
  return *s;
}

}  // namespace

// Empty text succeeds with a null capture, which means no override, and leaves `warnings`
// untouched.
base::Result<std::shared_ptr<const tls::CustomClientHello>> ParseForkCapture(std::string_view text,
                                                                              std::vector<std::string>* warnings) {
  if (text.empty()) return std::shared_ptr<const tls::CustomClientHello>();
  auto parsed = tls::ParseClientHelloRaw(text);
  if (!parsed) return parsed.error();
  if (warnings) *warnings = std::move(parsed->warnings);
  auto c = std::make_shared<tls::CustomClientHello>();
  c->spec = parsed->spec;
  c->source = "client_hello_raw";
  c->firefoxLike = parsed->firefoxLike;
  c->chromeLike = tls::IsChromeLike(*parsed->spec);
  return std::shared_ptr<const tls::CustomClientHello>(std::move(c));
}

// Parses before taking the lock, so text that fails to parse leaves the current capture in force.
// Empty text clears it.
base::Result<std::vector<std::string>> SetForkClientHelloRaw(std::string_view text) {
  std::vector<std::string> warnings;
  auto next = ParseForkCapture(text, &warnings);
  if (!next) return next.error();
  auto& s = forkState();
  std::unique_lock lock(s.mu);
  s.capture = std::move(*next);
  return warnings;
}

// Reaches only clients built from a later snapshot; those built earlier keep their hello.
void SetForkDisablePQ(bool disable) {
  auto& s = forkState();
  std::unique_lock lock(s.mu);
  s.disablePQ = disable;
}

// Reads both fields under one lock, so they belong to the same moment. The copied pointer keeps
// the capture alive even if a setter replaces it while a client is being built.
ForkTLSState ForkTLSStateNow() {
  auto& s = forkState();
  std::shared_lock lock(s.mu);
  return {s.capture, s.disablePQ};
}

void StripPostQuantumKeyShare(tls::Client& client) {
  // Asked before the spec changes: a handshake state that already exists was made from the old
  // spec, so it has to be built again to match the stripped one.
  const bool built = client.HasState();
  tls::StripPostQuantum(client.Spec());
  if (built) (void)client.BuildHandshakeState();
}

base::Result<std::unique_ptr<tls::Client>> ForkUClient(base::StreamConnPtr raw, const tls::ClientConfig& cfg,
                                                       const tls::FingerprintID& id, const ForkTLSState* own) {
  ForkTLSState st = own ? *own : ForkTLSStateNow();
  std::optional<tls::CustomClientHello> named;
  // A capture wins over the fingerprint id; without one, the id may name a custom hello, and
  // otherwise source stays null. The pointer refers into `st` or `named`, so both must live until
  // the client is made.
  const tls::CustomClientHello* source = st.capture.get();
  if (!source) {
    named = tls::CustomFromFingerprintID(id);
    if (named) source = &*named;
  }
  auto c = tls::NewUTLSConn(raw, &cfg, id, source);
  // A custom hello that cannot be used falls back to the one the id selects. `raw` was passed
  // without a move above so that this second try still has the connection.
  if (!c && source) c = tls::NewUTLSConn(raw, &cfg, id, nullptr);
  if (!c) return c.error();
  // The strip applies to the fallback hello as well: a user who turned
  // post-quantum off never offers it.
  if (st.disablePQ) StripPostQuantumKeyShare(**c);
  return c;
}

// Success without an id means no browser is imitated, while an unknown name is an error. Matching
// ignores ASCII case, so "Chrome" equals "chrome".
base::Result<std::optional<tls::FingerprintID>> FingerprintFromSetting(const std::string& name) {
  const std::string n = base::LowerASCII(name);
  // The standard stack's own hello.
  if (n.empty() || n == "golang" || n == "unsafe" || n == "hellogolang") return std::optional<tls::FingerprintID>();
  // This process's random hello, which imitates no browser.
  if (n == "randomized") return std::optional<tls::FingerprintID>(tls::FingerprintID{tls::kRandomizedClient, "auto"});
  if (n == "randomizednoalpn" || n == "hellorandomizednoalpn") {
    return std::optional<tls::FingerprintID>(tls::FingerprintID{tls::kRandomizedClient, tls::kRandomizedNoALPN});
  }
  // Order matters: "random" draws from the first five entries only, so moving a row can change
  // what it may pick.
  static const std::array<std::pair<const char*, const char*>, 8> kNames{{{"chrome", "Chrome"},
                                                                          {"firefox", "Firefox"},
                                                                          {"safari", "Safari"},
                                                                          {"ios", "iOS"},
                                                                          {"edge", "Edge"},
                                                                          {"android", "Android"},
                                                                          {"360", "360Browser"},
                                                                          {"qq", "QQBrowser"}}};
  if (n == "random") {
    // One browser for the whole process, as a random pick stays stable.
    static const size_t pick = RandomUint64() % 5;
    return std::optional<tls::FingerprintID>(tls::FingerprintID{kNames[pick].second, "auto"});
  }
  for (const auto& [setting, client] : kNames) {
    if (n == setting) return std::optional<tls::FingerprintID>(tls::FingerprintID{client, "auto"});
  }
  return base::NewError("fingerprint \"" + name +
                        "\" has no ClientHello here; use chrome, firefox, safari, ios, edge, android, 360, qq, random or randomized");
}

}  // namespace engine
