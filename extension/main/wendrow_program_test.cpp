// The Wendrow program's command line, run as a user would.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "tests/support/support.h"
#include "tests/support/text.h"

namespace {

using testsupport::CmdResult;

// Standard output only, or standard error only.
CmdResult out(const std::string& args) { return testsupport::Run(std::string(WENDROW_BINARY) + " " + args + " 2>/dev/null"); }
// The order of the redirections matters: standard error is first pointed at the captured output,
// and only then is standard output thrown away. The other way round, both would be lost.
CmdResult err(const std::string& args) {
  return testsupport::Run(std::string(WENDROW_BINARY) + " " + args + " 2>&1 >/dev/null");
}

// One run's status, standard output and standard error, apart.
struct Streams {
  // Starts as a value that no expectation here accepts, so a result left unfilled cannot pass for
  // success.
  int status = -1;
  std::string out, err;
};
// Runs the program once and keeps its two streams apart by sending standard error to a file, which
// is read before the temporary folder goes. `args` is pasted into a shell command unquoted, so the
// shell splits it into words, and a path with spaces would fall apart.
Streams both(const std::string& args) {
  testsupport::TempDir dir;
  const std::string errFile = dir.File("stderr");
  CmdResult r = testsupport::Run(std::string(WENDROW_BINARY) + " " + args + " 2>" + errFile);
  return {r.status, r.output, testsupport::ReadFile(errFile)};
}

TEST(WendrowProgram, HelpGoesToStandardOutputWithStatusZero) {
  // "run --profile /nonexistent --help" shows that a request for help wins over the other options:
  // the profile does not exist and that must not matter.
  struct Case {
    const char* args;
    const char* starts;
  } cases[] = {
      {"--help", "usage: Wendrow COMMAND"},
      {"-h", "usage: Wendrow COMMAND"},
      {"help", "usage: Wendrow COMMAND"},
      {"run --help", "usage: Wendrow run"},
      {"run --profile /nonexistent --help", "usage: Wendrow run"},
      {"status --help", "usage: Wendrow status"},
      {"down -h", "usage: Wendrow down"},
      {"message --help", "usage: Wendrow message"},
      {"last-error --help", "usage: Wendrow last-error"},
      {"check --help", "usage: Wendrow check"},
  };
  for (const auto& c : cases) {
    Streams r = both(c.args);
    EXPECT_EQ(r.status, 0) << c.args;
    EXPECT_TRUE(r.out.starts_with(c.starts)) << c.args << ":\n" << r.out;
    // Help that was asked for is ordinary output, so nothing may go to standard error; the usage
    // text for an empty command line goes there instead, as a test below expects.
    EXPECT_EQ(r.err, "") << c.args;
  }
}

TEST(WendrowProgram, VersionFromTheBuildIdentity) {
  // Compared up to the opening bracket only, so the details inside it may change from build to
  // build. The version before it is fixed here and has to move with the program's own.
  CmdResult r = out("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.output.starts_with("Wendrow 1.21.1 for linux (")) << r.output;
  // Nothing of the platform the product grew up on.
  for (const char* word : {"macos", "macOS", "darwin"}) EXPECT_EQ(r.output.find(word), std::string::npos) << r.output;
}

TEST(WendrowProgram, UnusableCommandLinesExitTwoAndSayWhy) {
  // The cases cover the ways a command line can fail: no command or an unknown one, a required
  // option left out, a number out of range or not a number, an option without its value, an
  // unknown option, a relative path, and too few or too many texts. The rule priority of 32000 is
  // just one above the accepted range, and the mark of 0 just one below.
  struct Case {
    const char* args;
    const char* says;
  } cases[] = {
      {"", "usage: Wendrow COMMAND"},
      {"fly", "Wendrow: unknown command fly"},
      {"run", "Wendrow: no --profile given"},
      {"run --profile p --table 100", "--table must be a whole number from 256 to 4294967295 (got \"100\")"},
      {"run --profile p --rule-priority 32000", "--rule-priority must be a whole number from 1 to 31999"},
      {"run --profile p --mark 0", "--mark must be a whole number from 1 to 4294967295 (got \"0\")"},
      {"run --profile p --mark", "--mark needs a value"},
      {"run --profile p --frobnicate 1", "unknown option --frobnicate"},
      {"run --profile p --socket app.sock", "--socket must be an absolute path (got \"app.sock\")"},
      {"status --yaml", "unknown option --yaml"},
      {"down --table x", "--table must be a whole number from 256 to 4294967295 (got \"x\")"},
      {"message", "no TEXT to send"},
      {"message a b", "one TEXT only"},
      {"last-error --state-dir", "--state-dir needs a folder"},
  };
  for (const auto& c : cases) {
    Streams r = both(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    // Only part of standard error is compared, which leaves room for a usage hint around the
    // message.
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ":\n" << r.err;
    // A caller that pipes standard output onward must not receive an error text as data.
    EXPECT_EQ(r.out, "") << c.args;
  }
}

// A served options document whose groups name each other in a ring is
// refused by `check` and by `run` with status 2, the reference that closes
// the ring and the ring itself; nothing is started and nothing crashes.  The
// second ring is off the way to the first hop.
TEST(WendrowProgram, GroupCyclesAreRefusedByCheckAndRun) {
  testsupport::TempDir dir;
  // `says` points at the reference that closes the ring, counted from zero. In the first document
  // s2 is outbounds[2] and its first entry leads back to s1; in the second, g3 is outbounds[3] and
  // leads back to g1. The ring is then spelled out from the group it started with back to the same
  // group.
  struct Case {
    std::string name, outbounds, final, says;
  } cases[] = {
      {"two.json",
       R"([{"type":"direct","tag":"d"},{"type":"selector","tag":"s1","outbounds":["s2","d"]},)"
       R"({"type":"urltest","tag":"s2","outbounds":["s1"]}])",
       "s1", "outbounds[2].outbounds[0]: groups and detours form a cycle: s1 -> s2 -> s1"},
      {"three.json",
       R"([{"type":"shadowsocks","tag":"ss","server":"127.0.0.1","server_port":9,"method":"aes-128-gcm","password":"p"},)"
       R"({"type":"selector","tag":"g1","outbounds":["g2"]},{"type":"urltest","tag":"g2","outbounds":["ss","g3"]},)"
       R"({"type":"selector","tag":"g3","outbounds":["g1"]}])",
       "ss", "outbounds[3].outbounds[0]: groups and detours form a cycle: g1 -> g2 -> g3 -> g1"},
  };
  for (const auto& c : cases) {
    // The options document travels as text inside the profile's "transport" string. Only `final`
    // differs in the route: s1 lies on its ring, while ss is a plain server outside it, so a check
    // that merely followed the route would miss the second ring.
    const std::string transport = R"({"$type":"singbox","outbounds":)" + c.outbounds + R"(,"route":{"final":")" +
                                  c.final + R"("}})";
    dir.Write(c.name, nlohmann::json{{"id", "t"}, {"transport", transport}}.dump());
    ::chmod(dir.File(c.name).c_str(), 0600);
    Streams check = both("check --profile " + dir.File(c.name));
    EXPECT_EQ(check.status, 2) << c.name << ":\n" << check.err;
    EXPECT_NE(check.err.find(c.says), std::string::npos) << c.name << ":\n" << check.err;
    // The folders for runtime and state lie inside the temporary one, so the run does not mix with
    // those of a Wendrow installed on the same machine. The refusal must carry the same text as
    // `check` gave.
    Streams run = both("run --profile " + dir.File(c.name) + " --runtime-dir " + dir.File("run") + " --state-dir " +
                       dir.File("state") + " --no-dns --tun wdrcycle0");
    EXPECT_EQ(run.status, 2) << c.name << ":\n" << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ":\n" << run.err;
  }
}

