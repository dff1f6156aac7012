/*
 * Backs the tests with throwaway resources: child processes, echo servers, ports, temporary
 * folders and network namespaces. Shell work, chiefly the ip commands, goes through Run, which
 * folds every outcome into a status and a text. Constructors here do not report failure by
 * throwing; they leave an empty or false state that callers check, and destructors use the same
 * state to decide what to undo. SsServer joins several pieces: it picks a port, starts a Process
 * and then watches /proc until that child owns its sockets.
 */
#include <sys/file.h>
#include "tests/support/support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace testsupport {

namespace fs = std::filesystem;

bool IsRoot() { return ::geteuid() == 0; }

bool Eventually(const std::function<bool()>& pred, base::Duration limit) {
  const auto end = base::Now() + limit;
  while (base::Now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so a zero limit still asks once and a condition met during
  // the final sleep counts.
  return pred();
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied before the change, since getenv's pointer may not survive setenv. An
  // empty old_ means the variable was unset, which differs from set to "".
  if (const char* v = std::getenv(name)) old_ = v;
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string FindBinary(const std::string& name) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

CmdResult Run(const std::string& cmd) {
  CmdResult r;
  // The parentheses make the redirection cover a compound command: in "a && b" the errors of both
  // parts are captured.
  std::string full = "(" + cmd + ") 2>&1";
  FILE* f = ::popen(full.c_str(), "r");
  if (!f) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) r.output.append(buf.data(), n);
  int st = ::pclose(f);
  // A shell ended by a signal has no exit status and reports -1, as a failed popen does.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

uint16_t FreePort(bool both) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss;
    // Port 0 lets the kernel choose; getsockname then tells which port it gave. The TCP socket
    // stays open while the same number is tried for UDP.
    socklen_t len = base::AddrPort{base::IPAddr::V4(127, 0, 0, 1), 0}.ToSockaddr(&ss);
    ::bind(t, reinterpret_cast<sockaddr*>(&ss), len);
    len = sizeof ss;
    ::getsockname(t, reinterpret_cast<sockaddr*>(&ss), &len);
    uint16_t port = base::AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)).port;
    bool free = true;
    if (both) {
      int u = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_storage us;
      socklen_t ul = base::AddrPort{base::IPAddr::V4(127, 0, 0, 1), port}.ToSockaddr(&us);
      free = ::bind(u, reinterpret_cast<sockaddr*>(&us), ul) == 0;
      ::close(u);
    }
    ::close(t);
    if (free) return port;
  }
  // 0 means that no attempt out of 100 found a number free for both protocols.
  return 0;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/zephlin-test-XXXXXX";
  char* p = ::mkdtemp(tmpl);
  path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  // "/tmp" is the fallback when mkdtemp failed; it is shared and must not be removed.
  if (path_ != "/tmp") fs::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  std::ofstream(File(name), std::ios::binary) << content;
}

Process::Process(std::vector<std::string> argv, const std::string& netns) {
  char tmpl[] = "/tmp/zephlin-proc-XXXXXX";
  int lfd = ::mkstemp(tmpl);
  logPath_ = tmpl;
  if (!netns.empty()) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", netns});
  }
  pid_ = ::fork();
  // The child leads a process group of its own, numbered like its pid, so Stop can reach its
  // descendants through -pid_. When execvp fails, _exit ends the child with 127 without running
  // the parent's exit handlers.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(lfd, 1);
    ::dup2(lfd, 2);
    int nul = ::open("/dev/null", O_RDONLY);
    ::dup2(nul, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(lfd);
}

Process::~Process() {
  Stop();
  ::unlink(logPath_.c_str());
}

bool Process::Running() {
  if (pid_ <= 0) return false;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // The child has been reaped and its pid may be reused, so forgetting it keeps Stop from
    // signalling a stranger.
    pid_ = -1;
    return false;
  }
  return true;
}

void Process::Stop() {
  // This guard matters beyond saving work: kill with a pid of -1 would signal every process the
  // caller may signal.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  // Allows about 2 seconds (100 waits of 20 ms) for a clean exit before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    ::usleep(20000);
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int st;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
}

