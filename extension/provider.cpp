/*
 * Carries one tunnel session from start to stop: a start stores the split settings, checks
 * connectivity, applies the network settings and then connects the core's tunnel and arms the read
 * loop. Outgoing packets are read from the flow and handed to the tunnel current at that moment,
 * and the core's packets come back through a weak writer into Write. The tunnel pointer sits under
 * a mutex because a rebuild can replace it while the loop runs. A start clears fkRedialStopped_
 * first and tests it after the connectivity check and again after the tunnel is built, so a stop
 * that overlaps it still wins. App messages update the stored split settings or the reconnect
 * policy, and changed split settings go back through startRouting.
 */
#include "extension/provider.h"

#include <chrono>

#include "core/methods/check.h"
#include "core/methods/methods.h"
#include "extension/bridge.h"
#include "extension/errors/vestrel_error.h"
#include "extension/logging.h"
#include "extension/path_log.h"
#include "platform/base/memory.h"
#include "platform/locations/locations.h"
#include "platform/netext/client_json.h"
#include "platform/netext/defaults.h"

namespace extension {

// Cleared by each start, so that "Routing started" is logged once for a session however often
// settings are applied again.
std::atomic<bool> routingStartedLogged{false};
std::atomic<int64_t> lastSettingsApplyTime{0};
std::atomic<uint64_t> redialGeneration{0};
std::atomic<int64_t> lastRebuildTime{0};

namespace {

// Walks from lead byte to lead byte, checking that the right number of continuation bytes follows
// each one. Empty input passes and gives an empty string.
std::string utf8OrNone(const netext::Bytes& b) {
  // The text of the bytes, or "(null)" when they are not UTF-8.
  size_t i = 0;
  while (i < b.size()) {
    const uint8_t c = b[i];
    size_t n;
    // n is the number of continuation bytes the lead byte calls for: 0xC3 >> 5 is 6, so 1; 0xE2 >>
    // 4 is 14, so 2; 0xF0 >> 3 is 30, so 3. A stray continuation byte such as 0x80 matches none of
    // the patterns.
    if (c < 0x80) n = 0;
    else if ((c >> 5) == 6) n = 1;
    else if ((c >> 4) == 14) n = 2;
    else if ((c >> 3) == 30) n = 3;
    else return "(null)";
    // i + n is the index of the character's last byte, so this catches one cut off by the end
    // before the loop below reads past it. With the two bytes E2 82, n is 2 and 0 + 2 >= 2 refuses
    // the text.
    if (i + n >= b.size() && n > 0) return "(null)";
    for (size_t k = 1; k <= n; ++k) {
      if ((b[i + k] & 0xc0) != 0x80) return "(null)";
    }
    i += n + 1;
  }
  return std::string(b.begin(), b.end());
}

// At most the first 120 bytes of `text` (whole UTF-8 characters), and the
// length of what was left out.
std::string shortText(const std::string& text) {
  constexpr size_t kShown = 120;
  if (text.size() <= kShown) return text;
  // Steps back while the first byte to be dropped is a continuation byte. A three-byte character
  // starting at index 119 has continuations at 120 and 121, so the cut moves to 119 and the whole
  // character is left out. The index is in range because the text is longer than kShown here.
  size_t cut = kShown;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xc0) == 0x80) --cut;
  // The number is the length of the whole text: 300 ASCII bytes give the first 120 followed by
  // "... (300 bytes)".
  return text.substr(0, cut) + "... (" + std::to_string(text.size()) + " bytes)";
}

// A missing key and an empty list both give "". A value that is not an array makes get_ref throw,
// which leaves fkPersistSplitTunnel before it has stored anything. The order of entries is kept,
// so a reordered list gives a different text.
std::string joinTexts(const nlohmann::json& dict, const char* key) {
  auto it = dict.find(key);
  if (it == dict.end()) return "";
  std::string out;
  for (const auto& e : it->get_ref<const nlohmann::json::array_t&>()) {
    if (!out.empty()) out += ",";
    out += e.get<std::string>();  // a non-text entry is a fault of the message
  }
  return out;
}

// No value means the input cannot be read as a yes or no (null, a list, or a text such as "True"),
// which lets the caller fall back to its stored setting instead of taking it for false.
std::optional<bool> readableAsBool(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    const auto s = v.get<std::string>();
    if (s == "true" || s == "YES" || s == "yes" || s == "1") return true;
    if (s == "false" || s == "NO" || s == "no" || s == "0") return false;
  }
  return std::nullopt;
}

