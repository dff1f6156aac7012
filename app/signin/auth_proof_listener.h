// The loopback sign-in proof listener: part of the page's sign-in runs in
// the user's browser, which brings the result back with one request to
//   http://127.0.0.1:<port>/auth-proof?ref=<ref>&proof=<proof>
// The listener takes exactly one such request whose ref is the one the page
// announced and whose Host names that very port, hands the proof on, answers
// the browser with a small page and closes.  Everything else gets 404, an
// oversized request head 431; the listener closes itself after its lifetime.
//
//   auto& l = appsignin::AuthProofListener::shared();
//   l.startListener(ref,
//                   [](std::string ref, std::string proof) { ... },        // at most once
//                   [](std::optional<uint16_t> port, std::optional<std::string> err) { ... });  // exactly once
//   l.stopListener();
//
// On a machine with several users, any local user can reach a loopback
// port, and the ref travels in the browser's command line, which every user
// can read.  So a connection is served only when its peer socket belongs to
// this process's user (the kernel's TCP table tells the owner of the peer's
// end); others are closed unread.
//
// Thread-safety: startListener and stopListener may be called from any
// thread; they only queue work on the listener's queue
// ("roska.auth-proof-listener").  The callbacks run through `toMain`.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/time.h"

namespace appsignin {

using ProofCallback = std::function<void(const std::string& ref, const std::string& proof)>;
using ReadyCallback = std::function<void(std::optional<uint16_t> port, std::optional<std::string> error)>;

struct AuthProofListenerOptions {
  // Runs a callback on the app's main thread; by default it runs at once
  // on the listener's queue.
  std::function<void(std::function<void()>)> toMain;
  // Writes a line to the system log (default: the structured log).
  std::function<void(const std::string&)> log;
  base::Duration readyTimeout = std::chrono::seconds(5);
  base::Duration lifetime = std::chrono::seconds(1800);
  base::Duration connectionTimeout = std::chrono::seconds(10);
  // The owner of a peer socket, or nullopt when it cannot be told; by
  // default read from the kernel's TCP table.  Tests may replace it.
  std::function<std::optional<uid_t>(uint16_t peerPort, uint16_t localPort)> peerOwner;
};

class AuthProofListener {
 public:
  static AuthProofListener& shared();
  explicit AuthProofListener(AuthProofListenerOptions opts = {});
  ~AuthProofListener();
  AuthProofListener(const AuthProofListener&) = delete;
  AuthProofListener& operator=(const AuthProofListener&) = delete;

  void startListener(std::string ref, ProofCallback onProof, ReadyCallback readyCompletion);
  void stopListener();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- The request checks, exposed for tests ----

// 32 characters, each 0-9 or a-f.
bool isValidRef(std::string_view ref);
// 16 to 256 bytes of ASCII letters, digits, "-" and "_".
bool isValidProof(std::string_view proof);
// Equal lengths, then every byte compared without stopping early.
bool constantTimeEquals(std::string_view a, std::string_view b);
// The proof of a well-formed request head (`buffer` holds at least the head
// and its CR LF CR LF), or nullopt.
std::optional<std::string> parseProofRequest(std::string_view buffer, std::string_view expectedRef, uint16_t port);

// The full responses, as sent.
const std::string& okResponse();
const std::string& notFoundResponse();
const std::string& headTooLargeResponse();

// The owner of the TCP socket 127.0.0.1:peerPort connected to
// 127.0.0.1:localPort, from the kernel's table at `procNetTcp`.
std::optional<uid_t> loopbackPeerOwner(uint16_t peerPort, uint16_t localPort,
                                       const std::string& procNetTcp = "/proc/net/tcp");

}  // namespace appsignin
