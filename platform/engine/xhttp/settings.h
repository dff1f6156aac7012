// The XHTTP settings of one outbound ("xhttpSettings", also
// "splithttpSettings", with the keys of their "extra" object on top), read
// at build with the transport's defaults applied.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/engine/registry.h"
#include "platform/http/message.h"

namespace engine::xhttp {

// A number or a "from-to" text; a request draws from it.
struct Range {
  int32_t from = 0;
  int32_t to = 0;
  bool Zero() const { return from == 0 && to == 0; }
  // Uniform in [from, to].
  int32_t Draw() const;
};

struct XmuxConfig {
  Range maxConcurrency, maxConnections, cMaxReuseTimes, hMaxRequestTimes, hMaxReusableSecs;
  int64_t hKeepAlivePeriod = 0;  // seconds; 0 = 20 to 35 s drawn per client, negative = no pings
};

enum class Placement { kPath, kQuery, kHeader, kCookie };

struct Settings {
  std::string host;  // empty: the server name, else the destination address
  std::string path = "/";  // begins and ends with "/"
  std::string query;       // without "?"
  std::string mode = "auto";
  http::Header headers;
  Range xPaddingBytes{100, 1000};
  bool noGRPCHeader = false;
  Placement sessionPlacement = Placement::kPath;
  Placement seqPlacement = Placement::kPath;
  std::string sessionKey, seqKey;
  std::string uplinkHTTPMethod = "POST";
  Range scMaxEachPostBytes{1000000, 1000000};
  Range scMinPostsIntervalMs{30, 30};
  XmuxConfig xmux;
  bool xmuxServed = false;                            // a non-zero xmux object was given
  std::shared_ptr<const nlohmann::json> downloadSettings;  // the download leg's stream settings
  std::string downloadAddress;
  uint16_t downloadPort = 0;
};

// Reads `streamSettings`; errors name the key, never a value.
base::Result<Settings> ParseSettings(const BuildScope& scope, const nlohmann::json& stream);

// The mode a dial runs: "auto" resolved as the security asks.
std::string EffectiveMode(const Settings& s, bool reality);

// Reads a number or a "from-to" text of 32-bit integers.
std::optional<Range> ParseRange(const nlohmann::json& v);

}  // namespace engine::xhttp
