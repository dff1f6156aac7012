// The packet path end to end: real applications in a network namespace
// whose default route is a TUN device, the tunnel object between that TUN
// and a Shadowsocks client, and real servers behind ss-server.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/tun2socks/ipv6_refusal.h"
#include "core/tun2socks/tcp_handler.h"
#include "core/tun2socks/tunnel.h"
#include "packetstack/lwip_stack.h"
#include "platform/base/log.h"
#include "tests/integration/tun2socks/testbed.h"

namespace t2stest {
namespace {

#define SKIP_UNLESS_READY(bed)                                                  \
  do {                                                                          \
    if (!(bed).error().empty()) {                                               \
      std::string missing = testsupport::NamespaceSupportMissing();             \
      if (!missing.empty()) GTEST_SKIP() << "packet path test needs " << missing; \
      FAIL() << "test network: " << (bed).error();                              \
    }                                                                           \
  } while (0)

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST(Tun2socksE2E, CurlFetchesASmallPage) {
  Testbed bed({});
  SKIP_UNLESS_READY(bed);
  auto r = bed.App("curl -sS --max-time 30 http://" + bed.serverIP() + ":8080/small.txt");
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(r.output, "hello through the tunnel\n");
  EXPECT_TRUE(bed.tunnel().IsConnected());
  EXPECT_GT(tun2socks::SessionTrafficUp.load(), 0u);
  EXPECT_GT(tun2socks::SessionTrafficDown.load(), 0u);
}

TEST(Tun2socksE2E, CurlFetches50MBByteForByte) {
  Testbed bed({});
  SKIP_UNLESS_READY(bed);
  EXPECT_TRUE(CurlFetchesByteForByte(bed, 50u << 20, 240));
}


TEST(Tun2socksE2E, DigGetsItsAnswerOverUDP) {
  BedOptions o;
  o.dns = true;
  Testbed bed(o);
  SKIP_UNLESS_READY(bed);
  // +ignore: a truncated answer is not retried over TCP, so only a real UDP
  // answer carries the address.
  auto r = bed.App("dig @" + bed.serverIP() + " example.test A +short +ignore +tries=2 +time=5");
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(trim(r.output), "10.1.2.3");
}

TEST(Tun2socksE2E, WithoutUDPDigIsTruncatedAndRetriesOverTCP) {
  BedOptions o;
  o.dns = true;
  o.udpEnabled = false;
  Testbed bed(o);
  SKIP_UNLESS_READY(bed);
  auto r = bed.App("dig @" + bed.serverIP() + " example.test A +tries=2 +time=5");
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_NE(r.output.find("Truncated, retrying in TCP mode"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("10.1.2.3"), std::string::npos) << r.output;

  // The truncated UDP answer on its own: QR and TC set, no error.
  auto t = bed.App("dig @" + bed.serverIP() + " example.test A +ignore +tries=1 +time=5");
  EXPECT_NE(t.output.find("status: NOERROR"), std::string::npos) << t.output;
  EXPECT_NE(t.output.find(" tc"), std::string::npos) << t.output;
  EXPECT_EQ(t.output.find("10.1.2.3"), std::string::npos) << t.output;
}

TEST(Tun2socksE2E, Iperf3UploadAndDownload) {
  BedOptions o;
  o.iperf = true;
  o.http = false;
  Testbed bed(o);
  SKIP_UNLESS_READY(bed);
  auto up = bed.App("iperf3 -c " + bed.serverIP() + " -p 5201 -t 2", 90);
  ASSERT_TRUE(up.ok()) << up.output;
  EXPECT_NE(up.output.find("receiver"), std::string::npos) << up.output;
  auto down = bed.App("iperf3 -c " + bed.serverIP() + " -p 5201 -t 2 -R", 90);
  ASSERT_TRUE(down.ok()) << down.output;
  EXPECT_NE(down.output.find("receiver"), std::string::npos) << down.output;
}

// A server that reads until the client's FIN, notes what it got, then
// answers with it.
const char* kDrainThenAnswer = R"(
import hashlib, socket, sys
ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind((sys.argv[1], int(sys.argv[2]))); ls.listen(8)
while True:
    c, _ = ls.accept()
    h = hashlib.sha256(); n = 0
    while True:
        b = c.recv(65536)
        if not b: break
        h.update(b); n += len(b)
    if n > 0:
        open(sys.argv[3], "w").write("got %d %s" % (n, h.hexdigest()))
    try:
        c.sendall(("got %d %s\n" % (n, h.hexdigest())).encode())
    except OSError:
        pass
    c.close()
)";

// The app sends a body and half-closes: the server reads every byte and then
// the end of the stream.  (ss-server ends the whole connection when its
// client half-closes, so the server's answer after the FIN cannot come back
// through it; the relay's half-close both ways is covered by the unit tests.)
// Waits (bounded) for a file to hold something; returns its content.
std::string waitFile(const std::string& path, int tenths = 600) {
  std::string got;
  for (int i = 0; i < tenths && got.empty(); ++i) {
    got = trim(testsupport::Run("cat " + path + " 2>/dev/null").output);
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return got;
}

// The app sends `dataExpr` (a Python expression) to a server that drains
// it, then half-closes; the server must have seen every byte (length and
// digest) once the app's side is done.
void uploadThenHalfCloseArrivesWhole(Testbed& bed, const std::string& dataExpr, int maxSeconds) {
  const std::string seen = bed.dir().File("server-saw");
  auto srv = bed.StartIn(bed.srvNs(),
                         {Python(), bed.Script("drain.py", kDrainThenAnswer), bed.serverIP(), "9100", seen});
  ASSERT_TRUE(testsupport::WaitTCP(bed.serverIP() + ":9100", std::chrono::seconds(15))) << srv->Log();
  const std::string client = bed.Script("upload.py", R"(
import hashlib, random, socket, sys
data = )" + dataExpr + R"(
s = socket.create_connection((sys.argv[1], 9100), timeout=60)
s.sendall(data)
s.shutdown(socket.SHUT_WR)
try:
    while s.recv(65536):
        pass
except OSError:
    pass
print("got %d %s" % (len(data), hashlib.sha256(data).hexdigest()))
)");
  auto r = bed.App(Python() + " " + client + " " + bed.serverIP(), maxSeconds);
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(waitFile(seen, 300), trim(r.output));
}

TEST(Tun2socksE2E, AppHalfCloseReachesTheServerAfterAllData) {
  Testbed bed({});
  SKIP_UNLESS_READY(bed);
  uploadThenHalfCloseArrivesWhole(bed, "bytes(range(256)) * 4096", 60);
}

// Through the TUN in offload mode and the platform's packet flow: the app's
// upload reaches the stack as super-packets, the download leaves it as merged
// writes; both arrive byte for byte.
TEST(Tun2socksE2E, OffloadPacketFlowCarriesBulkBothWaysByteForByte) {
  BedOptions o;
  o.packetFlow = true;
  Testbed bed(o);
  SKIP_UNLESS_READY(bed);
  ASSERT_TRUE(CurlFetchesByteForByte(bed, 20u << 20, 120));
  uploadThenHalfCloseArrivesWhole(bed, "random.Random(7).randbytes(20 * 1024 * 1024)", 130);
}

TEST(Tun2socksE2E, AppResetTearsDownTheUpstream) {
  Testbed bed({});
  SKIP_UNLESS_READY(bed);
  const std::string ready = bed.dir().File("flood-ready");
  const std::string marker = bed.dir().File("upstream-ended");
  // Sends to its one client until the connection breaks, then leaves a marker.
  auto srv = bed.StartIn(bed.srvNs(), {Python(), bed.Script("flood.py", R"(
import socket, sys
ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind((sys.argv[1], 9101)); ls.listen(1)
open(sys.argv[2], "w").write("ready")
c, _ = ls.accept()
chunk = b"x" * 65536
try:
    for _ in range(20000):
        c.sendall(chunk)
    open(sys.argv[3], "w").write("never broke")
except OSError as e:
    open(sys.argv[3], "w").write("broke")
)"),
                                      bed.serverIP(), ready, marker});
  ASSERT_EQ(waitFile(ready, 150), "ready") << srv->Log();
  auto r = bed.App(Python() + " -c \"" +
                   "import socket, struct\n"
                   "s = socket.create_connection(('" + bed.serverIP() + "', 9101), timeout=30)\n"
                   "got = 0\n"
                   "while got < 1048576:\n"
                   "    b = s.recv(65536)\n"
                   "    if not b: break\n"
                   "    got += len(b)\n"
                   "s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
                   "s.close()\n"
                   "print('reset' if got >= 1048576 else 'eof at %d' % got)\"");
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(trim(r.output), "reset");
  // The proxy connection is flush-closed at once: the server's sends break.
  EXPECT_EQ(waitFile(marker), "broke") << srv->Log();
}

TEST(Tun2socksE2E, ServerResetEndsTheAppConnection) {
  Testbed bed({});
  SKIP_UNLESS_READY(bed);
  auto srv = bed.StartIn(bed.srvNs(), {Python(), bed.Script("rst.py", R"(
import socket, struct, sys
ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind((sys.argv[1], 9102)); ls.listen(8)
while True:
    c, _ = ls.accept()
    try:
        c.sendall(b"y" * 100)
    except OSError:
        pass
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    c.close()
)"),
                                      bed.serverIP()});
  ASSERT_TRUE(testsupport::WaitTCP(bed.serverIP() + ":9102", std::chrono::seconds(15))) << srv->Log();
  auto r = bed.App(Python() + " -c \"" +
                   "import socket\n"
                   "s = socket.create_connection(('" + bed.serverIP() + "', 9102), timeout=30)\n"
                   "got = 0\n"
                   "try:\n"
                   "    while True:\n"
                   "        b = s.recv(65536)\n"
                   "        if not b: break\n"
                   "        got += len(b)\n"
                   "    print('ended', got)\n"
                   "except ConnectionResetError:\n"
                   "    print('reset', got)\"");
  ASSERT_TRUE(r.ok()) << r.output;  // no time-out: the app's connection ended
  const std::string out = trim(r.output);
  // A reset may discard what the server sent just before it; what matters
  // is that the app's connection ends instead of hanging.
  EXPECT_TRUE(out.rfind("ended ", 0) == 0 || out.rfind("reset ", 0) == 0) << out;
}

TEST(Tun2socksE2E, IPv6IsRefusedAtOnce) {
  BedOptions o;
  o.ipv6 = true;
  Testbed bed(o);
  SKIP_UNLESS_READY(bed);
  const int64_t before = tun2socks::ipv6RefusalCount();
  auto tcp = bed.App("curl -6 -sS --max-time 20 http://[" + bed.serverIP6() + "]:8080/small.txt");
  // curl's "couldn't connect" (7): the reset came back, no time-out.
  EXPECT_EQ(tcp.status, 7) << tcp.output;

  auto udp = bed.App(Python() + " -c \"" +
                     "import socket\n"
                     "s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
                     "s.connect(('" + bed.serverIP6() + "', 9999))\n"
                     "s.settimeout(10)\n"
                     "s.send(b'hello')\n"
                     "try:\n"
                     "    s.recv(100); print('answered')\n"
                     "except ConnectionRefusedError:\n"
                     "    print('refused')\n"
                     "except socket.timeout:\n"
                     "    print('timeout')\"");
  EXPECT_EQ(trim(udp.output), "refused");
  EXPECT_GE(tun2socks::ipv6RefusalCount() - before, 2);
}

// The server accepts and never reads.
const char* kNeverRead = R"(
import socket, sys, time
ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind((sys.argv[1], 9103)); ls.listen(8)
conns = []
while True:
    c, _ = ls.accept()
    conns.append(c)
)";

TEST(Tun2socksE2E, StalledUpstreamDoesNotHoldUpOtherFlowsAndIsReapedByTheGuard) {
  std::mutex guardMu;
  std::vector<std::string> guardLines;
  slog::SetSink([&](std::string_view line) {
    if (line.find("T2SGUARD") == std::string_view::npos) return;
    std::lock_guard lk(guardMu);
    guardLines.emplace_back(line);
  });
  struct SinkReset {
    ~SinkReset() { slog::SetSink(nullptr); }
  } sinkReset;
  Testbed bed({});
  SKIP_UNLESS_READY(bed);
  const std::string www = bed.dir().path() + "/www";
  ASSERT_TRUE(testsupport::Run("head -c 8388608 /dev/urandom > " + www + "/mid.bin").ok());
  auto srv = bed.StartIn(bed.srvNs(), {Python(), bed.Script("never.py", kNeverRead), bed.serverIP()});
  ASSERT_TRUE(testsupport::WaitTCP(bed.serverIP() + ":9103", std::chrono::seconds(15))) << srv->Log();

  const std::string progress = bed.dir().File("stalled-progress");
  const std::string result = bed.dir().File("stalled-result");
  auto stalled = bed.StartIn(bed.appNs(), {Python(), bed.Script("stalled.py", R"(
import socket, sys
s = socket.create_connection((sys.argv[1], 9103), timeout=None)
chunk = b"z" * 65536
sent = 0
try:
    for _ in range(2048):
        s.sendall(chunk)
        sent += len(chunk)
        open(sys.argv[2], "w").write(str(sent))
    open(sys.argv[3], "w").write("finished")
except OSError as e:
    open(sys.argv[3], "w").write("reset")
)"),
                                                      bed.serverIP(), progress, result});
  // Wait until the stalled writer has stopped making progress.
  std::string last;
  int still = 0;
  for (int i = 0; i < 300 && still < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string now = testsupport::Run("cat " + progress + " 2>/dev/null").output;
    still = (!now.empty() && now == last) ? still + 1 : 0;
    last = now;
  }
  ASSERT_GE(still, 10) << "the stalled writer never stalled";

  // Another flow moves its whole body meanwhile.
  auto want = testsupport::Run("sha256sum " + www + "/mid.bin | cut -d' ' -f1");
  const std::string out = bed.dir().File("mid.got");
  auto r = bed.App("curl -sS --max-time 25 -o " + out + " http://" + bed.serverIP() + ":8080/mid.bin", 30);
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(trim(testsupport::Run("sha256sum " + out + " | cut -d' ' -f1").output), trim(want.output));
  // The stalled one is still stalled.
  EXPECT_EQ(testsupport::Run("cat " + result + " 2>/dev/null").output, "");

  // The stall guard resets the stalled flow in the end.
  std::string res;
  for (int i = 0; i < 900 && res.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    res = testsupport::Run("cat " + result + " 2>/dev/null").output;
  }
  EXPECT_EQ(res, "reset");
  const std::string stats = core::GuardStats();
  EXPECT_EQ(stats.find("recvStall=0"), std::string::npos) << stats;
  EXPECT_EQ(stats.find("flowReset=0"), std::string::npos) << stats;

  // The guard's own line, and the counters summed up at disconnect.
  bed.Stop();
  slog::SetSink(nullptr);
  std::lock_guard lk(guardMu);
  bool stallLine = false, summary = false;
  for (const auto& l : guardLines) {
    stallLine = stallLine || l.find("T2SGUARD r2 recv-stall") != std::string::npos;
    summary = summary || (l.find("T2SGUARD tcpconn guards:") != std::string::npos &&
                          l.find("recvStall=0") == std::string::npos);
  }
  EXPECT_TRUE(stallLine);
  EXPECT_TRUE(summary);
}
// Counts of the test process's open files and threads: the tunnel's dials,
// relays and sockets live here.
size_t entries(const char* dir) {
  std::filesystem::directory_iterator it(dir);
  return static_cast<size_t>(std::distance(begin(it), end(it)));
}
size_t openFiles() { return entries("/proc/self/fd"); }
size_t threads() { return entries("/proc/self/task"); }

// Opens a connection every 20 ms for the given seconds; each sends a
// request and gives up after 0.2 s without an answer, closing with a reset
// (linger 0) or staying open ("hold").  Prints how many connections saw a
// reset of their own by then.
const char* kGiveUp = R"(
import socket, struct, sys, time
host, secs, how = sys.argv[1], float(sys.argv[2]), sys.argv[3]
end = time.time() + secs
waiting, held, resets = [], [], 0
def settle(s):
    global resets
    try:
        s.recv(100)
    except BlockingIOError:
        pass
    except OSError:
        resets += 1
    if how == "reset":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    else:
        held.append(s)
while time.time() < end or waiting:
    now = time.time()
    if now < end:
        s = socket.create_connection((host, 8080), timeout=2)
        s.setblocking(False)
        try:
            s.sendall(b"GET /small.txt HTTP/1.0\r\n\r\n")
        except OSError:
            pass
        waiting.append((s, now))
    while waiting and waiting[0][1] < now - 0.2:
        settle(waiting.pop(0)[0])
    time.sleep(0.02)
print(resets)
)";

// During a server outage, apps that give up take their dials with them:
// open files and threads come back to where they were.
TEST(Tun2socksE2E, AppsGivingUpDuringAnOutageLeaveNoDialsBehind) {
  Testbed bed({.serverInServerNs = true});
  SKIP_UNLESS_READY(bed);
  ASSERT_TRUE(bed.App("curl -sS --max-time 10 http://" + bed.serverIP() + ":8080/small.txt").ok());
  ASSERT_TRUE(bed.DropServer());
  ASSERT_TRUE(testsupport::Eventually([] { return tun2socks::pendingDialCount() == 0; }));
  const size_t files0 = openFiles(), threads0 = threads();

  auto r = bed.App(Python() + " " + bed.Script("giveup.py", kGiveUp) + " " + bed.serverIP() + " 4 reset", 30);
  ASSERT_TRUE(r.ok()) << r.output;
  // About 180 attempts; each would hold a dial for minutes.
  EXPECT_TRUE(testsupport::Eventually([] { return tun2socks::pendingDialCount() == 0; }, std::chrono::seconds(5)))
      << tun2socks::pendingDialCount() << " dials still wait";
  EXPECT_TRUE(testsupport::Eventually([&] { return threads() <= threads0 + 4; }, std::chrono::seconds(5)))
      << threads() << " threads, " << threads0 << " before";
  EXPECT_LE(openFiles(), files0 + 4);
}

// Opens the given number of connections one after another, each sending a
// request and staying open, then waits (up to 10 s) until all but `spare`
// of them have seen a reset of their own.  Prints how many did.  Counting
// connections instead of time keeps the outcome the same on a busy machine.
const char* kHold = R"(
import socket, sys, time
host, count, spare = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
socks, resets = [], 0
for i in range(count):
    try:
        s = socket.create_connection((host, 8080), timeout=10)
        s.sendall(b"GET /small.txt HTTP/1.0\r\n\r\n")
        s.setblocking(False)
        socks.append(s)
    except OSError:
        resets += 1
end = time.time() + 10
while socks and resets < count - spare and time.time() < end:
    for s in list(socks):
        try:
            s.recv(100)
        except BlockingIOError:
            continue
        except OSError:
            resets += 1
        socks.remove(s)
    time.sleep(0.02)
print(resets)
)";

