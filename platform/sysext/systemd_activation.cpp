// Activation on Linux: the extension's service unit, checked and started
// through systemd's manager on D-Bus; without systemd, the service's socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/base/task.h"
#include "platform/locations/locations.h"
#include "platform/sysext/activation.h"
#include "platform/base/timer.h"

namespace sysext {
namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";

// Owns the connection: whichever return leaves runOverBus, this destructor sends what is still
// queued, closes the bus and drops the reference. A null bus, left by a failed open, is accepted.
struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() { sd_bus_flush_close_unref(bus); }
};

// Pairs sd-bus's error with the call's negative errno: a D-Bus error reply fills e, while a local
// failure may leave it unset, and text() then falls back to strerror(-r). sd-bus expects an unset
// error to be passed in, so one BusError can serve several calls as long as the earlier ones
// succeeded.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
  std::string text(int r) const {
    if (sd_bus_error_is_set(&e)) return std::string(e.message ? e.message : e.name);
    return std::strerror(-r);
  }
  // The caller may not do this without an authorisation it did not get.
  bool refused() const {
    return sd_bus_error_has_name(&e, SD_BUS_ERROR_ACCESS_DENIED) ||
           sd_bus_error_has_name(&e, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED);
  }
};

// Returns a negative errno on failure. b.bus may already be set by then, and the caller's Bus
// still releases it.
int openBus(const std::string& address, Bus& b) {
  if (address.empty()) return sd_bus_open_system(&b.bus);
  int r = sd_bus_new(&b.bus);
  if (r < 0) return r;
  if ((r = sd_bus_set_address(b.bus, address.c_str())) < 0) return r;
  // A message bus, unlike a direct peer, expects a Hello before other traffic; this makes
  // sd_bus_start send it.
  if ((r = sd_bus_set_bus_client(b.bus, 1)) < 0) return r;
  return sd_bus_start(b.bus);
}

// Copies the string into out and frees the buffer sd-bus allocated. On failure out keeps its old
// value, so callers test the result first.
int unitProperty(sd_bus* bus, const std::string& path, const char* name, std::string& out, BusError& err) {
  char* value = nullptr;
  int r = sd_bus_get_property_string(bus, kSystemd, path.c_str(), kUnit, name, &err.e, &value);
  if (r >= 0) {
    out = value ? value : "";
    free(value);
  }
  return r;
}

}  // namespace

std::shared_ptr<SystemdActivation> SystemdActivation::Make(SystemdActivationOptions opts) {
  return std::make_shared<SystemdActivation>(std::move(opts));
}

// The extension id is not used: the unit comes from the options. The task holds its own copies of
// the options and of the delegate pointer, so it can outlive this object.
void SystemdActivation::submitActivation(const std::string&, std::shared_ptr<RequestDelegate> delegate) {
  SystemdActivationOptions opts = opts_;
  base::spawn("sysext.activate", [opts, delegate] { SystemdActivation(opts).run(delegate); });
}

void SystemdActivation::run(std::shared_ptr<RequestDelegate> delegate) const {
  // sd_booted gives 0 when another init runs and a negative value on error; both lead to the
  // socket. A given bus address skips the test, whatever init the machine runs.
  if (opts_.busAddress.empty() && sd_booted() <= 0) runWithoutSystemd(*delegate);
  else runOverBus(*delegate);
}

void SystemdActivation::runOverBus(RequestDelegate& delegate) const {
  Bus b;
  int r = openBus(opts_.busAddress, b);
  if (r < 0) {
    delegate.didFail("the system bus cannot be reached: " + std::string(std::strerror(-r)));
    return;
  }
  // A start may ask the desktop user through polkit.
  sd_bus_set_allow_interactive_authorization(b.bus, 1);
  BusError err;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(b.bus, kSystemd, kManagerPath, kManager, "LoadUnit", &err.e, &reply, "s", opts_.unit.c_str());
  if (r < 0) {
    delegate.didFail("the unit " + opts_.unit + " cannot be looked up: " + err.text(r));
    return;
  }
  const char* p = nullptr;
  r = sd_bus_message_read(reply, "o", &p);
  // p points into reply, so the path is copied before the message is released.
  std::string path = r >= 0 && p ? p : "";
  sd_bus_message_unref(reply);
  if (path.empty()) {
    delegate.didFail("the unit " + opts_.unit + " cannot be looked up: no object path");
    return;
  }
  std::string load, active;
  if ((r = unitProperty(b.bus, path, "LoadState", load, err)) < 0) {
    delegate.didFail("the unit " + opts_.unit + " cannot be read: " + err.text(r));
    return;
  }
  // LoadUnit can return an object even for a unit that has no file; its absence then shows here,
  // as "not-found".
  if (load != "loaded") {
    delegate.didFail("the unit " + opts_.unit + " is not installed (" + load + ")");
    return;
  }
  if ((r = unitProperty(b.bus, path, "ActiveState", active, err)) < 0) {
    delegate.didFail("the unit " + opts_.unit + " cannot be read: " + err.text(r));
    return;
  }
  if (active == "active" || active == "reloading") {
    delegate.didFinish(kCompleted);
    return;
  }
  BusError startErr;
  reply = nullptr;
  // "replace" lets this start displace a conflicting queued job. A good reply means that the job
  // was queued, not that the unit runs, hence the polling below.
  r = sd_bus_call_method(b.bus, kSystemd, kManagerPath, kManager, "StartUnit", &startErr.e, &reply, "ss",
                         opts_.unit.c_str(), "replace");
  sd_bus_message_unref(reply);
  if (r < 0) {
    if (startErr.refused()) delegate.needsUserApproval();
    else delegate.didFail("the unit " + opts_.unit + " cannot be started: " + startErr.text(r));
    return;
  }
  // The deadline is tested after a read, so the state is read at least once even with a zero
  // timeout. With the defaults, 20 s at 100 ms, that makes about 200 reads at most.
  auto deadline = base::Now() + opts_.startTimeout;
  for (;;) {
    BusError e;
    if ((r = unitProperty(b.bus, path, "ActiveState", active, e)) < 0) {
      delegate.didFail("the unit " + opts_.unit + " cannot be read: " + e.text(r));
      return;
    }
    if (active == "active") {
      delegate.didFinish(kCompleted);
      return;
    }
    if (active == "failed" || active == "inactive") {
      delegate.didFail("the unit " + opts_.unit + " did not start (" + active + ")");
      return;
    }
    if (base::Now() >= deadline) {
      delegate.didFail("the unit " + opts_.unit + " did not become active in time (" + active + ")");
      return;
    }
    base::SleepFor(opts_.pollInterval);
  }
}

void SystemdActivation::runWithoutSystemd(RequestDelegate& delegate) const {
  std::string socketPath = opts_.serviceSocket.empty() ? locations::RuntimeDir() + "/vpnd.sock" : opts_.serviceSocket;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  bool answers = false;
  // The strict < leaves one byte of the zero-filled sun_path as terminator. A longer path is not
  // tried and ends in the same didFail as a failed connect.
  if (fd >= 0 && socketPath.size() < sizeof a.sun_path) {
    std::memcpy(a.sun_path, socketPath.data(), socketPath.size());
    answers = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  if (fd >= 0) close(fd);
  if (answers) delegate.didFinish(kCompleted);
  else
    delegate.didFail("systemd does not run this machine and zephlin-vpnd does not answer on " + socketPath +
                     ": start it as root (zephlin-vpnd --allow-user <you>)");
}

}  // namespace sysext