// `check` refuses what `run` would refuse before it starts anything, with
// the same texts and status 2, and echoes a usable profile with its secrets
// masked.
TEST(WendrowProgram, CheckRefusesWhatTheStartRefusesAndMasksTheEcho) {
  testsupport::TempDir dir;
  // Writes a profile that only its owner can read and returns its path, so that it can be called
  // in the middle of a case table. A name used twice would overwrite the earlier file.
  auto profile = [&](const std::string& name, const std::string& text) {
    dir.Write(name, text);
    ::chmod(dir.File(name).c_str(), 0600);
    return dir.File(name);
  };
  // A complete outbound in which one thing is refused: the certificate is named by a file instead
  // of being given inline. The same profile serves again for `run` further down.
  const std::string vlessTLS =
      "transport:\n  $type: xray\n  outbounds:\n    - tag: proxy\n      protocol: vless\n      settings:\n"
      "        vnext:\n          - address: 203.0.113.10\n            port: 443\n"
      "            users: [{id: 6b0e2c1e-7a1d-4c55-9a3e-0d4f8f1f2a10, encryption: none}]\n"
      "      streamSettings:\n        network: tcp\n        security: tls\n        tlsSettings:\n"
      "          serverName: vpn.example.test\n          certificates:\n            - usage: verify\n"
      "              certificateFile: /etc/ssl/ca.pem\n";
  // Each profile is refused for a reason of its own: no id, a certificate file, a configuration in
  // another program's format, a policy switch given as the text "yes" instead of a boolean, and
  // YAML that ends inside an open bracket, once in a file of its own and once inline. The last two
  // check that the message names the place the text came from. "bad.yaml" is written while the
  // table is being built, so it exists before the first check runs.
  struct Case {
    std::string name, text;
    int status;
    std::string says;
  } cases[] = {
      {"noid.json", R"({"transport":"transport: ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQ@203.0.113.7:8388"})", 2,
       R"(no "id" (the tunnel id) given)"},
      {"cafile.json", nlohmann::json{{"id", "t"}, {"transport", vlessTLS}}.dump(), 2,
       "certificates must be given inline (\"certificate\")"},
      {"wgquick.json",
       nlohmann::json{{"id", "t"},
                      {"transport", "[Interface]\nPrivateKey = AAAA\nAddress = 10.8.0.2/24\n\n[Peer]\nPublicKey = "
                                    "BBBB\nEndpoint = 203.0.113.7:51820\n"}}
           .dump(),
       2, "wg-quick's INI form ([Interface], [Peer]); give it as an \"awg\" transport"},
      {"policy.json",
       R"({"id":"t","transport":"transport: ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQ@203.0.113.7:8388","reconnectPolicy":{"reconnectEnabled":"yes"}})",
       2, R"("reconnectPolicy": )"},
      // A configuration's error names the file it was read from.
      {"badfile.json", nlohmann::json{{"id", "t"}, {"transportFile", profile("bad.yaml", "transport:\n  $type: xray\n  outbounds: [\n")}}.dump(),
       2, "Wendrow: the tunnel configuration (the transport file " + dir.File("bad.yaml") + "): "},
      {"badinline.json", nlohmann::json{{"id", "t"}, {"transport", "transport: {$type: xray, outbounds: [}"}}.dump(), 2,
       "Wendrow: the tunnel configuration (\"transport\" of the profile " + dir.File("badinline.json") + "): "},
  };
  for (const auto& c : cases) {
    // Only standard error is captured, so a reason printed to standard output would not count.
    CmdResult r = err("check --profile " + profile(c.name, c.text));
    EXPECT_EQ(r.status, c.status) << c.name << ":\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.name << ":\n" << r.output;
  }
  // A misspelt key of a transport is named, first, without an internal
  // error's code.
  struct Typo {
    // `first` must open the output, because a reader looks at the first line. The two forms
    // differ: the misspelt key of the plain map is the error itself, while for "awg" it comes as a
    // warning ahead of the failure, and the check ends with status 2 in both.
    std::string name, transport, first;
  } typos[] = {
      {"ss.json", "transport:\n  endpoint: 203.0.113.7:8388\n  cypher: chacha20-ietf-poly1305\n  secret: s\n",
       "Wendrow: the tunnel configuration (\"transport\" of the profile " + dir.File("ss.json") +
           "): unknown key \"cypher\" in the tunnel configuration\n"},
      {"awg.json",
       "transport:\n  $type: awg\n  privateKey: MOfrP95tOIJZTIQQzwG0Ho3VDer0amDdxWXEYfztyXR=\n  adress: [10.8.0.2/32]\n"
       "  peers:\n    - publicKey: Vnd+vVHcF1QuILbhNt/yEhsNKS7p7GYPCfdB4pOz3Kw=\n      endpoint: 203.0.113.20:51820\n",
       "Wendrow: warning: the tunnel configuration: transport.adress is not a key this build reads (misspelt?)"},
  };
  for (const auto& t : typos) {
    CmdResult r = err("check --profile " + profile(t.name, nlohmann::json{{"id", "t"}, {"transport", t.transport}}.dump()));
    EXPECT_EQ(r.status, 2) << t.name << ":\n" << r.output;
    EXPECT_TRUE(r.output.starts_with(t.first)) << t.name << ":\n" << r.output;
    // An internal error's code would tell the user nothing about the key to correct.
    EXPECT_EQ(r.output.find("ERR_INTERNAL_ERROR"), std::string::npos) << t.name << ":\n" << r.output;
  }
  // The start refuses the certificate file with the same text, before it
  // touches the network.
  CmdResult run = err("run --profile " + dir.File("cafile.json") + " --runtime-dir " + dir.File("run") +
                      " --state-dir " + dir.File("state") + " --no-dns --tun wdrcheck0");
  // This uses the "cafile.json" that the loop above wrote, so the case has to stay in that table
  // under that name.
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_NE(run.output.find("certificates must be given inline (\"certificate\")"), std::string::npos) << run.output;

  // A usable counterpart to the refused profiles: the same kind of outbound without the TLS part,
  // and a policy whose values have the right types, a boolean and a number.
  const std::string ok = profile(
      "ok.json", nlohmann::json{{"id", "t"},
                                {"transport", "transport:\n  $type: xray\n  outbounds:\n    - tag: proxy\n"
                                              "      protocol: vless\n      settings:\n        vnext:\n"
                                              "          - address: 203.0.113.10\n            port: 443\n"
                                              "            users: [{id: 6b0e2c1e-7a1d-4c55-9a3e-0d4f8f1f2a10, "
                                              "encryption: none}]\n"},
                                {"reconnectPolicy", {{"reconnectEnabled", true}, {"probeIntervalSec", 30}}}}
                    .dump());
  CmdResult echo = out("check --profile " + ok);
  EXPECT_EQ(echo.status, 0) << echo.output;
  // The server line is put together from the address and the port inside the nested outbound, so
  // it also shows that the configuration was understood and not just copied out.
  EXPECT_NE(echo.output.find("settings: server 203.0.113.10:443"), std::string::npos) << echo.output;
  EXPECT_NE(echo.output.find("\"id\": \"****\""), std::string::npos) << echo.output;
  // Searching for the first group of the user id catches a partly masked value too, which a search
  // for the whole id would let through.
  EXPECT_EQ(echo.output.find("6b0e2c1e"), std::string::npos) << "the user id is a secret:\n" << echo.output;
  const std::string link = profile(
      "link.json", R"({"id":"t","transport":"transport: ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQ@203.0.113.7:8388"})");
  CmdResult linkEcho = out("check --profile " + link);
  EXPECT_EQ(linkEcho.status, 0) << linkEcho.output;
  // Everything between the scheme and the "@" is masked, while host and port stay legible so that
  // the user can recognise the server.
  EXPECT_NE(linkEcho.output.find("ss://****@203.0.113.7:8388"), std::string::npos) << linkEcho.output;
  // The beginning of the masked part is searched for, so a link that is cut short instead of
  // masked fails as well.
  EXPECT_EQ(linkEcho.output.find("Y2hhY2hh"), std::string::npos) << linkEcho.output;
}

}  // namespace