// The writer the provider's tunnels are given.  It reaches the provider
// through a weak reference: the tunnel (and the core's output registration,
// which outlives it) must not keep the provider alive, or the provider and
// the tunnel it holds keep each other alive for good.  Once the provider is
// gone its packets are dropped, as when it has no packet flow.
class providerTunWriter final : public tun2socks::TunWriter {
 public:
  explicit providerTunWriter(std::weak_ptr<PacketTunnelProvider> provider) : provider_(std::move(provider)) {}
  base::Error Close() override {
    auto p = provider_.lock();
    return p ? p->Close() : base::Error{};
  }
  base::IoResult Write(std::span<const uint8_t> packet) override {
    // The locked pointer holds the provider for the length of the call, so it cannot be destroyed
    // halfway through the write.
    if (auto p = provider_.lock()) return p->Write(packet);
    return {packet.size(), {}};
  }
  bool CompletesTCPChecksums() const override {
    auto p = provider_.lock();
    return p && p->CompletesTCPChecksums();
  }

 private:
  std::weak_ptr<PacketTunnelProvider> provider_;
};

}  // namespace

// The constructor is private, hence the plain new. The writer is made only after the shared
// pointer exists, because a weak reference to the provider cannot be taken inside its constructor.
std::shared_ptr<PacketTunnelProvider> PacketTunnelProvider::Create() {
  static std::once_flag once;
  std::call_once(once, [] { extlog::SetUpLogging(); });
  std::shared_ptr<PacketTunnelProvider> p(new PacketTunnelProvider());
  // One writer for all of the provider's tunnels: a rebuilt tunnel writes
  // through the same writer as the one it replaced.
  p->tunWriter_ = std::make_shared<providerTunWriter>(p);
  return p;
}

PacketTunnelProvider::PacketTunnelProvider()
    : packetQueue_(std::make_unique<netext::SerialQueue>("org.brivane.packetqueue",
                                                        netext::SerialQueue::CallerRuns::WhenIdle)),
      mainQueue_(std::make_unique<netext::SerialQueue>("main")) {}

PacketTunnelProvider::~PacketTunnelProvider() {
  // The packet queue is released here while the other members still exist. Left to the implicit
  // order, mainQueue_ and the path members, declared after it, would be destroyed before it.
  stopListeningForNetworkChanges();
  packetQueue_.reset();
}

// Hands out its own copy of the pointer, so callers use the tunnel without holding the lock and a
// replacement in startTun2Socks does not pull it away from them.
tun2socks::TunnelPtr PacketTunnelProvider::tunnel() const {
  std::lock_guard lk(tunnelMu_);
  return tunnel_;
}

// ---- Start ----

