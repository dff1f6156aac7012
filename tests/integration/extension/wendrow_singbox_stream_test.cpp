// Wendrow with a "singbox" options document, through its TUN in namespaces
// (the servers of pool_bed.h).  What one TCP connection gets beyond bytes
// both ways: a server that answers seconds after the app half-closed, and a
// server that speaks first, each behind the document's one outbound, a
// VLESS-over-TLS one and a Shadowsocks one (v2ray servers that themselves
// wait a minute for a late reply).  And a
// member that reaches its server through a detour (VLESS through the
// Shadowsocks server).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/integration/extension/pool_bed.h"

namespace {

using wendrowpool::PoolBed;

// In the server namespace: on `late`, read a question, wait `delay`
// seconds and answer (the client half-closes right after its question); on
// 25, greet at once as a mail server does.
const char* const kWssServerPy = R"PY(
import socket, sys, threading, time
ip, late, delay = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])

def late_answer(c):
    # The question, then `delay` seconds of silence (the client has
    # half-closed meanwhile; a relay need not pass its end on).
    data = b''
    while not data.endswith(b'?'):
        b = c.recv(65536)
        if not b:
            break
        data += b
    time.sleep(delay)
    c.sendall(b'late answer to ' + data)
    c.close()

def greet(c):
    c.sendall(b'220 wss.test ESMTP ready\r\n')
    c.settimeout(30)
    try:
        c.recv(1)
    except Exception:
        pass
    c.close()

def serve(s, fn):
    while True:
        c, _ = s.accept()
        threading.Thread(target=fn, args=(c,), daemon=True).start()

socks = []
for port in (late, 25):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((ip, port))
    s.listen(16)
    socks.append(s)
threading.Thread(target=serve, args=(socks[1], greet), daemon=True).start()
print('listening', flush=True)
serve(socks[0], late_answer)
)PY";

// In the app namespace: "late" sends a question, half-closes and prints
// what comes back until the server's end; "greet" writes nothing and
// prints the first line the server sends.
const char* const kWssClientPy = R"PY(
import socket, sys, time
ip, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.create_connection((ip, port), timeout=20)
s.settimeout(20)
if mode == 'late':
    # The question and the half-close at once, as `printf ... | nc -N`
    # sends them: the FIN may come while the tunnel still dials.
    s.sendall(b'question?')
    s.shutdown(socket.SHUT_WR)
data = b''
try:
    while True:
        b = s.recv(65536)
        if not b:
            break
        data += b
        if mode == 'greet' and b'\r\n' in data:
            break
except Exception as e:
    data += ('<%s after %r>' % (type(e).__name__, data)).encode()
print(data.decode(), end='')
)PY";

// The server side waits long for a late reply too: v2ray's own bounds after
// one direction ended are seconds.
const char* const kWssPeerPolicy = R"({"levels":{"0":{"uplinkOnly":60,"downlinkOnly":60}}})";

struct WssOutbound {
  const char* name;
  // The v2ray inbound (PORT for its port) and the document's outbound,
  // tagged "px", for a server at `ip`:`port`.
  std::string (*inbound)(const PoolBed& bed);
  std::string (*outbound)(const PoolBed& bed, uint16_t port);
};

std::string wssVlessIn(const PoolBed& bed) {
  return fmt::format(
    R"({{"port":PORT,"listen":"{}","protocol":"vless","settings":{{"decryption":"none","clients":[{{"id":"{}"}}]}},)"
    R"("streamSettings":{{"security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{}","keyFile":"{}"}}]}}}}}})",
    bed.server(), PoolBed::vlessUser(), bed.cert.certFile, bed.cert.keyFile);
}

std::string wssVlessOut(const PoolBed& bed, uint16_t port) {
  return fmt::format(
    R"({{"type":"vless","tag":"px","server":"{}","server_port":{},"uuid":"{}",)"
    R"("tls":{{"enabled":true,"server_name":"server.test","certificate":{}}}}})",
    bed.server(), port, PoolBed::vlessUser(), enginetest::PemLinesJSON(bed.cert.caPEM));
}

std::string wssSsIn(const PoolBed& bed) {
  return fmt::format(
    R"({{"port":PORT,"listen":"{}","protocol":"shadowsocks","settings":{{"method":"chacha20-ietf-poly1305",)"
    R"("password":"{}","network":"tcp"}}}})",
    bed.server(), PoolBed::ssPassword());
}

std::string wssSsOut(const PoolBed& bed, uint16_t port) {
  return fmt::format(
    R"({{"type":"shadowsocks","tag":"px","server":"{}","server_port":{},"method":"chacha20-ietf-poly1305",)"
    R"("password":"{}"}})",
    bed.server(), port, PoolBed::ssPassword());
}

class WendrowSingboxStream : public wendrowpool::PoolBedTest {
 protected:
  WendrowSingboxStream() : PoolBedTest("WSS_SHOW_LOG") {}
};