// Apps that keep waiting are bounded: beyond the limit of pending dials a
// connection is reset at once, and the stack's close ends the rest.
TEST(Tun2socksE2E, PendingDialsAreBoundedAndTheExcessIsResetAtOnce) {
  Testbed bed({.serverInServerNs = true});
  SKIP_UNLESS_READY(bed);
  struct LimitReset {
    ~LimitReset() { tun2socks::maxPendingDials.store(0); }
  } limitReset;
  constexpr int kLimit = 16, kConnections = 48;
  tun2socks::maxPendingDials.store(kLimit);
  ASSERT_TRUE(bed.DropServer());
  const size_t files0 = openFiles(), threads0 = threads();

  auto r = bed.App(Python() + " " + bed.Script("hold.py", kHold) + " " + bed.serverIP() + " " +
                       std::to_string(kConnections) + " " + std::to_string(kLimit),
                   60);
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_GE(std::stoi(r.output), kConnections - kLimit) << "connections beyond the limit were not reset" << r.output;
  EXPECT_EQ(tun2socks::pendingDialCount(), kLimit);
  // A dial holds a task and a socket or two; the limit bounds them.
  EXPECT_LE(threads(), threads0 + kLimit + 8);
  EXPECT_LE(openFiles(), files0 + 3 * kLimit);

  bed.Stop();
  EXPECT_TRUE(testsupport::Eventually([] { return tun2socks::pendingDialCount() == 0; }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace t2stest
