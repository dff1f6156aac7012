// Gives a test binary a private state directory: the tunnel writes its
// session traffic and route-log notes there instead of the shared one.
#pragma once

#include <cstdlib>
#include <string>

namespace tun2socks::testing {

struct PrivateStateDir {
  std::string dir;
  PrivateStateDir() {
    char tmpl[] = "/tmp/zephlin-t2s-state-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) {
      dir = tmpl;
      ::setenv("TMPDIR", dir.c_str(), 1);
    }
  }
  ~PrivateStateDir() {
    if (!dir.empty()) (void)std::system(("rm -rf '" + dir + "'").c_str());
  }
};

}  // namespace tun2socks::testing
