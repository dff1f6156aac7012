// The method channel: the one string-keyed entry through which the platform
// reaches whatever of the core has no typed binding of its own.
//
//   InvokeMethodResult r = InvokeMethod("GetReconnectState", "");
//   if (r.Error) ... else use(r.Value);
//
// Every method name has a handler slot.  The slots start with the handlers
// of the components linked into this library; a component that lives
// elsewhere installs its handler at start (SetMethodHandler), and until it
// does, its methods give the unsupported answer (ERR_INTERNAL_ERROR,
// "unsupported operation").  Names are matched exactly (case-sensitive);
// any other name gets ERR_INTERNAL_ERROR with a message ending in the name.
//
// A handler answers a value or an error; the error is passed through
// ToPlatformError, so a plain error becomes ERR_INTERNAL_ERROR with its text
// and a platform error carried by reference keeps its code.  An exception
// escaping a handler is contained: logged at error level and answered as
// ERR_INTERNAL_ERROR "panic in <method>: <what>\n<stack>".
//
// Thread-safety: InvokeMethod may be called from any number of threads at
// once; it holds no lock while a handler runs.  Slots and the reconnect
// policy path are replaced atomically.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platerrors/platform_error.h"
#include "platform/base/result.h"

namespace vestrel {

inline constexpr std::string_view MethodCloseVPN = "CloseVPN";
inline constexpr std::string_view MethodEstablishVPN = "EstablishVPN";
inline constexpr std::string_view MethodSetVPNStateChangeListener = "SetVPNStateChangeListener";
inline constexpr std::string_view MethodFetchResource = "FetchResource";
inline constexpr std::string_view MethodParseTunnelConfig = "ParseTunnelConfig";
inline constexpr std::string_view MethodEraseServiceStorage = "EraseServiceStorage";

struct InvokeMethodResult {
  // Empty when the method has nothing to say or failed.
  std::string Value;
  platerrors::PlatformErrorPtr Error;
};

InvokeMethodResult InvokeMethod(std::string_view method, std::string_view input);

// A handler: the input as given, the answer's value or its error.
using MethodHandler = std::function<base::Result<std::string>(std::string_view input)>;

// The names of the channel, in table order.
const std::vector<std::string_view>& MethodNames();

// Installs the handler of `method`; an empty function restores the built-in
// one.  False for a name the channel does not have.
bool SetMethodHandler(std::string_view method, MethodHandler handler);

// The unsupported answer.
base::Result<std::string> unsupportedAnswer();

// ---- State kept by the channel itself ----

// The reconnect policy file's path as last given to
// "SetReconnectPolicyPath" (unchanged, not trimmed); empty before.
std::string ReconnectPolicyPath();

// The live-tunnel registry's two questions for "TunnelLivenessProbe";
// installed at start by the registry.  Without them there is no live tunnel.
void SetLiveTunnelProbe(std::function<bool()> hasLiveTunnel, std::function<bool()> probeLiveTunnel);

// "EraseServiceStorage": removes the service's data folder.
base::Error handleEraseServiceStorage(std::string_view serviceID);

}  // namespace vestrel
