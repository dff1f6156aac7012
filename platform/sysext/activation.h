// The platform's system-extension service: a request to activate the
// packet-tunnel extension, answered through a delegate.
//
// On Linux the extension runs under the root service zephlin-vpnd, so
// "activating the extension" means making sure that service runs:
// SystemdActivation checks its unit over D-Bus and starts it when systemd
// runs the machine (the start may ask the desktop user through polkit; a
// refusal is the "needs approval" answer), and otherwise answers from the
// service's socket (a service started by hand counts as activated).
//
//   auto activation = sysext::SystemdActivation::Make({});
//   activation->submitActivation("com.zephlin.macos.native.client.Wendrow", delegate);
//
// Thread-safety: submitActivation may be called from any thread; the
// delegate's answers arrive on a task of the request, one of
// needsUserApproval, didFinish or didFail per request.
#pragma once

#include <memory>
#include <string>

#include "platform/base/time.h"

namespace sysext {

// The results of a finished request.
enum RequestResult : int { kCompleted = 0, kWillCompleteAfterReboot = 1 };

class RequestDelegate {
 public:
  virtual ~RequestDelegate() = default;
  virtual void replacing(const std::string& installedVersion, const std::string& newVersion) = 0;
  virtual void needsUserApproval() = 0;
  virtual void didFinish(int result) = 0;
  virtual void didFail(const std::string& description) = 0;
};

class Activation {
 public:
  virtual ~Activation() = default;
  virtual void submitActivation(const std::string& extensionId, std::shared_ptr<RequestDelegate> delegate) = 0;
};

struct SystemdActivationOptions {
  // The unit that runs the extension's service.
  std::string unit = "zephlin-vpnd.service";
  // The bus to ask; empty: the system bus, and only when systemd runs the
  // machine.
  std::string busAddress;
  // The service's socket, asked when systemd does not run the machine
  // (default: locations::RuntimeDir() + "/vpnd.sock").
  std::string serviceSocket;
  // How long a started unit may take to become active.
  base::Duration startTimeout = std::chrono::seconds(20);
  base::Duration pollInterval = std::chrono::milliseconds(100);
};

class SystemdActivation final : public Activation {
 public:
  static std::shared_ptr<SystemdActivation> Make(SystemdActivationOptions opts);
  void submitActivation(const std::string& extensionId, std::shared_ptr<RequestDelegate> delegate) override;

  explicit SystemdActivation(SystemdActivationOptions opts) : opts_(std::move(opts)) {}

 private:
  void run(std::shared_ptr<RequestDelegate> delegate) const;
  void runOverBus(RequestDelegate& delegate) const;
  void runWithoutSystemd(RequestDelegate& delegate) const;
  SystemdActivationOptions opts_;
};

}  // namespace sysext
