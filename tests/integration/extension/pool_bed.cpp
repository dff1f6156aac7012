/*
 * Builds a private test network in which Wendrow, in an app namespace, reaches three proxy legs in
 * a server namespace: VLESS over TLS, VMess over WebSocket and Shadowsocks. Start brings up the
 * servers and helper peers, PoolNode writes the matching client configuration, and StartWendrow
 * runs the client with it, so they go in that order; StartBackend, when a test wants it, goes
 * before StartWendrow. Faults are fields that the setters change and applyRules turns into one
 * nftables ruleset. Results are read back from log text, packet counters and the files in the
 * client's state directory.
 */
#include "tests/integration/extension/pool_bed.h"

#include <cstdlib>
#include <iostream>

#include <signal.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "tests/support/text.h"

namespace wendrowpool {

namespace {

using namespace std::chrono_literals;

// The ids are shared by both ends: Start gives them to the servers as accepted clients and
// PoolNode to the client as its users. A change in one place alone would make the leg refuse its
// own client.
const std::string kUserA = "5b0e7c21-9d4f-4a83-b6e2-0f1c8a3d9e47";
const std::string kUserB = "e2c94b17-3a6d-4f08-9c1e-7b5d2a8f0c63";
const std::string kSsPassword = "wendrow-pool-ss-secret";

// Relays to a server, holding every chunk `delay` seconds in each
// direction (order kept): a slow path with a steady round-trip time.
constexpr const char* kDelayPy =
    "import asyncio, sys\n"
    "ip, port, up_ip, up_port, delay = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])\n"
    "async def pipe(r, w):\n"
    "    loop = asyncio.get_running_loop()\n"
    "    q = asyncio.Queue()\n"
    "    async def out():\n"
    "        while True:\n"
    "            t, d = await q.get()\n"
    "            wait = t + delay - loop.time()\n"
    "            if wait > 0:\n"
    "                await asyncio.sleep(wait)\n"
    "            if not d:\n"
    "                break\n"
    "            w.write(d)\n"
    "            await w.drain()\n"
    "        w.close()\n"
    "    task = asyncio.ensure_future(out())\n"
    "    try:\n"
    "        while True:\n"
    "            d = await r.read(65536)\n"
    "            q.put_nowait((loop.time(), d))\n"
    "            if not d:\n"
    "                break\n"
    "    except Exception:\n"
    "        q.put_nowait((loop.time(), b''))\n"
    "    await task\n"
    "async def serve(r, w):\n"
    "    try:\n"
    "        ur, uw = await asyncio.open_connection(up_ip, up_port)\n"
    "    except Exception:\n"
    "        w.close()\n"
    "        return\n"
    "    await asyncio.gather(pipe(r, uw), pipe(ur, w), return_exceptions=True)\n"
    "async def main():\n"
    "    s = await asyncio.start_server(serve, ip, port)\n"
    "    print('listening', flush=True)\n"
    "    await s.serve_forever()\n"
    "asyncio.run(main())\n";

// Answers a STUN Binding Request with a Binding Success of the same
// transaction id; ignores anything else.
constexpr const char* kStunPy =
    "import socket, sys\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "s.bind((sys.argv[1], int(sys.argv[2])))\n"
    "print('listening', flush=True)\n"
    "while True:\n"
    "    d, a = s.recvfrom(4096)\n"
    "    if len(d) >= 20 and d[0] == 0 and d[1] == 1:\n"
    "        s.sendto(b'\\x01\\x01\\x00\\x00' + d[4:20], a)\n";

// The backend: GET of a path that holds the token answers the file's
// configuration; the bulk probe's path 32 KiB, or, while the freeze file
// exists, the headers and 8 KiB and then nothing for 30 s; anything else
// 404.  The TLS handshake runs on the request's thread, so a stuck client
// holds up no other.
constexpr const char* kBackendPy =
    "import http.server, os, ssl, sys, time\n"
    "ip, port, cert, key, body, token, freeze = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], "
    "sys.argv[5], sys.argv[6], sys.argv[7]\n"
    "bulk = b'z' * 32768\n"
    "class H(http.server.BaseHTTPRequestHandler):\n"
    "    def setup(self):\n"
    "        self.request.do_handshake()\n"
    "        super().setup()\n"
    "    def do_GET(self):\n"
    "        if self.path.startswith('/app/v1/server/16kb'):\n"
    "            frozen = os.path.exists(freeze)\n"
    "            self.send_response(200)\n"
    "            self.send_header('Content-Type', 'application/octet-stream')\n"
    "            self.send_header('Content-Length', str(len(bulk)))\n"
    "            self.end_headers()\n"
    "            self.wfile.write(bulk[:8192] if frozen else bulk)\n"
    "            self.wfile.flush()\n"
    "            print('bulk', 'frozen' if frozen else 'whole', flush=True)\n"
    "            if frozen:\n"
    "                time.sleep(30)\n"
    "            return\n"
    "        ok = token in self.path\n"
    "        data = open(body, 'rb').read() if ok else b''\n"
    "        self.send_response(200 if ok else 404)\n"
    "        self.send_header('Content-Type', 'application/json')\n"
    "        self.send_header('Content-Length', str(len(data)))\n"
    "        self.end_headers()\n"
    "        self.wfile.write(data)\n"
    "        print('answered' if ok else 'refused', self.path, flush=True)\n"
    "    def log_message(self, *a):\n"
    "        pass\n"
    "class S(http.server.ThreadingHTTPServer):\n"
    "    def handle_error(self, request, address):\n"
    "        pass\n"
    "srv = S((ip, port), H)\n"
    "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
    "ctx.load_cert_chain(cert, key)\n"
    "srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)\n"
    "print('listening', flush=True)\n"
    "srv.serve_forever()\n";

// Holds one TCP connection open, a byte a second, and says when it ends.
constexpr const char* kHoldPy =
    "import select, socket, sys\n"
    "s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)\n"
    "print('connected', flush=True)\n"
    "while True:\n"
    "    r, _, _ = select.select([s], [], [], 1)\n"
    "    try:\n"
    "        if r and not s.recv(1):\n"
    "            break\n"
    "        s.send(b'x')\n"
    "    except OSError:\n"
    "        break\n"
    "print('ended', flush=True)\n";

// The backend answers a GET whose path contains this text, and BackendPolicy hands the same text
// to the client as its uuid.
const std::string kBackendToken = "7d3f0a9c-2b5e-4f61-a8c0-d9e2b7f41c35";

// 64-bit FNV-1a: the byte is mixed in before the multiplication, and swapping the two steps would
// give a different hash. Unsigned arithmetic wraps modulo 2^64, which the algorithm relies on.
// expectedNetKey compares its result with a key made elsewhere, so the steps must stay exact.
uint64_t poolBedFnv1a(const std::string& s) {
  uint64_t h = 0xcbf29ce484222325ull;
  // The loop variable is unsigned so that bytes of 0x80 and above are not sign-extended into the
  // upper bits of the hash.
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// The Python peers print this word once their socket is bound, and flush it because Python buffers
// output that does not go to a terminal. False after 30 s without it, for instance when the script
// died at bind.
bool poolBedListening(testsupport::Process& p) {
  return testsupport::Eventually([&] { return p.Log().find("listening") != std::string::npos; }, 30s);
}

}  // namespace

// The client stops first, while its servers still run. The bed goes last because the processes
// live in its namespaces; resetting the pointers by hand fixes that order whatever the order of
// the member declarations.
PoolBed::~PoolBed() {
  if (wendrow_) wendrow_->Stop();
  wendrow_.reset();
  vless_.reset();
  vmess_.reset();
  ss_.reset();
  backend_.reset();
  silent_.reset();
  stun_.reset();
  web80_.reset();
  slowRelay_.clear();
  bed_.Reset();
}

// Returns the first thing that keeps the bed from running here, or an empty string when nothing
// does. It starts nothing, so both SetUp and TearDown can ask.
std::string PoolBed::Missing() {
  if (std::string why = testsupport::NamespaceSupportMissing(); !why.empty()) return why;
  for (const char* bin : {"v2ray", "ss-server", "curl", "dig", "nft", "dnsmasq", "openssl", "python3"}) {
    if (testsupport::FindBinary(bin).empty()) return std::string(bin) + " is not installed (scripts/install-deps.sh)";
  }
  return "";
}

// Returns an empty string on success, otherwise the reason for the failure. It stops at the first
// failure and leaves what already runs to the destructor.
std::string PoolBed::Start() {
  // Index 0 stands for no lease. The index becomes part of the addresses and interface names,
  // which keeps beds that run at the same time apart.
  if (lease_.index() == 0) return "no free test network index";
  std::string err = bed_.Start({.tag = "wpl",
                                .net = 87,
                                .index = lease_.index(),
                                .www = dir.path() + "/www",
                                .page = kPage,
                                .dnsmasqPid = dir.File("dnsmasq.pid"),
                                .ssPassword = kSsPassword,
                                .waitDns = true});
  if (!err.empty()) return err;
  // The run directory must exist before StartWendrow puts the control socket in it. Mode 755 lets
  // processes under another user pass through both directories.
  testsupport::Run("mkdir -p " + dir.path() + "/run && chmod 755 " + dir.path() + " " + dir.path() + "/run");
  // The certificate comes before the VLESS server, whose configuration names its files. PoolNode
  // later embeds the CA's text, and StartBackend signs a second certificate with the same CA.
  cert = enginetest::MakeTestCert(dir);
  if (!cert.ok) return "openssl could not make the test certificates";
  const std::string ip = server();
  const std::string srv = bed_.srv->name();
  // Doubled braces are fmt's escape for a single one. PORT is a plain word and not a fmt field;
  // the port in use is read back through port() in legPort.
  vless_ = std::make_unique<enginetest::V2ray>(
      fmt::format(
          R"({{"port":PORT,"listen":"{}","protocol":"vless","settings":{{"decryption":"none","clients":[{{"id":"{}"}}]}},)"
          R"("streamSettings":{{"security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{}","keyFile":"{}"}}]}}}}}})",
          ip, kUserA, cert.certFile, cert.keyFile),
      dir, srv, ip);
  // The WebSocket path /vm has to equal the one PoolNode gives the client, or the upgrade request
  // does not match.
  vmess_ = std::make_unique<enginetest::V2ray>(
      fmt::format(
          R"({{"port":PORT,"listen":"{}","protocol":"vmess","settings":{{"clients":[{{"id":"{}","alterId":0}}]}},)"
          R"("streamSettings":{{"network":"ws","wsSettings":{{"path":"/vm"}}}}}})",
          ip, kUserB),
      dir, srv, ip);
  if (!vless_->ok() || !vmess_->ok()) return "v2ray did not start: " + vless_->Log() + vmess_->Log();
  // The Shadowsocks leg's server runs as nobody, so a rule can tell its
  // datagrams from v2ray's.
  ssPort_ = testsupport::FreePort();
  // The -u flag adds UDP relaying to TCP. The wait below tests the TCP side, which is enough to
  // show that the process came up.
  ss_ = std::make_unique<testsupport::Process>(
      std::vector<std::string>{testsupport::FindBinary("ss-server"), "-s", ip, "-p", std::to_string(ssPort_), "-k",
                               kSsPassword, "-m", "chacha20-ietf-poly1305", "-u", "-a", "nobody", "-t", "60"},
      srv);
  if (!testsupport::WaitTCP(ip + ":" + std::to_string(ssPort_), 10s, srv)) return "ss-server did not start: " + ss_->Log();

  dir.Write("stun.py", kStunPy);
  silentPort_ = testsupport::FreePort();
  // This port is picked and nothing is started on it, so a leg aimed at it with LegAim::closed is
  // refused at once. A leg aimed at silentPort_ meets a listener instead.
  closedPort_ = testsupport::FreePort();
  stunPort_ = testsupport::FreePort(false);
  silent_ = testsupport::StartSilentListener(srv, ip, silentPort_, dir);
  stun_ = std::make_unique<testsupport::Process>(
      std::vector<std::string>{"python3", dir.File("stun.py"), ip, std::to_string(stunPort_)}, srv);
  // Serves the same www directory as the bed, on the port that SetLivenessServer can cut off. The
  // page on port 8080 does not depend on it.
  web80_ = std::make_unique<testsupport::Process>(
      std::vector<std::string>{"python3", "-m", "http.server", "80", "--bind", ip, "--directory", dir.path() + "/www"},
      srv);
  if (!silent_ || !poolBedListening(*stun_)) return "a python peer did not start: " + stun_->Log();
  if (!testsupport::WaitTCP(ip + ":80", 60s, srv)) return "the web server on port 80 did not start";
  // Every leg's new connections are counted, in a table of their own that
  // the leg rules never replace, before any verdict.
  std::string counters;
  // The leg's name becomes the rule's comment, which LegConnections searches for. Legs begin as
  // up, a state for which applyRules writes no rule.
  for (const auto& leg : kLegs) {
    legState_[leg] = LegState::up;
    counters += fmt::format("    tcp dport {} ct state new counter comment \"{}\"\n", legPort(leg), leg);
  }
  // Priority -10 runs ahead of the input chain of applyRules at 0, so a connection that is then
  // dropped or reset has already been counted. A slow leg is redirected earlier, in prerouting,
  // and arrives here with the relay's port; what counts for it is the relay's own onward
  // connection to the leg's port.
  dir.Write("counters.nft", "table inet wpoolct {\n  chain count {\n    type filter hook input priority -10; policy accept;\n" +
                                counters + "  }\n}\n");
  if (!testsupport::Run("ip netns exec " + srv + " nft -f " + dir.File("counters.nft") + " 2>&1").ok()) {
    return "nft refused the leg counters";
  }
  if (!applyRules()) return "nft refused the server namespace's rules";
  return "";
}

// Needs both v2ray servers, so it is valid only after Start has made them. Names other than px-a
// and px-b get the Shadowsocks port.
uint16_t PoolBed::legPort(const std::string& leg) const {
  if (leg == "px-a") return vless_->port();
  if (leg == "px-b") return vmess_->port();
  return ssPort_;
}

// Writes the whole ruleset afresh from legState_ and the three flags, so a setter changes its
// field and calls this, and faults set earlier stay in force. False means that nft did not accept
// the file.
bool PoolBed::applyRules() {
  std::string in, out, pre;
  for (const auto& [leg, st] : legState_) {
    // The redirect needs a relay already listening on slowPort_, which SetLeg sees to. Destination
    // NAT in prerouting does not touch connections opened inside the namespace, so the relay still
    // reaches the leg's real port and not itself.
    if (st == LegState::slow) pre += fmt::format("    tcp dport {} redirect to :{}\n", legPort(leg), slowPort_[leg]);
    // The client gets an immediate reset, as from a closed port. UDP to the leg is left alone.
    if (st == LegState::refusing) in += fmt::format("    tcp dport {} reject with tcp reset\n", legPort(leg));
    // Drops without an answer, so the client has to wait for its own timeout. Packets the server
    // sends on connections already open still get out, unlike in the silenced state.
    if (st == LegState::unreachable) in += fmt::format("    tcp dport {} drop\n    udp dport {} drop\n", legPort(leg), legPort(leg));
    if (st == LegState::silenced) {
      in += fmt::format("    tcp dport {} drop\n    udp dport {} drop\n", legPort(leg), legPort(leg));
      // Matching the source port stops the server's side too, so an open connection goes quiet in
      // both directions without a reset or a close.
      out += fmt::format("    tcp sport {} drop\n    udp sport {} drop\n", legPort(leg), legPort(leg));
    }
  }
  // A drop makes the probe time out, where a stopped server would refuse it at once.
  if (livenessDown_) in += "    tcp dport 80 drop\n";
  // The user id picks out the datagrams ss-server sends, and the port those bound for the STUN
  // peer. The length is that of the whole packet, headers included: 1100 passes, 1101 is dropped.
  if (dropLarge_) out += fmt::format("    meta skuid 65534 udp dport {} meta length gt 1100 drop\n", stunPort_);
  // Covers both what ss-server forwards to targets and what it returns to the client over UDP. Its
  // TCP side keeps working, so the leg is up for TCP and dead for UDP.
  if (dropUDP_) out += "    meta skuid 65534 meta l4proto udp drop\n";
  // Declaring the table first makes the delete succeed even when no such table exists yet. nft
  // applies the file as one transaction, so there is no moment without rules, and a rejected file
  // leaves the old ones standing. The counters live in another table and keep their values.
  dir.Write("rules.nft",
            "table inet wpool\ndelete table inet wpool\ntable inet wpool {\n"
            "  chain in {\n    type filter hook input priority 0; policy accept;\n" + in + "  }\n"
            "  chain out {\n    type filter hook output priority 0; policy accept;\n" + out + "  }\n"
            "  chain pre {\n    type nat hook prerouting priority -100; policy accept;\n" + pre + "  }\n}\n");
  return testsupport::Run("ip netns exec " + bed_.srv->name() + " nft -f " + dir.File("rules.nft") + " 2>&1").ok();
}

// Returns -1 when nft's output is not usable or no rule carries the leg's name, which differs from
// a true count of 0. The figure is packets in conntrack state new, so a SYN sent again while
// unanswered adds one more. Compare values from before and after a step.
int64_t PoolBed::LegConnections(const std::string& leg) const {
  auto r = testsupport::Run("ip netns exec " + bed_.srv->name() + " nft -j list chain inet wpoolct count");
  // With exceptions turned off, bad text gives a discarded value, which the is_object test below
  // catches.
  auto doc = nlohmann::json::parse(r.output, nullptr, false);
  if (!doc.is_object() || !doc["nftables"].is_array()) return -1;
  for (const auto& item : doc["nftables"]) {
    // The list also holds entries that are not rules, such as the chain itself; they yield null
    // here and are skipped.
    const auto rule = item.value("rule", nlohmann::json());
    if (!rule.is_object() || rule.value("comment", "") != leg) continue;
    for (const auto& e : rule["expr"]) {
      if (e.contains("counter")) return e["counter"].value("packets", int64_t{-1});
    }
  }
  return -1;
}

// Changes the state of one leg while its server keeps running, so the leg can be brought back with
// LegState::up. NAT is decided on a connection's first packet: connections already open keep their
// path when a leg turns slow or stops being slow.
bool PoolBed::SetLeg(const std::string& leg, LegState st) {
  // The relay starts on the first use and then stays, with only the redirect coming and going. It
  // reads slowHoldSec at that start, so set it beforehand. The hold applies in each direction: 0.2
  // s adds 0.4 s to a round trip of data.
  if (st == LegState::slow && !slowRelay_[leg]) {
    dir.Write("delay.py", kDelayPy);
    slowPort_[leg] = testsupport::FreePort();
    slowRelay_[leg] = std::make_unique<testsupport::Process>(
        // Every address: the redirect sends to the address of the link.
        std::vector<std::string>{"python3", dir.File("delay.py"), "0.0.0.0", std::to_string(slowPort_[leg]), server(),
                                 std::to_string(legPort(leg)), fmt::format("{}", slowHoldSec)},
        bed_.srv->name());
    // On failure the state is left as it was, so no redirect points at a port where nobody
    // listens.
    if (!poolBedListening(*slowRelay_[leg])) return false;
  }
  legState_[leg] = st;
  return applyRules();
}

// Ends the server process itself, so its open connections die with it and new ones find a closed
// port. Nothing here starts it again; SetLeg is the way to a fault that can be undone.
void PoolBed::StopLeg(const std::string& leg) {
  if (leg == "px-a") vless_->Stop();
  if (leg == "px-b") vmess_->Stop();
  if (leg == "px-c") ss_->Stop();
}

// Acts on port 80 alone, so the host can fail the liveness check while the legs and the page on
// port 8080 still work.
bool PoolBed::SetLivenessServer(bool answering) {
  livenessDown_ = !answering;
  return applyRules();
}

bool PoolBed::DropLargeDatagramsOfSs(bool on) {
  dropLarge_ = on;
  return applyRules();
}

bool PoolBed::DropDatagramsOfSs(bool on) {
  dropUDP_ = on;
  return applyRules();
}

// Writes the client's side of the pool as JSON text. The ids, password, path and cipher must match
// what Start gave the servers, and the ports exist only after Start.
std::string PoolBed::PoolNode(const PoolPlan& plan) const {
  const std::string ip = server();
  auto port = [&](const std::string& leg) {
    auto it = plan.aim.find(leg);
    // A leg not named in plan.aim goes to its real server. An aim changes just the port, so the
    // rest of the leg's settings stay valid.
    LegAim aim = it == plan.aim.end() ? LegAim::server : it->second;
    if (aim == LegAim::silent) return silentPort_;
    if (aim == LegAim::closed) return closedPort_;
    return legPort(leg);
  };
  // All three legs are written out, and plan.order then picks from them. The VLESS leg carries the
  // test CA so that the certificate for server.test verifies. The optional mux fragment ends in
  // its own comma because streamSettings follows it.
  std::map<std::string, std::string> outbound = {
      {"px-a",
       fmt::format(
           R"({{"tag":"px-a","protocol":"vless","settings":{{"vnext":[{{"address":"{}","port":{},"users":[{{"id":"{}","encryption":"none"}}]}}]}},)"
           R"("streamSettings":{{"security":"tls","tlsSettings":{{"serverName":"server.test","certificates":[{{"usage":"verify","certificate":{}}}]}}}}}})",
           ip, port("px-a"), kUserA, enginetest::PemLinesJSON(cert.caPEM))},
      {"px-b",
       fmt::format(
           R"({{"tag":"px-b","protocol":"vmess","settings":{{"vnext":[{{"address":"{}","port":{},"users":[{{"id":"{}"}}]}}]}},{})"
           R"("streamSettings":{{"network":"ws","wsSettings":{{"path":"/vm"}}}}}})",
           ip, port("px-b"), kUserB, plan.muxB ? R"("mux":{"enabled":true,"concurrency":8},)" : "")},
      {"px-c",
       fmt::format(
           R"({{"tag":"px-c","protocol":"shadowsocks","settings":{{"servers":[{{"address":"{}","port":{},"method":"chacha20-ietf-poly1305","password":"{}"}}]}}}})",
           ip, port("px-c"), kSsPassword)},
  };
  std::string outbounds;
  // The order of the plan becomes the order of the outbounds, and a leg it leaves out is not in
  // the pool. An unknown name makes at() throw.
  for (const auto& leg : plan.order) outbounds += (outbounds.empty() ? "" : ",") + outbound.at(leg);
  // Selectors match tags by prefix, so px- takes in whichever legs the plan listed. With
  // udpBalancer, TCP and UDP get balancers of their own over the same legs and can settle on
  // different ones.
  const std::string routing =
      plan.udpBalancer
          ? R"({"rules":[{"network":"tcp","balancerTag":"pool"},{"network":"udp","balancerTag":"udp-pool"}],)"
            R"("balancers":[{"tag":"pool","selector":["px-"]},{"tag":"udp-pool","selector":["px-"]}]})"
          : R"({"rules":[{"network":"tcp,udp","balancerTag":"pool"}],"balancers":[{"tag":"pool","selector":["px-"]}]})";
  return R"({"$type":"xray","outbounds":[)" + outbounds + R"(],"routing":)" + routing + "}";
}

// The backend looks for this file on each bulk request, so the switch needs no restart and affects
// the next request. A response already under way goes on as it began.
bool PoolBed::FreezeBulk(bool frozen) {
  if (frozen) return testsupport::Run("touch " + dir.File("bulk.frozen")).ok();
  return testsupport::Run("rm -f " + dir.File("bulk.frozen")).ok();
}

bool PoolBed::MoveAppNetwork(bool away) {
  const std::string n = std::to_string(lease_.index());
  const std::string app = bed_.app->name(), srv = bed_.srv->name();
  const std::string home = "10.87." + n, other = "10.187." + n;
  if (away) {
    // The addresses come before the route, since the kernel refuses a gateway that is not on a
    // connected network. Using replace lets the call be repeated.
    return testsupport::Run("ip -n " + srv + " addr replace " + other + ".1/24 dev wpls" + n).ok() &&
           testsupport::Run("ip -n " + app + " addr replace " + other + ".2/24 dev wpla" + n).ok() &&
           testsupport::Run("ip -n " + app + " route replace " + server() + "/32 via " + other + ".1 dev wpla" + n).ok();
  }
  // The route returns home before the other addresses go, so the server is not left behind a
  // gateway that is being removed. Only this step decides the result; the deletions may fail, as
  // when the app was never away.
  const bool back =
      testsupport::Run("ip -n " + app + " route replace " + server() + "/32 via " + home + ".1 dev wpla" + n).ok();
  testsupport::Run("ip -n " + app + " addr del " + other + ".2/24 dev wpla" + n + " 2>/dev/null");
  testsupport::Run("ip -n " + srv + " addr del " + other + ".1/24 dev wpls" + n + " 2>/dev/null");
  return back;
}

// Starts the HTTPS backend that serves node, wrapped under transport, as the fresh configuration.
// It needs the CA files from Start, and must run before StartWendrow, which reads wendrowEnv when
// it launches the client.
std::string PoolBed::StartBackend(const std::string& node) {
  const std::string ip = server();
  dir.Write("fresh.json", nlohmann::json{{"transport", nlohmann::json::parse(node)}}.dump());
  dir.Write("backend.py", kBackendPy);
  // The client connects by address, so the certificate has to name the IP in subjectAltName; the
  // common name would not match it. The steps are chained with &&, so one failure fails the whole
  // command.
  const std::string certs =
      "cd " + dir.path() +
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout backend.key -out backend.csr"
      " -subj /CN=backend.test >/dev/null 2>&1"
      " && printf 'subjectAltName=IP:" + ip + "\n' > backend.cnf"
      " && openssl x509 -req -in backend.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out backend.pem -days 2"
      " -extfile backend.cnf >/dev/null 2>&1";
  if (!testsupport::Run(certs).ok()) return "openssl could not make the backend's certificate";
  backendPort_ = testsupport::FreePort();
  backend_ = std::make_unique<testsupport::Process>(
      std::vector<std::string>{"python3", dir.File("backend.py"), ip, std::to_string(backendPort_),
                               dir.File("backend.pem"), dir.File("backend.key"), dir.File("fresh.json"), kBackendToken,
                               dir.File("bulk.frozen")},
      bed_.srv->name());
  if (!poolBedListening(*backend_)) return "the backend did not start: " + backend_->Log();
  // The control plane checks the backend against the system's trust store.
  wendrowEnv.push_back("SSL_CERT_FILE=" + dir.File("ca.pem"));
  return "";
}

// Valid after StartBackend has chosen the port. The first two keys repeat those of the profile's
// default reconnectPolicy because a replacement given through extraProfile overwrites that object
// whole.
nlohmann::json PoolBed::BackendPolicy() const {
  return {{"reconnectEnabled", true},
          {"probeIntervalSec", 10},
          {"notifyHost", server() + ":" + std::to_string(backendPort_)},
          {"uuid", kBackendToken}};
}

// Counts the configurations handed out. Refusals and bulk requests are logged with other words,
// and the trailing space ties the match to the word before a path. Without a backend the count is
// 0.
int PoolBed::BackendAnswers() const {
  if (!backend_) return 0;
  const std::string log = backend_->Log();
  int n = 0;
  for (size_t at = log.find("answered "); at != std::string::npos; at = log.find("answered ", at + 1)) ++n;
  return n;
}

// Opens a long-lived TCP connection from the app namespace to the silent listener. The caller owns
// the process and reads connected and ended from its log; it must be let go before the bed is.
std::unique_ptr<testsupport::Process> PoolBed::HoldConnection() const {
  dir.Write("hold.py", kHoldPy);
  return std::make_unique<testsupport::Process>(
      std::vector<std::string>{"python3", dir.File("hold.py"), server(), std::to_string(silentPort_)}, appNetns());
}

const std::string& PoolBed::vlessUser() { return kUserA; }
const std::string& PoolBed::ssPassword() { return kSsPassword; }
std::string PoolBed::srvNetns() const { return bed_.srv->name(); }

// Returns true once the client logs that the tunnel is up, and false if it exits first or 60 s
// pass. The checks and probes in the default profile point at the bed's own server address.
bool PoolBed::StartWendrow(const std::string& node, const nlohmann::json& extraProfile) {
  const std::string ip = server();
  const std::string stun = ip + ":" + std::to_string(stunPort_);
  nlohmann::json p = {
      {"id", "pool"},
      {"transport", nlohmann::json{{"transport", nlohmann::json::parse(node)}}.dump()},
      {"dnsServers", {ip}},
      {"connectivityTestURLs", {"http://" + ip + ":8080/page.txt"}},
      {"udpCheckResolver", ip + ":53"},
      {"livenessCheckHost", ip},
      {"legLightTargets", {ip + ":8080"}},
      {"legDNSResolver", ip + ":53"},
      {"legSTUNServer", stun},
      {"legQUICHost", stun},  // nothing answers QUIC there; nothing leaves the bed
      {"reconnectPolicy", {{"reconnectEnabled", true}, {"probeIntervalSec", 10}}},
  };
  // Replaces top-level keys and does not merge nested objects: a dnsServers entry in extraProfile
  // discards the default list.
  p.update(extraProfile);
  dir.Write("profile.json", p.dump());
  testsupport::Run("chmod 600 " + dir.File("profile.json"));
  const std::string n = std::to_string(lease_.index());
  std::vector<std::string> argv = {WENDROW_BINARY, "run", "--profile", dir.File("profile.json"), "--state-dir",
                                   dir.File("state"), "--runtime-dir", dir.path() + "/run", "--socket",
                                   dir.path() + "/run/app.sock", "--log-folder", dir.File("logs"), "--tun", "wpl" + n};
  // The variables are passed by running the client through env, as in env NAME=value binary run,
  // so they reach the client and not the test itself.
  if (!wendrowEnv.empty()) {
    std::vector<std::string> env = {"env"};
    env.insert(env.end(), wendrowEnv.begin(), wendrowEnv.end());
    argv.insert(argv.begin(), env.begin(), env.end());
  }
  wendrow_ = std::make_unique<testsupport::Process>(argv, bed_.app->name());
  // 600 rounds of 100 ms make the 60 s limit. The log is read before the process is checked, so an
  // exit is not mistaken for a start that never happened.
  for (int i = 0; i < 600; ++i) {
    if (wendrow_->Log().find("tunnel up") != std::string::npos) return true;
    if (!wendrow_->Running()) return false;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// True needs both an exit within 30 s and the final log line, so a crash on the way down counts as
// a failure. The process object is kept, which leaves its log readable. A client never started
// counts as stopped.
bool PoolBed::StopWendrow() {
  if (!wendrow_) return true;
  ::kill(wendrow_->pid(), SIGTERM);
  for (int i = 0; i < 300 && wendrow_->Running(); ++i) std::this_thread::sleep_for(100ms);
  return !wendrow_->Running() && wendrow_->Log().find("Wendrow: tunnel stopped") != std::string::npos;
}

// Runs cmd in the app namespace with its error text mixed into the output. The whole is a shell
// line, so a pipe or semicolon inside cmd would put what follows it outside the namespace.
testsupport::CmdResult PoolBed::App(const std::string& cmd, int timeoutSec) const {
  return testsupport::Run("timeout " + std::to_string(timeoutSec) + " ip netns exec " + bed_.app->name() + " " + cmd +
                          " 2>&1");
}

// The output must equal the page exactly, so a curl error message or a partial page gives false.
// The outer limit is 5 s longer, which lets curl reach its own limit and report first.
bool PoolBed::PageThrough(int timeoutSec) const {
  return App("curl -sS --max-time " + std::to_string(timeoutSec) + " http://" + server() + ":8080/page.txt",
             timeoutSec + 5)
             .output == kPage;
}

// Fetches the page about once a second and ignores failures, so the flow goes on through an
// outage. It runs until the caller lets the process go.
std::unique_ptr<testsupport::Process> PoolBed::StartTraffic() const {
  return std::make_unique<testsupport::Process>(
      std::vector<std::string>{"sh", "-c",
                               "while :; do curl -s -m 2 -o /dev/null http://" + server() + ":8080/page.txt; sleep 1; done"},
      appNetns());
}

std::string PoolBed::coreDir() const { return dir.File("state") + "/core"; }

// The earlier log is put first so that the joined text reads in time order. The from arguments
// below are byte offsets into this text, usually its size before the step under test.
std::string PoolBed::RouteLog() const {
  return testsupport::ReadFile(coreDir() + "/roska-singbox.log.prev") +
         testsupport::ReadFile(coreDir() + "/roska-singbox.log");
}

bool PoolBed::LogShows(const std::string& needle, int seconds, size_t from) const {
  return testsupport::Eventually(
      [&] {
        const std::string log = RouteLog();
        return log.size() > from && log.find(needle, from) != std::string::npos;
      },
      std::chrono::seconds(seconds));
}

// Returns the leg named after winner on the first race line past from, or an empty string when the
// time runs out.
std::string PoolBed::RaceWinner(int seconds, size_t from) const {
  std::string winner;
  testsupport::Eventually(
      [&] {
        const std::string log = RouteLog();
        const size_t at = log.size() > from ? log.find("[sel] race: ", from) : std::string::npos;
        if (at == std::string::npos) return false;
        const size_t w = log.find("winner ", at);
        // A winner found beyond the end of the race line belongs to some later line, so it is not
        // accepted and the wait goes on.
        if (w == std::string::npos || w > log.find('\n', at)) return false;
        // Skips the 7 characters of the word and its space and takes the text up to the next
        // space: from "winner px-b 40" this gives px-b.
        winner = log.substr(w + 7, log.find(' ', w + 7) - w - 7);
        return true;
      },
      std::chrono::seconds(seconds));
  return winner;
}

// The file may be absent or half written when read, so bad text gives a discarded value and no
// exception. Test the result before using it.
nlohmann::json PoolBed::RouteDecision() const {
  return nlohmann::json::parse(testsupport::ReadFile(coreDir() + "/roska-route"), nullptr, false);
}

nlohmann::json PoolBed::LegMemory() const {
  return nlohmann::json::parse(testsupport::ReadFile(coreDir() + "/roska-legmem"), nullptr, false);
}

// An empty string covers a failed run, unreadable output and a value that is not text, so it
// cannot be told apart from a true empty value.
std::string PoolBed::Invoke(const std::string& method) const {
  auto r = testsupport::Run(std::string(ZEPHLIN_INVOKE_BINARY) + " --state-dir " + coreDir() + " " + method);
  auto doc = nlohmann::json::parse(r.output, nullptr, false);
  if (!doc.is_object() || !doc["value"].is_string()) return "";
  return doc["value"].get<std::string>();
}

// Uses the same run and state directories as StartWendrow, which is how the command finds the
// running client. App mixes error text into the output, so a warning there makes the result a
// discarded value.
nlohmann::json PoolBed::Status() const {
  auto r = App(std::string(WENDROW_BINARY) + " status --json --runtime-dir " + dir.path() + "/run --state-dir " +
               dir.File("state"));
  return nlohmann::json::parse(r.output, nullptr, false);
}

std::string PoolBed::appAddress() const { return "10.87." + std::to_string(lease_.index()) + ".2"; }

// The /16 spans the home networks of all leases, so the key does not vary with the index. The hash
// is padded with zeros to 16 hex digits after the p.
std::string PoolBed::expectedNetKey() const {
  // A private IPv4 source in 10.0.0.0/8 keys its /16; no global IPv6 source.
  return fmt::format("p{:016x}", poolBedFnv1a("4=10.87.0.0/16"));
}

void PoolBedTest::SetUp() {
  // GTEST_SKIP returns from SetUp, so on a machine that lacks a tool the bed is not started and
  // the test body does not run.
  if (std::string why = PoolBed::Missing(); !why.empty()) GTEST_SKIP() << why;
  const std::string err = bed.Start();
  ASSERT_TRUE(err.empty()) << err;
}

void PoolBedTest::TearDown() {
  // TearDown runs after a skipped SetUp as well, and then there are no logs to print.
  if (!PoolBed::Missing().empty()) return;
  // The bed is still alive at this point, so its logs can be read. They are printed for a failed
  // test, or for a passing one when the environment variable is set.
  if (HasFailure() || std::getenv(showLog_)) {
    std::cout << "---- route log\n" << bed.RouteLog() << "---- Wendrow\n" << bed.WendrowLog();
  }
}

}  // namespace wendrowpool
