// SystemdActivation against a small systemd manager of our own on a private
// dbus-daemon: the same calls (LoadUnit, StartUnit) and unit properties
// (LoadState, ActiveState) as the real one.
#include "platform/sysext/activation.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "tests/support/support.h"
#include "platform/base/sync.h"

namespace sysext {
namespace {

// What the fake manager does; read and written under `mu`.
struct UnitScript {
  // The test thread fills in the script and reads the counts, while the handlers run on
  // FakeSystemd's server thread.
  std::mutex mu;
  std::string loadState = "loaded";
  std::string activeState = "inactive";
  // What a start does: "ok" (activating, then active after two reads),
  // "fails" (activating, then failed), "denied" (an access-denied error).
  std::string onStart = "ok";
  // Counts refused starts too, since startUnit increments it before looking at onStart.
  int starts = 0;
  int readsSinceStart = 0;
};

// The form systemd gives unit paths: bytes that may not stand in an object path become _ and two
// hex digits, so "-" is _2d and "." is _2e.
constexpr const char* kUnitPath = "/org/freedesktop/systemd1/unit/zephlin_2dvpnd_2eservice";

// Gives the same path for whatever name is asked. A missing unit is played through loadState, not
// through an error here.
int loadUnit(sd_bus_message* m, void*, sd_bus_error*) {
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "s", &name);
  if (r < 0) return r;
  return sd_bus_reply_method_return(m, "o", kUnitPath);
}

// A denied start returns the negative value of sd_bus_error_set, which sd-bus sends as an error
// reply, and leaves activeState alone. Otherwise the unit goes to "activating", and the reads in
// unitProperty move it on.
int startUnit(sd_bus_message* m, void* userdata, sd_bus_error* err) {
  auto* s = static_cast<UnitScript*>(userdata);
  std::lock_guard<std::mutex> l(s->mu);
  ++s->starts;
  if (s->onStart == "denied")
    return sd_bus_error_set(err, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED, "Interactive authentication required.");
  s->activeState = "activating";
  s->readsSinceStart = 0;
  return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/1");
}

// Serves both properties, and reading ActiveState is what drives the fake start. After StartUnit
// the first read counts 1 and still says "activating"; the second counts 2 and says "active", or
// "failed" if so scripted. The client therefore has to poll at least twice. LoadState reads return
// before the counter.
int unitProperty(sd_bus* , const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                 sd_bus_error*) {
  auto* s = static_cast<UnitScript*>(userdata);
  std::lock_guard<std::mutex> l(s->mu);
  if (std::string(property) == "LoadState") return sd_bus_message_append(reply, "s", s->loadState.c_str());
  if (s->activeState == "activating" && ++s->readsSinceStart >= 2)
    s->activeState = s->onStart == "fails" ? "failed" : "active";
  return sd_bus_message_append(reply, "s", s->activeState.c_str());
}

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("LoadUnit", "s", "o", loadUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartUnit", "ss", "o", startUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// The zero offsets hand the getter the registered userdata pointer unchanged, so it can be cast
// straight to UnitScript.
const sd_bus_vtable kUnitVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LoadState", "s", unitProperty, 0, 0),
    SD_BUS_PROPERTY("ActiveState", "s", unitProperty, 0, 0),
    SD_BUS_VTABLE_END};

bool busAnswers(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The >= keeps a byte for the terminator, which the copy below includes through size() + 1.
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A private dbus-daemon with the fake manager serving on it.
class FakeSystemd {
 public:
  FakeSystemd() {
    address_ = "unix:path=" + dir_.File("bus");
    daemon_ = std::make_unique<testsupport::Process>(std::vector<std::string>{
        "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_});
    // The socket file appears when the daemon binds it, a moment before it
    // listens: wait until a connection is actually taken.
    ok_ = testsupport::Eventually([&] { return busAnswers(dir_.File("bus")); }, std::chrono::seconds(5));
    // No thread has been started yet, so the destructor finds server_ not joinable and skips the
    // join.
    if (!ok_) return;
    std::promise<bool> ready;
    server_ = std::thread([this, &ready] { serve(ready); });
    // Blocks until serve has registered the objects and the name, so a test cannot call a manager
    // that is not there yet.
    ok_ = ready.get_future().get();
  }
  ~FakeSystemd() {
    // The flag has to be set before the join, or serve would go on looping. daemon_ is destroyed
    // after this body, so the server leaves the bus while its daemon still exists.
    stop_ = true;
    if (server_.joinable()) server_.join();
  }
  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }
  UnitScript script;

 private:
  // Creates, uses and releases the connection on this one thread. The && chain stops at the first
  // failure, and ready is set either way so that the constructor never hangs on it. The name is
  // requested last: whoever finds it also finds both objects.
  void serve(std::promise<bool>& ready) {
    sd_bus* bus = nullptr;
    bool good = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 &&
                sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
                sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                         kManagerVtable, &script) >= 0 &&
                sd_bus_add_object_vtable(bus, nullptr, kUnitPath, "org.freedesktop.systemd1.Unit", kUnitVtable,
                                         &script) >= 0 &&
                sd_bus_request_name(bus, "org.freedesktop.systemd1", 0) >= 0;
    ready.set_value(good);
    while (good && !stop_) {
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) break;
      // sd_bus_process returns 0 once nothing is pending, and only then is it time to wait. The
      // timeout is in microseconds: 50 * 1000 is 50 ms, about the longest that stop_ goes
      // unnoticed while idle.
      if (r == 0) sd_bus_wait(bus, 50 * 1000);
    }
    sd_bus_flush_close_unref(bus);
  }

  testsupport::TempDir dir_;
  std::string address_;
  // Declared after dir_ and so destroyed before it: the directory holding the socket outlives the
  // process object.
  std::unique_ptr<testsupport::Process> daemon_;
  std::thread server_;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
};

// The delegate's one answer, as text.
class Recorder : public RequestDelegate {
 public:
  void replacing(const std::string&, const std::string&) override {}
  void needsUserApproval() override { set("approval"); }
  void didFinish(int result) override { set("finished " + std::to_string(result)); }
  void didFail(const std::string& d) override { set("failed: " + d); }
  std::string wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return !answers_.empty(); });
    return answers_.empty() ? "<none>" : answers_[0];
  }
  size_t count() {
    std::lock_guard<std::mutex> l(mu_);
    return answers_.size();
  }

 private:
  void set(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    answers_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> answers_;
};

