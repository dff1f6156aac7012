// zephlin-vpnd: the VPN service (see service.h).
//
//   zephlin-vpnd [--socket PATH] [--state-dir DIR] [--allow-user NAME|UID]
//                [--consent-without-polkit allow|deny] [--wendrow PATH]
//                [--wendrow-state-dir DIR] [--run-arg ARG]... [--down-arg ARG]...
//                [--profile-extras FILE] [--pkcheck PATH]
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/program_end.h"
#include "platform/locations/locations.h"
#include "platform/vpnservice/service.h"

namespace {

// Returns 2 so that a caller can print the reason and end with the exit status in one statement;
// --help ignores that value and returns 0.
int usage(const char* why) {
  std::fprintf(stderr,
               "zephlin-vpnd: %s\n"
               "usage: zephlin-vpnd [--socket PATH] [--state-dir DIR] [--allow-user NAME|UID]\n"
               "                    [--consent-without-polkit allow|deny] [--wendrow PATH] [--wendrow-state-dir DIR]\n"
               "                    [--run-arg ARG]... [--down-arg ARG]... [--profile-extras FILE]\n",
               why);
  return 2;
}

// Defaults are set first and options then override them. Returns 2 for a bad command line, 1 when
// the service cannot start, and 0 after a signal has ended it.
int runService(int argc, char** argv) {
  vpnservice::ServiceConfig cfg;
  cfg.socketPath = locations::RuntimeDir() + "/vpnd.sock";
  cfg.stateDir = locations::StateRoot() + "/vpnd";
  cfg.wendrowStateDir = locations::StateRoot();
  if (const char* self = "/proc/self/exe"; self) {
    char buf[4096];
    ssize_t n = ::readlink(self, buf, sizeof buf - 1);
    // readlink adds no terminating zero, so the string is built from the length it returned.
    if (n > 0) {
      std::string dir(buf, size_t(n));
      // "/usr/sbin/zephlin-vpnd" becomes "/usr/sbin".
      dir = dir.substr(0, dir.rfind('/'));
      // Wendrow installed beside us (sbin), else from PATH.
      if (::access((dir + "/Wendrow").c_str(), X_OK) == 0) cfg.wendrow = dir + "/Wendrow";
    }
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the value, so the loop does not take that value for an option; null when the
    // command line ends here.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--help" || a == "-h") {
      usage("the VPN service");
      return 0;
    }
    // Names are checked before a value is taken, so a mistyped last option is reported as unknown
    // and not as lacking its value.
    if (a != "--socket" && a != "--state-dir" && a != "--allow-user" && a != "--consent-without-polkit" &&
        a != "--wendrow" && a != "--wendrow-state-dir" && a != "--run-arg" && a != "--down-arg" &&
        a != "--profile-extras" && a != "--pkcheck") {
      return usage(("unknown option " + a).c_str());
    }
    if (!(v = next())) return usage((a + " needs a value").c_str());
    if (a == "--socket") cfg.socketPath = v;
    else if (a == "--state-dir") cfg.stateDir = v;
    else if (a == "--wendrow") cfg.wendrow = v;
    else if (a == "--pkcheck") cfg.pkcheck = v;
    else if (a == "--wendrow-state-dir") cfg.wendrowStateDir = v;
    else if (a == "--run-arg") cfg.runArgs.push_back(v);
    else if (a == "--down-arg") cfg.downArgs.push_back(v);
    else if (a == "--consent-without-polkit") {
      std::string s = v;
      if (s != "allow" && s != "deny") return usage("--consent-without-polkit is allow or deny");
      cfg.consentWithoutPolkit = s == "allow";
    } else if (a == "--allow-user") {
      // A user name is tried before a number, so an account whose name is all digits wins over the
      // uid of that number.
      if (passwd* pw = ::getpwnam(v)) {
        cfg.allowUid = pw->pw_uid;
      } else {
        char* end = nullptr;
        unsigned long uid = std::strtoul(v, &end, 10);
        // The whole text must be a number: "1000x" leaves end at "x" and is refused, as is an
        // empty value.
        if (!*v || *end) return usage("--allow-user names no user");
        cfg.allowUid = uid_t(uid);
      }
    } else if (a == "--profile-extras") {
      std::ifstream in(v);
      std::stringstream ss;
      ss << in.rdbuf();
      // Parsing without exceptions gives a discarded value on bad text, which is no object and so
      // fails the check below.
      auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
      if (!in || !doc.is_object()) return usage("--profile-extras must name a JSON object file");
      cfg.profileExtras = doc;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // Blocked before Start creates threads, since a new thread inherits the mask. Otherwise one of
  // these signals could end the process in some thread before sigwait takes it, and Shutdown would
  // not run.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  vpnservice::Service svc(cfg);
  if (auto err = svc.Start()) {
    std::fprintf(stderr, "zephlin-vpnd: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("zephlin-vpnd: serving on %s\n", cfg.socketPath.c_str());
  // Output to a pipe or file is buffered, so without the flush a parent waiting for this line
  // would not see it.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  svc.Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return base::EndOfMain(runService(argc, argv), "zephlin-vpnd"); }