void PacketTunnelProvider::startTunnel(const std::optional<nlohmann::json>& options,
                                       std::function<void(netext::NSErrorPtr)> completion) {
  extlog::Info("Starting tunnel");
  routingStartedLogged = false;
  // Must be cleared before the connectivity check: a value left by an earlier stop would end this
  // start there.
  fkRedialStopped_ = false;
  auto proto = protocolConfiguration();
  const bool all = proto && proto->includeAllNetworks;
  const bool local = proto && proto->excludeLocalNetworks;
  extlog::Info(std::string("[killswitch] includeAllNetworks=") + (all ? "1" : "0") +
               " excludeLocalNetworks=" + (local ? "1" : "0"));
  ExtensionBridge::stBeginSession(all);

  try {
    const nlohmann::json* split = nullptr;
    if (options && options->is_object()) {
      auto it = options->find("roskaSplitTunnel");
      if (it != options->end() && it->is_string()) split = &*it;
    }
    if (split) {
      // A client's text: read with its nesting bounded, a deeper one passed
      // over as text that is not JSON is.
      auto dict = netext::ParseClientJSON(split->get<std::string>());
      if (dict && dict->is_object()) {
        // The settings are stored before getTunnelNetworkSettings is called further down, the same
        // order splitTunnelUpdate follows. The result serves only the log here, since a start
        // applies its settings in either case.
        const bool changed = fkPersistSplitTunnel(*dict);
        (void)ExtensionBridge::stSessionConfigArrived();
        extlog::Info(std::string("[split-incore] this session's split config came with the start (") +
                     (changed ? "changed" : "unchanged") + ")");
      }
    } else {
      extlog::Info("[split-incore] start without a split config: the core's set waits for the app's message");
    }
  } catch (...) {
    // The start goes on without the split settings.
  }

  // A start a stop cut short keeps no last error: the stop cleared it.
  auto finish = [completion = std::move(completion)](netext::NSErrorPtr err, bool keepAsLastError = true) {
    // Each return below reports through this function, so the core hears of a failed start before
    // the system does. On success the null error is saved too, replacing the one from an earlier
    // session.
    if (err) (void)vestrel::InvokeMethod("OnClientAbandoned", "");
    if (keepAsLastError) ExtensionBridge::saveLastErrorWithNsError(err);
    if (completion) completion(err);
  };

  if (!proto) {
    extlog::Error("Failed to retrieve NETunnelProviderProtocol.");
    return finish(ExtensionBridge::newInvalidConfigVestrelErrorWithMessage("no config specified"));
  }
  // A missing provider configuration becomes an empty object and so fails on the absent id just
  // below.
  const nlohmann::json conf = proto->providerConfiguration.value_or(nlohmann::json::object());
  auto id = conf.is_object() ? conf.find("id") : conf.end();
  if (!conf.is_object() || id == conf.end() || !id->is_string()) {
    extlog::Error("Failed to retrieve the tunnel id.");
    return finish(ExtensionBridge::newInternalVestrelErrorWithMessage("no tunnal ID specified"));
  }
  auto transport = conf.find("transport");
  if (transport == conf.end() || !transport->is_string()) {
    extlog::Error("Failed to retrieve the transport configuration.");
    return finish(ExtensionBridge::newInvalidConfigVestrelErrorWithMessage("config is not a String"));
  }
  // Kept as members because startTun2Socks makes a fresh client from them for each tunnel it
  // builds.
  tunnelId_ = id->get<std::string>();
  transportConfig_ = transport->get<std::string>();

  // The flag may arrive as a number, text or boolean. Only 1, "1" and true turn it on; a fraction
  // is cut first, so 1.5 counts as 1, while 2 and the text "true" do not count.
  bool onDemand = false;
  if (options && options->is_object()) {
    auto it = options->find("is-on-demand");
    if (it != options->end()) {
      if (it->is_number_integer()) onDemand = it->get<int64_t>() == 1;
      else if (it->is_number()) onDemand = static_cast<int64_t>(it->get<double>()) == 1;
      else if (it->is_string()) onDemand = it->get<std::string>() == "1";
      else if (it->is_boolean()) onDemand = it->get<bool>();
    }
  }

  platerrors::PlatformErrorPtr udpError;
  // An on-demand start skips the check and relies on the UDP support this provider object last
  // recorded, which is false for a new one. The client made here serves only the check;
  // startTun2Socks makes its own.
  if (!onDemand) {
    vestrel::NewClientResult r = ExtensionBridge::newClient(tunnelId_, transportConfig_);
    if (r.Error) return finish(ExtensionBridge::newVestrelErrorFromPlatformError(r.Error));
    extlog::Info("[connect] default path before the connectivity check: " + defaultPath());
    vestrel::TCPAndUDPConnectivityResult check = vestrel::CheckTCPAndUDPConnectivity(r.Client);
    // Tested before the TCP result, so a check that failed because the session was being taken
    // down is reported as a stop and does not become the last error.
    if (fkRedialStopped_) {
      // A stop came during the check and took the session down meanwhile:
      // nothing is applied.
      extlog::Info("[connect] the tunnel was stopped during the connectivity check - the start ends here");
      return finish(netext::NSError::Make(netext::kTunnelProviderErrorDomain, netext::kStartStopped,
                                          {{netext::NSLocalizedDescriptionKey, "the tunnel was stopped while it was starting"}}),
                    false);
    }
    if (check.TCPError) {
      extlog::Info("[connect] connectivity check failed (" + check.TCPError->Code + "); default path now: " +
                   defaultPath());
      return finish(ExtensionBridge::newVestrelErrorFromPlatformError(check.TCPError));
    }
    // Missing UDP does not fail the start: the tunnel is built with UDP turned off.
    udpError = check.UDPError;
  }

  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  startRouting(ExtensionBridge::getTunnelNetworkSettings(), [weak, finish, onDemand, udpError](netext::NSErrorPtr err) {
    auto self = weak.lock();
    // startRouting calls its completion even when the provider is gone, and finish is held by
    // value, so the system still gets its answer.
    if (!self) return finish(ExtensionBridge::newInternalVestrelErrorWithMessage("the provider is gone"));
    if (err) return finish(ExtensionBridge::newVestrelErrorFromNsError(err));
    const bool udp = onDemand ? self->isUdpSupported_.load() : udpError == nullptr;
    self->isUdpSupported_ = udp;
    // The tunnel is built only after the settings were applied; a failed apply has already
    // returned above.
    if (auto perr = self->startTun2Socks(udp)) return finish(ExtensionBridge::newVestrelErrorFromPlatformError(perr));
    if (self->fkRedialStopped_) {
      // The stop found no tunnel to disconnect (or the one before this):
      // the tunnel built after it must not stay connected.
      if (auto t = self->tunnel()) t->Disconnect();
      extlog::Info("[redial] the tunnel was stopped while it was starting - no network-change redial for it");
    } else {
      self->listenForNetworkChanges();
    }
    finish(nullptr);
  });
}