std::string Process::Log() const {
  std::ifstream f(logPath_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool WaitTCP(const std::string& addr, base::Duration timeout, const std::string& netns) {
  auto end = base::Now() + timeout;
  while (base::Now() < end) {
    if (netns.empty()) {
      // Each dial gets at most 500 ms, so one hanging attempt cannot use up the whole timeout.
      auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(500));
      auto c = base::DialTCP(ctx, addr);
      cancel();
      if (c) {
        (*c)->Close();
        return true;
      }
    } else {
      // This process's own sockets belong to its own namespace, so the connect is made by a bash
      // started inside the other one.
      auto hp = base::SplitHostPort(addr);
      if (hp && Run("ip netns exec " + netns + " bash -c 'exec 3<>/dev/tcp/" + hp->first + "/" + hp->second +
                    "' 2>/dev/null")
                    .ok())
        return true;
    }
    ::usleep(20000);
  }
  return false;
}

namespace {

// Whether process `pid` holds a socket of `proto` ("tcp", "udp") bound to
// `port` (for TCP, listening), seen in its own network namespace.
bool holdsPort(pid_t pid, uint16_t port, const std::string& proto) {
  // The net tables list the sockets of the whole namespace, not just this process's. Matching
  // inodes are therefore collected first, then looked for among the process's open descriptors,
  // whose links read like "socket:[12345]".
  std::vector<std::string> inodes;
  for (const char* v6 : {"", "6"}) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/net/" + proto + v6);
    std::string line;
    std::getline(f, line);  // the header
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      if (!(in >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      auto colon = local.rfind(':');
      // Ports are in hex after the last colon: "0100007F:20C4" is port 8388.
      if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      // 0A is the LISTEN state; established connections on the same port do not count.
      if (proto == "tcp" && st != "0A") continue;
      inodes.push_back("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    // A descriptor closed since the listing only sets ec and is skipped.
    if (!ec && std::find(inodes.begin(), inodes.end(), target.string()) != inodes.end()) return true;
  }
  return false;
}

}  // namespace

SsServer::SsServer(const std::string& cipher, const std::string& password, const std::string& ip,
                   const std::string& netns)
    : ip_(ip) {
  std::string bin = FindBinary("ss-server");
  if (bin.empty()) return;
  for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
    port_ = FreePort(true);
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{bin, "-s", ip_, "-p", std::to_string(port_), "-k", password, "-m", cipher, "-u",
                                 "-t", "60", "--no-delay"},
        netns);
    // The free port may be taken by another process before the server binds
    // it (the server then exits, while a connect still finds the other's
    // listener): ready is when the server itself holds both its sockets.
    const auto end = base::Now() + std::chrono::seconds(5);
    // A child that exits early ends the wait at once, and the next attempt takes a new port.
    while (!ok_ && base::Now() < end && proc_->Running()) {
      ok_ = holdsPort(proc_->pid(), port_, "tcp") && holdsPort(proc_->pid(), port_, "udp");
      if (!ok_) ::usleep(20000);
    }
  }
}

TCPEchoServer::TCPEchoServer() {
  auto ln = base::ListenTCP("127.0.0.1:0");
  if (!ln) return;
  ln_ = std::move(*ln);
  addr_ = ln_->Addr();
  th_ = std::thread([this] {
    for (;;) {
      auto c = ln_->Accept();
      if (!c) return;
      base::StreamConnPtr conn = *c;
      // The detached thread owns a reference to the connection and uses nothing of the server, so
      // it may outlive it.
      std::thread([conn] {
        std::vector<uint8_t> buf(64 * 1024);
        base::Copy(*conn, *conn, buf);
        conn->CloseWrite();
        conn->Close();
      }).detach();
    }
  });
}

TCPEchoServer::~TCPEchoServer() {
  // Closing comes first: it makes the blocked Accept fail, which ends the loop that join waits
  // for.
  if (ln_) ln_->Close();
  if (th_.joinable()) th_.join();
}

UDPEchoServer::UDPEchoServer() {
  auto s = base::ListenUDP("127.0.0.1:0");
  if (!s) return;
  sock_ = *s;
  addr_ = *base::AddrPort::Parse(sock_->LocalAddr().address);
  th_ = std::thread([this] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = sock_->ReadFrom(buf);
      if (r.err) return;
      sock_->WriteTo(std::span<const uint8_t>(buf.data(), r.n), r.from);
    }
  });
}

UDPEchoServer::~UDPEchoServer() {
  if (sock_) sock_->Close();
  if (th_.joinable()) th_.join();
}

Netns::Netns(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // The pid separates test processes and the counter separates objects within one: prefix "zprobe"
  // in process 4321 first gives "zprobe-4321-0".
  name_ = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  ok_ = Run("ip netns add " + name_).ok() && Run("ip -n " + name_ + " link set lo up").ok();
}

Netns::~Netns() {
  if (!ok_) return;
  // Kill whatever still runs inside before removing the namespace.
  Run("ip netns pids " + name_ + " | xargs -r kill -9");
  Run("ip netns del " + name_);
}

CmdResult Netns::Exec(const std::string& cmd) const {
  // The whole command line runs inside the namespace: a compound command
  // ("a && b", pipes) must not leave its later parts in this one.
  std::string quoted = "'";
  for (char c : cmd) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
      // quote added and the string reopened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return Run("ip netns exec " + name_ + " sh -c " + quoted);
}

bool LinkNamespaces(const std::string& nsA, const std::string& ifA, const std::string& addrA, const std::string& nsB,
                    const std::string& ifB, const std::string& addrB) {
  auto inNs = [](const std::string& ns) { return ns.empty() ? std::string() : " netns " + ns; };
  auto ipn = [](const std::string& ns) { return ns.empty() ? std::string("ip") : "ip -n " + ns; };
  // Each end is created directly in its namespace, so no later move is needed.
  if (!Run("ip link add " + ifA + inNs(nsA) + " type veth peer name " + ifB + inNs(nsB)).ok()) return false;
  return Run(ipn(nsA) + " addr add " + addrA + " dev " + ifA).ok() &&
         Run(ipn(nsB) + " addr add " + addrB + " dev " + ifB).ok() &&
         Run(ipn(nsA) + " link set " + ifA + " up").ok() && Run(ipn(nsB) + " link set " + ifB + " up").ok();
}

std::string NamespaceSupportMissing() {
  if (!IsRoot()) return "needs root to create network namespaces";
  if (FindBinary("ip").empty()) return "iproute2 (ip) is not installed";
  // Only a real attempt shows whether namespaces work; the probe is deleted on return.
  Netns probe("zprobe");
  if (!probe.ok()) return "this machine cannot create network namespaces";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is not available";
  return "";
}

NetLease::NetLease(const std::string& family) {
  for (int i = 1; i <= 200; ++i) {
    const std::string path = "/tmp/zephlin-" + family + "-net-" + std::to_string(i) + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    // The lock belongs to the open descriptor, so the kernel drops it even when the test crashes,
    // and a leftover file does not block its index. O_CLOEXEC keeps programs started by the test
    // from holding it on.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      idx_ = i;
      fd_ = fd;
      return;
    }
    ::close(fd);
  }
}

NetLease::~NetLease() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace testsupport