std::string activate(const SystemdActivationOptions& o) {
  auto rec = std::make_shared<Recorder>();
  // The temporary activation is released at the end of this statement, so the request also has to
  // work without its creator.
  SystemdActivation::Make(o)->submitActivation("app.Wendrow", rec);
  std::string a = rec->wait();
  // Leaves a wrong second answer a moment to arrive before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rec->count(), 1u);
  return a;
}

TEST(SystemdActivation, UnitStatesMapToTheRequestsAnswers) {
  if (testsupport::FindBinary("dbus-daemon").empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  struct Case {
    const char* name;
    std::string load, active, onStart, answer;
    int starts;
  };
  // The "start fails" case begins in "failed" and expects one start: an earlier failure must not
  // keep the unit from being started again. The cases expecting 0 starts check that the request
  // ends before StartUnit.
  for (const auto& c : std::vector<Case>{
           {"already running", "loaded", "active", "ok", "finished 0", 0},
           {"started", "loaded", "inactive", "ok", "finished 0", 1},
           {"start refused by polkit", "loaded", "inactive", "denied", "approval", 1},
           {"start fails", "loaded", "failed", "fails", "failed: the unit zephlin-vpnd.service did not start (failed)", 1},
           {"not installed", "not-found", "inactive", "ok", "failed: the unit zephlin-vpnd.service is not installed (not-found)", 0}}) {
    FakeSystemd systemd;
    ASSERT_TRUE(systemd.ok()) << "the private bus did not come up";
    {
      // The inner scope releases the lock before activate(); held any longer, it would block the
      // handlers and the request with them.
      std::lock_guard<std::mutex> l(systemd.script.mu);
      systemd.script.loadState = c.load;
      systemd.script.activeState = c.active;
      systemd.script.onStart = c.onStart;
    }
    SystemdActivationOptions o;
    o.busAddress = systemd.address();
    o.pollInterval = std::chrono::milliseconds(10);
    EXPECT_EQ(activate(o), c.answer) << c.name;
    std::lock_guard<std::mutex> l(systemd.script.mu);
    EXPECT_EQ(systemd.script.starts, c.starts) << c.name;
  }
}

TEST(SystemdActivation, UnreachableBusFails) {
  testsupport::TempDir d;
  SystemdActivationOptions o;
  // A non-empty address selects the bus path even where systemd does not run.
  o.busAddress = "unix:path=" + d.File("no-bus");
  // rfind from position 0 is a prefix test; the rest is strerror text, which can differ between
  // systems.
  EXPECT_EQ(activate(o).rfind("failed: the system bus cannot be reached: ", 0), 0u);
}

TEST(SystemdActivation, WithoutSystemdTheServicesSocketAnswers) {
  // This directory is what sd_booted looks for, so the test and the code under test take the same
  // decision.
  if (access("/run/systemd/system", F_OK) == 0) GTEST_SKIP() << "systemd runs this machine: the bus is asked instead";
  testsupport::TempDir d;
  SystemdActivationOptions o;
  o.serviceSocket = d.File("vpnd.sock");
  EXPECT_EQ(activate(o), "failed: systemd does not run this machine and zephlin-vpnd does not answer on " +
                             o.serviceSocket + ": start it as root (zephlin-vpnd --allow-user <you>)");
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, o.serviceSocket.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening is enough: the kernel completes a connection from the backlog, so no accept is
  // needed.
  ASSERT_EQ(listen(fd, 4), 0);
  EXPECT_EQ(activate(o), "finished 0");
  close(fd);
}

}  // namespace
}  // namespace sysext
