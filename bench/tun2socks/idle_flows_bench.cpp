// Resident memory per idle TCP flow through the tunnel object.
//
// Opens N flows (default 500) from a simulated app through the tunnel to a
// local server process, moves 100 bytes each way on each, lets them go
// idle, and prints the process's resident memory and thread count per flow
// beside the targets (under 24 KiB per idle flow, under 64 threads in all).
//
//   ztun2socks_idle_bench [flows]
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <thread>

#include "bench/bench_support.h"
#include "core/tun2socks/buffer_pool.h"
#include "core/tun2socks/tunnel.h"
#include "packetstack/testpkt.h"
#include "platform/base/sysnet.h"
#include "tests/support/support.h"
#include "platform/base/runtime.h"
#include "platform/base/sync.h"

using namespace std::chrono_literals;
using core::testpkt::AP;
using core::testpkt::Bytes;

namespace {

// The key must carry its colon and sit at the start of a line: std::stol then skips the blanks
// after it and stops before the unit. "VmRSS:" gives KiB, "Threads:" a plain count, and a key
// without a line gives -1.
long statusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

// Stands in for the app's side of the tunnel device. Write queues a copy of a packet under mu and
// wakes the waiter; next() takes packets out again, so the main thread can follow one flow at a
// time.
class QueueWriter : public tun2socks::TunWriter {
 public:
  base::Error Close() override { return {}; }
  base::IoResult Write(std::span<const uint8_t> p) override {
    std::lock_guard lk(mu);
    q.emplace_back(p.begin(), p.end());
    cv.notify_all();
    return {p.size(), {}};
  }
  // The next packet to `app` matching `want`, within 5 s.
  std::optional<core::testpkt::Pkt> next(const base::AddrPort& app, const std::function<bool(const core::testpkt::Pkt&)>& want) {
    std::unique_lock lk(mu);
    std::optional<core::testpkt::Pkt> got;
    // The predicate runs with mu held and rescans the whole queue after each wake-up. Packets that
    // do not match stay queued for a later call; on a timeout the result stays empty.
    cv.wait_for(lk, 5s, [&] {
      for (auto it = q.begin(); it != q.end(); ++it) {
        auto p = core::testpkt::parse(*it);
        if (p.dst == app && want(p)) {
          got = p;
          q.erase(it);
          return true;
        }
      }
      return false;
    });
    return got;
  }
  void clear() {
    std::lock_guard lk(mu);
    q.clear();
  }
  std::mutex mu;
  base::CondVar cv;
  std::deque<Bytes> q;
};

}  // namespace

