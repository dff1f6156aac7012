// The engine's process-wide choice of ClientHello for its fingerprinted TLS
// clients: a captured browser hello (or none: the outbound's named
// fingerprint) and the post-quantum switch.
//
// The engine runtime sets both before it builds an instance and whenever
// the live core changes; every fingerprinted TLS and REALITY client the
// engine makes afterwards gets its client from ForkUClient.  Connections
// already made keep the hello they were made with.
//
// With the post-quantum switch on, no client made here offers the hybrid
// group, whichever way it was made (capture, named fingerprint, or the
// fingerprint's plain hello after a spec that could not be applied).
//
// Thread-safety: all functions may be called from any thread; the state is
// guarded by one read-write lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/tls/client.h"
#include "platform/tls/custom_hello.h"

namespace engine {

// Parses and stores a captured ClientHello (hex or base64); the empty text
// clears it.  Gives the parse warnings; a rejected capture gives the parse
// error and leaves the stored one in force (the caller clears it).
base::Result<std::vector<std::string>> SetForkClientHelloRaw(std::string_view text);
void SetForkDisablePQ(bool disable);

struct ForkTLSState {
  std::shared_ptr<const tls::CustomClientHello> capture;  // none when unset
  bool disablePQ = false;
};
// Both values, read together.
ForkTLSState ForkTLSStateNow();

// A capture parsed as the setter parses it (none for the empty text), for
// an outbound that makes its choice itself; the parse warnings go to
// `warnings` when given.
base::Result<std::shared_ptr<const tls::CustomClientHello>> ParseForkCapture(std::string_view text,
                                                                              std::vector<std::string>* warnings);

// The client for one connection on `raw`: the capture, else the named
// fingerprint's adjusted hello, else the fingerprint's plain hello; then the
// post-quantum strip when it is on.  The capture and the switch are `own`'s
// when given (an outbound whose instance chose them), else the process's.
// Fails only for a fingerprint without any hello (refused when settings are
// built).
base::Result<std::unique_ptr<tls::Client>> ForkUClient(base::StreamConnPtr raw, const tls::ClientConfig& cfg,
                                                       const tls::FingerprintID& id,
                                                       const ForkTLSState* own = nullptr);

// Removes the hybrid group from the client's supported_groups and its share
// from key_share (keeping the rest in order) and rebuilds the hello when
// one was built.  A rebuild that fails leaves no hello built, so the
// handshake builds it from the stripped spec or fails: the hybrid share is
// never sent after a strip.
void StripPostQuantumKeyShare(tls::Client& client);

// The fingerprint named by an outbound's "fingerprint" setting (any case):
// none for the empty name and the names served by the standard stack
// ("golang", "unsafe"); "randomized" and "randomizednoalpn" name the
// process's randomized hello; an error for an unknown name.
base::Result<std::optional<tls::FingerprintID>> FingerprintFromSetting(const std::string& name);

}  // namespace engine