// ---- Stop and self-cancel ----

void PacketTunnelProvider::stopTunnel(int64_t reason, std::function<void()> completion) {
  extlog::Info("Stopping tunnel, reason: " + std::to_string(reason));
  (void)vestrel::InvokeMethod("NoteTunnelStop", "ne:" + std::to_string(reason));
  // Path listening and the redial are called off before the disconnect, so that a path change
  // arriving in between does not set off work on a tunnel being taken down.
  stopListeningForNetworkChanges();
  fkRedialCancel();
  // tunnel_ keeps pointing at the disconnected tunnel; the next successful startTun2Socks replaces
  // it.
  if (auto t = tunnel()) t->Disconnect();
  // The null error overwrites the saved last error, so a requested stop leaves none behind.
  cancelTunnelWithError(nullptr);
  if (completion) completion();
}

void PacketTunnelProvider::cancelTunnelWithError(netext::NSErrorPtr error) {
  RoskaNePathLog::shared().end();
  ExtensionBridge::saveLastErrorWithNsError(error);
  netext::PacketTunnelProviderBase::cancelTunnelWithError(error);
}

// ---- Applying settings ----

void PacketTunnelProvider::startRouting(netext::PacketTunnelNetworkSettingsPtr settings,
                                        std::function<void(netext::NSErrorPtr)> completion) {
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  // Noted before the settings are moved into the call, after which the pointer can no longer tell.
  const bool given = settings != nullptr;
  setTunnelNetworkSettings(std::move(settings), [weak, given, completion = std::move(completion)](netext::NSErrorPtr err) {
    auto self = weak.lock();
    // A failed apply leaves reasserting and lastSettingsApplyTime as they were.
    if (err) {
      extlog::Error("Failed to start routing: " + err->localizedDescription());
      if (completion) completion(err);
      return;
    }
    if (given && !routingStartedLogged.exchange(true)) extlog::Info("Routing started");
    // Applying no settings marks the tunnel as reasserting, and the next successful apply with
    // settings ends that state.
    if (self) self->reasserting = !given;
    if (given) {
      lastSettingsApplyTime = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    }
    if (completion) completion(nullptr);
  });
}

// ---- Packet loop ----

platerrors::PlatformErrorPtr PacketTunnelProvider::startTun2Socks(bool udpEnabled) {
  // The old tunnel is disconnected before the new one is tried. If the client or the connection
  // then fails, tunnel_ still holds the old, disconnected one and the caller gets the error.
  if (auto old = tunnel(); old && old->IsConnected()) old->Disconnect();
  vestrel::NewClientResult r = ExtensionBridge::newClient(tunnelId_, transportConfig_);
  if (r.Error) return r.Error;
  tun2socks::ConnectVestrelTunnelResult c = tun2socks::ConnectVestrelTunnel(tunWriter_, r.Client, udpEnabled);
  if (c.Error) {
    extlog::Error("Failed to start tun2socks: " + c.Error->Error());
    return c.Error;
  }
  {
    std::lock_guard lk(tunnelMu_);
    tunnel_ = c.Tunnel;
  }
  // The exchange lets only the first successful call arm the loop, as a second loop would compete
  // for the same flow. A rebuilt tunnel needs no new loop, because the running one asks tunnel()
  // for the current tunnel.
  if (!readLoopRunning_.exchange(true)) {
    std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
    packetQueue_->Async([weak] {
      if (auto self = weak.lock()) self->processPackets();
    });
  }
  return nullptr;
}