namespace {

// A usable profile of each kind checks with nothing on standard error; a
// reconnect policy given with a form the supervisor does not probe is said
// to do nothing there.
TEST(WendrowProgram, AHealthyCheckIsQuietAndAPolicyThatDoesNothingIsSaid) {
  testsupport::TempDir dir;
  const std::string link = "transport: ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzZWNyZXQ@203.0.113.7:8388";
  // Ends with the users line on purpose: the misspelt-key case below appends a "streamSettings"
  // block at the depth of "settings", which makes it part of the same outbound.
  const std::string xray =
      "transport:\n  $type: xray\n  outbounds:\n    - tag: proxy\n      protocol: vless\n      settings:\n"
      "        vnext:\n          - address: 203.0.113.10\n            port: 443\n"
      "            users: [{id: 6b0e2c1e-7a1d-4c55-9a3e-0d4f8f1f2a10, encryption: none}]\n";
  const std::string hysteria2 =
      "transport:\n  $type: hysteria2\n  server: 203.0.113.33\n  port: 443\n  password: pw\n"
      "  tls: {enabled: true, sni: vpn.example.com}\n";
  const nlohmann::json policy = {{"reconnectEnabled", true}, {"probeIntervalSec", 30}};
  const std::string warning = "the \"reconnectPolicy\" does nothing for this transport";
  // Kind and policy are combined so that the warning is tied to both: the link without a policy
  // stays quiet, the probed kinds with a policy stay quiet, and only the link with a policy warns.
  struct Case {
    std::string transport;
    bool withPolicy;
    bool warns;
  } cases[] = {
      {link, false, false}, {xray, false, false}, {xray, true, false}, {hysteria2, true, false}, {link, true, true},
  };
  // A misspelt key that nothing reads is named with its path; the profile
  // is still usable.
  {
    const std::string file = dir.File("typo.json");
    // The key sits four levels deep, and the warning must give the full path to it, including the
    // index of the outbound in its list.
    dir.Write("typo.json", nlohmann::json{{"id", "t"}, {"transport", xray + "      streamSettings:\n        security: tls\n"
                                                                         "        tlsSettings: {serverNme: vpn.test}\n"}}
                               .dump());
    ::chmod(file.c_str(), 0600);
    Streams r = both("check --profile " + file);
    // A key without effect does not make the profile unusable, so the status stays 0 here, unlike
    // the misspelt keys of the test above, which ended in a refusal.
    EXPECT_EQ(r.status, 0) << r.err;
    // Equality, not a search: one warning and nothing else may appear.
    EXPECT_EQ(r.err, "Wendrow: warning: the tunnel configuration: transport.outbounds[0].streamSettings.tlsSettings."
                     "serverNme is not a key this build reads (misspelt?): it has no effect\n");
  }
  // Numbers the files p0.json to p4.json, so that each case has a profile of its own.
  int n = 0;
  for (const auto& c : cases) {
    nlohmann::json p = {{"id", "t"}, {"transport", c.transport}};
    // Without this the key is missing altogether, which is different from a policy that is present
    // but switched off.
    if (c.withPolicy) p["reconnectPolicy"] = policy;
    const std::string file = dir.File("p" + std::to_string(n++) + ".json");
    // Write() takes a name within the folder while `file` is the full path, so the part after the
    // last slash is cut out again.
    dir.Write(file.substr(file.rfind('/') + 1), p.dump());
    ::chmod(file.c_str(), 0600);
    Streams r = both("check --profile " + file);
    EXPECT_EQ(r.status, 0) << c.transport << "\n" << r.err;
    if (c.warns) {
      // The whole text is compared, including the list of probed kinds, so adding a kind to the
      // supervisor means changing this line and the similar one in the status tests. The status
      // checked above stays 0, as the tunnel works without the policy.
      EXPECT_EQ(r.err, "Wendrow: warning: " + warning +
                           ": only the kinds \"xray\", \"awg\", \"singbox\", \"vless\" and \"hysteria2\" are probed and "
                           "re-dialed, not a Shadowsocks link or map\n");
    } else {
      // Any output at all fails here, so a new warning that also strikes healthy profiles shows up
      // at once.
      EXPECT_EQ(r.err, "") << c.transport;
    }
  }
}

}  // namespace