// The reply that comes 5 s after the app's half-close arrives whole, and the
// mail server's greeting reaches an app that never wrote, through each kind
// of outbound.
TEST_F(WendrowSingboxStream, ALateReplyAfterTheHalfCloseAndAServerFirstGreetingArrive) {
  bed.dir.Write("wss_server.py", kWssServerPy);
  bed.dir.Write("wss_client.py", kWssClientPy);
  const uint16_t late = testsupport::FreePort(false);
  testsupport::Process server({"python3", bed.dir.File("wss_server.py"), bed.server(), std::to_string(late), "6"},
                              bed.srvNetns());
  ASSERT_TRUE(testsupport::Eventually([&] { return server.Log().find("listening") != std::string::npos; }))
    << server.Log();
  const std::string client = "python3 " + bed.dir.File("wss_client.py") + " " + bed.server() + " ";

  for (const WssOutbound& o : {WssOutbound{"vless-tls", wssVlessIn, wssVlessOut},
                               WssOutbound{"shadowsocks", wssSsIn, wssSsOut}}) {
    SCOPED_TRACE(o.name);
    enginetest::V2ray peer(o.inbound(bed), bed.dir, bed.srvNetns(), bed.server(), kWssPeerPolicy);
    ASSERT_TRUE(peer.ok()) << peer.Log();
    const std::string doc =
      R"({"$type":"singbox","outbounds":[)" + o.outbound(bed, peer.port()) + R"(],"route":{"final":"px"}})";
    ASSERT_TRUE(bed.StartWendrow(doc)) << bed.WendrowLog();
    EXPECT_TRUE(bed.PageThrough(10));

    const auto answer = bed.App(client + std::to_string(late) + " late", 40);
    EXPECT_EQ(answer.output, "late answer to question?") << answer.output;

    const auto greeting = bed.App(client + "25 greet", 40);
    EXPECT_EQ(greeting.output, "220 wss.test ESMTP ready\r\n") << greeting.output;
    EXPECT_TRUE(bed.StopWendrow()) << bed.WendrowLog();
  }
}

// The URL-test group's member is a VLESS-over-TLS outbound whose "detour"
// is a Shadowsocks outbound: its connections to the VLESS server go through
// the Shadowsocks server.  `Wendrow check` names the Shadowsocks server as
// the first hop; a page and 50 MB cross byte for byte, and both servers see
// the connections.
TEST_F(WendrowSingboxStream, AMemberBehindADetourCarriesAPageAndBulk) {
  ASSERT_TRUE(testsupport::Run("head -c 52428800 /dev/urandom > " + bed.dir.path() + "/www/big.bin").ok());
  const std::string want = testsupport::Run("sha256sum < " + bed.dir.path() + "/www/big.bin").output;
  const std::string ip = bed.server();
  const std::string doc = fmt::format(
    R"({{"$type":"singbox","outbounds":[)"
    R"({{"type":"urltest","tag":"auto","outbounds":["chained"],"url":"http://{0}:8080/page.txt","interval":"10m"}},)"
    R"({{"type":"vless","tag":"chained","server":"{0}","server_port":{1},"uuid":"{2}","detour":"hop",)"
    R"("tls":{{"enabled":true,"server_name":"server.test","certificate":{3}}}}},)"
    R"({{"type":"shadowsocks","tag":"hop","server":"{0}","server_port":{4},"method":"chacha20-ietf-poly1305",)"
    R"("password":"{5}"}}],"route":{{"final":"auto"}}}})",
    ip, bed.legPort("px-a"), PoolBed::vlessUser(), enginetest::PemLinesJSON(bed.cert.caPEM), bed.legPort("px-c"),
    PoolBed::ssPassword());
  ASSERT_TRUE(bed.StartWendrow(doc)) << bed.WendrowLog();

  const auto check = testsupport::Run(std::string(WENDROW_BINARY) + " check --profile " + bed.dir.File("profile.json"));
  EXPECT_NE(check.output.find("settings: server " + ip + ":" + std::to_string(bed.legPort("px-c")) + ","),
            std::string::npos)
    << check.output;

  const int64_t vlessBefore = bed.LegConnections("px-a"), ssBefore = bed.LegConnections("px-c");
  EXPECT_TRUE(bed.PageThrough(10));
  const auto got = bed.App("sh -c 'curl -sS --max-time 60 http://" + ip + ":8080/big.bin | sha256sum'", 70);
  EXPECT_EQ(got.output, want);
  EXPECT_GE(bed.LegConnections("px-a") - vlessBefore, 2) << "the VLESS server carried the fetches";
  EXPECT_GE(bed.LegConnections("px-c") - ssBefore, 2) << "through the Shadowsocks server";
  EXPECT_TRUE(bed.StopWendrow()) << bed.WendrowLog();
}

}  // namespace
