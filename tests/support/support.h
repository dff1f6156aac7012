// Helpers for tests that start real peers and build test networks.
//
// Everything here talks only to loopback or to network namespaces the test
// made itself.  Each helper cleans up in its destructor, so a failing test
// leaves no process, namespace or file behind.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/sysnet.h"
#include "tests/support/text.h"

namespace testsupport {

// True when running as root (namespaces, TUN devices, nftables).
bool IsRoot();
// The path of `name` on PATH (also /usr/sbin, /sbin), or empty.
std::string FindBinary(const std::string& name);

// Runs a shell command; returns its exit status and output (stdout+stderr).
struct CmdResult {
  int status = -1;
  std::string output;
  bool ok() const { return status == 0; }
};
CmdResult Run(const std::string& shellCommand);

// A free port on 127.0.0.1 for `SOCK_STREAM` or `SOCK_DGRAM` (both free
// when `both`).
uint16_t FreePort(bool both = true);

// A temporary directory removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Polls `pred` until it holds or `limit` has passed; its last answer.
bool Eventually(const std::function<bool()>& pred, base::Duration limit = std::chrono::seconds(10));

// Sets an environment variable (unsets it for nullptr) for the object's
// life, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A child process; SIGTERM then SIGKILL on destruction.  Its output goes to
// a log file readable with Log().
class Process {
 public:
  // `netns`: run inside that network namespace (empty = this one).
  explicit Process(std::vector<std::string> argv, const std::string& netns = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t pid() const { return pid_; }
  bool Running();
  void Stop();
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  std::string logPath_;
};

// Waits until a TCP connect to `addr` ("ip:port") succeeds (up to `timeout`).
bool WaitTCP(const std::string& addr, base::Duration timeout = std::chrono::seconds(10),
             const std::string& netns = "");

// shadowsocks-libev's ss-server on 127.0.0.1 (or inside `netns` on `ip`),
// TCP and UDP.
class SsServer {
 public:
  SsServer(const std::string& cipher, const std::string& password, const std::string& ip = "127.0.0.1",
           const std::string& netns = "");
  bool ok() const { return ok_; }
  std::string address() const { return ip_ + ":" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  std::string Log() const { return proc_ ? proc_->Log() : ""; }
  void Stop() {
    if (proc_) proc_->Stop();
  }

 private:
  std::string ip_;
  uint16_t port_ = 0;
  bool ok_ = false;
  std::unique_ptr<Process> proc_;
};

// In-process TCP echo server on 127.0.0.1 (one task per connection; echoes
// until the peer half-closes, then half-closes back).
class TCPEchoServer {
 public:
  TCPEchoServer();
  ~TCPEchoServer();
  std::string address() const { return addr_.String(); }

 private:
  std::unique_ptr<base::TCPListener> ln_;
  base::AddrPort addr_;
  std::thread th_;
};

// In-process UDP echo server on 127.0.0.1.
class UDPEchoServer {
 public:
  UDPEchoServer();
  ~UDPEchoServer();
  std::string address() const { return addr_.String(); }

 private:
  base::PacketSocketPtr sock_;
  base::AddrPort addr_;
  std::thread th_;
};

// A network namespace with a unique name, deleted on destruction.
class Netns {
 public:
  explicit Netns(const std::string& prefix);
  ~Netns();
  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }
  // Runs a shell command line inside the namespace (all of it).
  CmdResult Exec(const std::string& cmd) const;

 private:
  std::string name_;
  bool ok_ = false;
};

// A veth pair joining two namespaces (empty name = this one), with an IPv4
// address on each side; lo is brought up in both.
bool LinkNamespaces(const std::string& nsA, const std::string& ifA, const std::string& addrA, const std::string& nsB,
                    const std::string& ifB, const std::string& addrB);

// Why the namespace tests cannot run here, or empty when they can.
std::string NamespaceSupportMissing();

// A network index 1..200 that no other running test process holds, so test
// beds started at once pick different addresses.  Each kind of test bed has
// its own `family` of indexes (a lock file per index under /tmp).  index() is
// 0 when every index is taken.
class NetLease {
 public:
  explicit NetLease(const std::string& family);
  ~NetLease();
  NetLease(const NetLease&) = delete;
  NetLease& operator=(const NetLease&) = delete;
  int index() const { return idx_; }

 private:
  int idx_ = 0;
  int fd_ = -1;
};

}  // namespace testsupport