void PacketTunnelProvider::processPackets() { fkProcessPackets(0); }

void PacketTunnelProvider::fkProcessPackets(unsigned n) {
  if (n != 0) return;
  auto flow = packetFlow();
  if (!flow) return;
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  // The next read is requested only after this batch has been written, so the loop has one read
  // pending at a time and packets reach the tunnel in the order they were read.
  flow->ReadPackets([weak](netext::PacketList packets) {
    auto self = weak.lock();
    if (!self) return;
    for (std::span<const uint8_t> p : packets) {
      // Looked up for each packet, so when a rebuild happens in mid-batch the remaining packets go
      // to the new tunnel. With no tunnel the packet is dropped.
      if (auto t = self->tunnel()) (void)t->Write(p);
    }
    self->packetQueue_->Async([weak] {
      if (auto s = weak.lock()) s->fkProcessPackets(0);
    });
  });
}

// Does nothing because successive tunnels share one writer: a tunnel closing it must not end the
// flow for the one that replaces it.
base::Error PacketTunnelProvider::Close() { return {}; }

base::IoResult PacketTunnelProvider::Write(std::span<const uint8_t> packet) {
  const int proto = netext::ProtocolOf(packet);
  if (auto flow = packetFlow()) flow->WritePacket(packet, proto);
  // The full size is reported even without a flow, so the core sees a dropped packet as written
  // and not as an error.
  return {packet.size(), {}};
}

bool PacketTunnelProvider::CompletesTCPChecksums() const {
  auto flow = packetFlow();
  return flow && flow->CompletesTCPChecksums();
}

// ---- App messages ----

void PacketTunnelProvider::handleAppMessage(netext::Bytes message, netext::ReplyHandler reply) {
  // Holds reply by reference and so is fit only for answers given before this method returns. The
  // settings completions below run later and capture their own copy.
  auto answer = [&](std::optional<netext::Bytes> b) { reply(std::move(b)); };
  try {
    // Nesting bounded: a deeper document is read as a text command below.
    auto doc = netext::ParseClientJSON(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    if (doc && doc->is_object()) {
      // When a message has both keys, splitTunnel wins and reconnectPolicy is not looked at. An
      // object with neither key falls through to the text commands and is refused as invalid.
      if (auto it = doc->find("splitTunnel"); it != doc->end()) {
        splitTunnelUpdate(*it, reply);
        return;
      }
      if (auto it = doc->find("reconnectPolicy"); it != doc->end()) {
        reconnectPolicyUpdate(*it);
        return answer(std::nullopt);
      }
    }
  } catch (...) {
    // A fault in the updates: the message is read as a text command below.
  }
  const std::string text = utf8OrNone(message);
  if (text == "fetchLastDisconnectDetailedJsonError") {
    return answer(ExtensionBridge::loadLastErrorToIPCResponse());
  }
  if (text == "reapplyTunnelSettings") {
    extlog::Info("IPC: reapplyTunnelSettings");
    // The sender hears of a failed apply.
    startRouting(ExtensionBridge::getTunnelNetworkSettings(), [reply](netext::NSErrorPtr err) {
      if (!err) return reply(std::nullopt);
      extlog::Error("reapplyTunnelSettings failed: " + err->localizedDescription());
      reply.Fail("reapplyTunnelSettings failed: " + err->localizedDescription());
    });
    return;
  }
  // The line shows the start of the message, not all of a long one.
  extlog::Warn("Invalid Extension IPC call: " + shortText(text));
  reply.Fail("invalid message");
}

void PacketTunnelProvider::splitTunnelUpdate(const nlohmann::json& value, const netext::ReplyHandler& reply) {
  const bool changed = fkPersistSplitTunnel(value);
  (void)ExtensionBridge::stSessionConfigArrived();
  // Equal settings are answered at once without touching the routes. A value that is not an object
  // also ends here, since fkPersistSplitTunnel answers false for it.
  if (!changed) return reply(std::nullopt);
  extlog::Info("IPC: setSplitTunnel (changed) -> reapply routes");
  startRouting(ExtensionBridge::getTunnelNetworkSettings(), [reply](netext::NSErrorPtr err) {
    // A changed split list (up to tens of thousands of networks, read,
    // stored and turned into routes) leaves the allocator holding many times
    // its size in freed pages: hand them back once it is applied.  Changes
    // are rare, and the hand-back costs a walk of the heap.
    base::ReturnFreeMemory();
    if (!err) return reply(std::nullopt);
    extlog::Error("split-tunnel reapply failed: " + err->localizedDescription());
    reply.Fail("split-tunnel reapply failed: " + err->localizedDescription());
  });
}

void PacketTunnelProvider::reconnectPolicyUpdate(const nlohmann::json& value) {
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_object()) {
    // The JSON library keeps object keys sorted, so the same policy sent with its keys in another
    // order gives the same text and counts as unchanged. Values other than text or an object leave
    // the file alone.
    text = value.dump();
  } else {
    return;
  }
  auto changed = StoreReconnectPolicy(text);
  if (!changed) {
    extlog::Error("IPC: reconnectPolicy not written: " + changed.error().Text());
    return;
  }
  if (*changed) extlog::Info("IPC: reconnectPolicy changed -> reconnectPolicy.json (NE supervisor re-reads live)");
}

