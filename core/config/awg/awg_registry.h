// One AmneziaWG device per private key: the process-wide registry through
// which the standalone awg core and the AmneziaWG legs obtain their device.
//
//   auto ref = config::awgKeyClaimAs(true, keyDigest, reuseKey, build);
//   ... (*ref)->b.tnet ...
//   (*ref)->release();      // the last release closes the device
//
// Entries are filed under a digest of the private key, never the key.
//
// Thread-safety: one registry mutex, never held while a device is built,
// closed or sent keepalives, nor while a claimer waits.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/config/awg/awg_device.h"
#include "platform/base/sync.h"

namespace config {

struct awgKeyEntry;

struct awgKeyRef {
  std::shared_ptr<awgKeyEntry> e;
  awgBuild b;  // the claimer's copy; its closer releases this claim
  bool fresh = false;
  std::once_flag once;
  void release();
  void kill(bool background, const std::string& why);
  std::pair<bool, std::string> alive();
  bool needKick();
};
using awgKeyRefPtr = std::shared_ptr<awgKeyRef>;

using awgBuildFn = std::function<base::Result<awgBuild>()>;

base::Result<awgKeyRefPtr> awgKeyClaimAs(bool standalone, const std::string& keyDigest, const std::string& reuseKey,
                                         const awgBuildFn& build);
awgKeyRefPtr awgKeyAttach(const std::string& keyDigest, const std::string& reuseKey);
// (free, the dying entry's gone signal): free when the key has no device or
// one of this configuration; a device being closed hands back what to wait on.
std::pair<bool, base::SignalPtr> awgKeyFreeFor(const std::string& keyDigest, const std::string& reuseKey);
// The SHA-256 of a text in hex: the digest of a key's hex form under which
// devices are filed, and of the fields of a reuse key.
std::string awgKeyDigest(std::string_view keyHex);

// The standalone core's claim.
base::Result<awgBuild> awgClaimStandalone(const awgConfig& c, const std::string& reuseKey);

// The error of an AmneziaWG leg.
class xrayAWGLegError : public base::ErrorImpl {
 public:
  xrayAWGLegError(std::string tag, std::string kind, std::string msg, base::Error err)
      : Tag(std::move(tag)), Kind(std::move(kind)), Msg(std::move(msg)), Err(std::move(err)) {}
  std::string Text() const override { return "awg leg " + Tag + ": " + Msg; }
  std::shared_ptr<const base::ErrorImpl> Cause() const override { return Err.impl(); }
  std::string Tag, Kind, Msg;
  base::Error Err;
};
bool xrayAWGLegDown(const base::Error& err);
bool awgLegOwnAbort(const base::Error& err);
std::string awgLegDialText(const base::Error& err);

}  // namespace config