int main(int argc, char** argv) {
  const int flows = argc > 1 ? std::atoi(argv[1]) : 500;
  // Each flow holds a socket here and one in the server (which inherits
  // the limit).
  benchsupport::RaiseOpenFiles(rlim_t(flows) * 2 + 1024);
  testsupport::TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);

  // The server: answers each connection's first 100 bytes, then idles.
  const uint16_t port = testsupport::FreePort(false);
  // The server is a separate process, so its memory does not enter our VmRSS. It stops watching a
  // connection after one read, and the keep list holds the socket open, which is what leaves the
  // flow idle instead of closed.
  testsupport::Process server({::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3", "-c",
                               "import selectors, socket, sys\n"
                               "sel = selectors.DefaultSelector()\n"
                               "ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                               "ls.bind(('127.0.0.1', int(sys.argv[1]))); ls.listen(4096); ls.setblocking(False)\n"
                               "sel.register(ls, selectors.EVENT_READ)\n"
                               "keep = []\n"
                               "while True:\n"
                               "    for key, _ in sel.select():\n"
                               "        if key.fileobj is ls:\n"
                               "            c, _ = ls.accept(); c.setblocking(False); keep.append(c)\n"
                               "            sel.register(c, selectors.EVENT_READ)\n"
                               "        else:\n"
                               "            c = key.fileobj\n"
                               "            try:\n"
                               "                d = c.recv(65536)\n"
                               "            except OSError:\n"
                               "                d = b''\n"
                               "            sel.unregister(c)\n"
                               "            if d: c.send(d)\n",
                               std::to_string(port)});
  if (!testsupport::WaitTCP("127.0.0.1:" + std::to_string(port), 10s)) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }

  auto sd = std::make_shared<config::StreamDialer>();
  sd->ConnType = config::ConnType::kTunneled;
  const std::string serverAddr = "127.0.0.1:" + std::to_string(port);
  sd->Dial = [serverAddr](const base::Context& ctx, std::string_view) { return base::DialTCP(ctx, serverAddr); };
  auto pl = std::make_shared<config::PacketListener>(
      config::ConnectionProviderInfo{config::ConnType::kTunneled, serverAddr},
      std::make_shared<config::FuncPacketSocketListener>(
          [](const base::Context&) { return base::ListenUDP("127.0.0.1:0"); }));
  auto client = std::make_shared<vestrel::Client>(sd, pl);
  auto writer = std::make_shared<QueueWriter>();
  auto r = tun2socks::ConnectVestrelTunnel(writer, client, true);
  if (r.Error) {
    std::fprintf(stderr, "tunnel: %s\n", r.Error->Error().c_str());
    return 1;
  }
  auto t = r.Tunnel;
  // Let the tunnel's start-up settle first, so its own memory and threads land in the baseline and
  // are not charged to the flows.
  std::this_thread::sleep_for(500ms);
  const long rss0 = statusKiB("VmRSS:"), threads0 = statusKiB("Threads:");
  const size_t tasks0 = base::TaskPoolStats().tasks;

  const Bytes payload(100, 'b');
  int ok = 0, noSynAck = 0, noEcho = 0;
  std::string missed;  // the first flows that did not come up, and at which step
  auto miss = [&](int i, const char* step) {
    // The length is tested before appending, so the list may end slightly past 200 characters.
    if (missed.size() < 200) missed += " " + std::to_string(i) + ":" + step;
  };
  // Flows come up one after another: handshake, request, echo, final ACK. A step that gets no
  // answer costs its 5 s wait and the flow is skipped.
  for (int i = 0; i < flows; ++i) {
    // The flow index fills the last two octets: flow 300 becomes 10.0.1.44. The source port is
    // shared, so the address alone tells flows apart, and it repeats after 65536 flows.
    const base::AddrPort app(base::IPAddr::V4(10, 0, uint8_t(i >> 8), uint8_t(i & 0xFF)), 40000);
    const base::AddrPort dst = AP("10.1.0.1:80");
    (void)t->Write(core::testpkt::tcpPacket(app, dst, core::testpkt::SYN, 1000, 0));
    auto synack = writer->next(app, [](const core::testpkt::Pkt& p) { return p.has(core::testpkt::SYN | core::testpkt::ACK); });
    if (!synack) {
      ++noSynAck;
      miss(i, "syn-ack");
      continue;
    }
    // A SYN uses up one sequence number. The same holds for our side: SYN at 1000, data from 1001,
    // and after 100 bytes the last ACK carries 1101.
    uint32_t rcv = synack->seq + 1;
    (void)t->Write(core::testpkt::tcpPacket(app, dst, core::testpkt::ACK | core::testpkt::PSH, 1001, rcv, payload));
    // A bare ACK of the request has no payload, so it is passed over here and stays queued until
    // clear().
    auto echo = writer->next(app, [](const core::testpkt::Pkt& p) { return !p.payload.empty(); });
    if (!echo) {
      ++noEcho;
      miss(i, "echo");
      continue;
    }
    // Acknowledging the echoed bytes leaves the tunnel's TCP without unacknowledged data to keep
    // or resend while the flow idles.
    rcv = echo->seq + uint32_t(echo->payload.size());
    (void)t->Write(core::testpkt::tcpPacket(app, dst, core::testpkt::ACK, 1101, rcv));
    ++ok;
  }
  // Packets left in the queue would count as flow memory, so they are dropped before the second
  // reading.
  writer->clear();
  std::this_thread::sleep_for(2s);
  const long rss1 = statusKiB("VmRSS:"), threads1 = statusKiB("Threads:");
  std::printf("idle flows: %d of %d established\n", ok, flows);
  if (ok < flows) {
    std::printf("not up: %d without a SYN-ACK, %d without the echo within 5 s (flow:step:%s)\n", noSynAck, noEcho,
                missed.c_str());
  }
  // The growth is divided by the flows that came up, not by those asked for: 10000 KiB over 500
  // flows is 20.0 KiB, which meets the target. With none up the result is 0 instead of a division
  // by zero.
  const double perFlow = ok > 0 ? double(rss1 - rss0) / ok : 0.0;
  std::printf("resident memory: %ld KiB -> %ld KiB, %.1f KiB per idle flow (target < 24: %s)\n", rss0, rss1, perFlow,
              perFlow < 24 ? "met" : "MISSED");
  // The target is compared with the total after the flows are up, while the printed per-flow
  // figure uses the growth.
  std::printf("threads: %ld -> %ld, %.2f per idle flow (target < 64 in all: %s)\n", threads0, threads1,
              ok > 0 ? double(threads1 - threads0) / ok : 0.0, threads1 < 64 ? "met" : "MISSED");
  std::printf("relay buffers lent out while idle: %zu\n", tun2socks::tcpRelayPool().Outstanding());
  // Flush now, so the measurements are out even if the teardown stalls or the process dies in it.
  std::fflush(stdout);
  // The tunnel waits a bounded time for its stack to close; the flows'
  // tasks may still be ending after, and must have ended before the
  // process does (they use what its exit destroys).
  const size_t tasksBefore = tasks0;
  // Both teardown times count from here, so the second includes the first.
  const auto t0 = std::chrono::steady_clock::now();
  t->Disconnect();
  const double disconnectS = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const bool ended = base::WaitForTasksAtExit(120s);
  const size_t left = base::TaskPoolStats().tasks;
  // The counts are unsigned, so the baseline is subtracted only when more tasks than that remain;
  // otherwise the difference would wrap.
  std::printf("teardown: Disconnect returned after %.1f s, the flows' tasks had ended after %.1f s (%zu left%s)\n",
              disconnectS, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
              left > tasksBefore ? left - tasksBefore : 0, ended ? "" : ", still running");
  std::fflush(stdout);
  // The exit status reflects whether the flows came up; a missed memory or thread target is only
  // printed.
  return ok == flows ? 0 : 1;
}