base::Result<bool> StoreReconnectPolicy(const std::string& text) {
  auto dir = netext::ContainerFolder(kAppGroup);
  if (!dir) return base::Errorf("the app group's container {} cannot be made", locations::GroupContainer(kAppGroup));
  const std::string path = *dir + "/" + kReconnectPolicyFile;
  auto old = netext::ReadFile(path);
  // A file that is missing or cannot be read goes on to the write, as different content does.
  if (old && *old == text) return false;
  // Written atomically because the supervisor re-reads the file while the tunnel runs and must not
  // meet half of it. Mode 0600 limits it to the owner.
  if (base::Error e = netext::WriteFileAtomic(path, text, 0600)) return e;
  return true;
}

// Answers whether the routes need applying again, by comparing a signature of the settings with
// the one stored last.
bool PacketTunnelProvider::fkPersistSplitTunnel(const nlohmann::json& dict) {
  if (!dict.is_object()) return false;
  auto d = ExtensionBridge::appGroupDefaults();
  // The signature is made from the dictionary alone (faults surface here,
  // before anything is stored).
  std::string mode = "off";
  if (auto it = dict.find("mode"); it != dict.end()) mode = it->is_string() ? it->get<std::string>() : it->dump();
  const std::string server = joinTexts(dict, "serverIps");
  const std::string user = joinTexts(dict, "userIps");
  bool combine = false;
  std::optional<bool> sent;
  // A readable value in the message comes first, then the stored one, then false. An unreadable
  // value such as "maybe" therefore keeps the stored choice.
  if (auto it = dict.find("combineServer"); it != dict.end()) sent = readableAsBool(*it);
  if (sent) {
    combine = *sent;
  } else if (d) {
    auto stored = d->Get("splitTunnel.combineServer");
    combine = stored && stored->is_boolean() && stored->get<bool>();
  }
  // Mode "manual" with server entries a and b, user entry c and combine on gives
  // "manual|a,b|c|+server". In other modes combine is left out, so switching it there is stored
  // but does not cause a reapply.
  const std::string sig = mode + "|" + server + "|" + user + "|" + (combine && mode == "manual" ? "+server" : "");
  // Without the defaults there is nothing to compare with, so the settings count as changed.
  if (!d) return true;
  // Only keys present in the message are written; the others keep their stored values.
  if (auto it = dict.find("mode"); it != dict.end()) (void)d->Set("splitTunnel.mode", *it);
  if (auto it = dict.find("serverIps"); it != dict.end()) (void)d->Set("splitTunnel.serverIps", *it);
  if (auto it = dict.find("userIps"); it != dict.end()) (void)d->Set("splitTunnel.userIps", *it);
  if (dict.contains("combineServer")) (void)d->Set("splitTunnel.combineServer", combine);
  // Stored before the comparison and left out of the signature, so a newer value is kept without
  // causing a reapply.
  if (auto it = dict.find("lastFetch"); it != dict.end()) (void)d->Set("splitTunnel.lastFetch", *it);
  // A missing signature reads as "", which cannot equal a real one because that contains at least
  // the three bars, so the first settings stored count as a change.
  if (d->GetString("splitTunnel.appliedSig").value_or("") == sig) return false;
  (void)d->Set("splitTunnel.appliedSig", sig);
  return true;
}

}  // namespace extension
