// Telling the service manager how a daemon is doing: systemd's notification
// protocol (a datagram of "KEY=value" lines sent to the Unix socket named
// in $NOTIFY_SOCKET), spoken directly, without libsystemd.
//
//   service::NotifyReady("tunnel up on wendrow0");   // Type=notify: the start is done
//   service::NotifyStopping();
//
// Outside a service manager ($NOTIFY_SOCKET unset) every call does nothing
// and succeeds.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string_view>

#include "platform/base/errors.h"

namespace service {

// Sends `state` (one or more "KEY=value" lines) to the service manager.
base::Error Notify(std::string_view state);

// "READY=1" with a status line.
base::Error NotifyReady(std::string_view status);
// "STOPPING=1".
base::Error NotifyStopping();

}  // namespace service
