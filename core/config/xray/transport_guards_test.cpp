/*
 * Feeds small JSON configurations to the XHTTP and Hysteria guards and compares both results of a
 * call: the notes it returns and the document it rewrote in place. Helpers wrap a fragment in a
 * one-outbound document and print that fragment back after the guard has run, so the guard call
 * has to come before the printout is read. Printed mappings list their keys in byte order
 * ("Network" before "address"), so the expected texts are ordered that way whatever the input
 * order was. Long notes are often compared by prefix only, which leaves their explanations free to
 * change.
 */
#include <gtest/gtest.h>

#include "core/config/xray/hysteria.h"
#include "core/config/xray/xhttp.h"
#include "core/configyaml/json.h"
#include "core/configyaml/json_testing.h"

namespace config {
namespace {

using configyaml::testing::J;
using configyaml::testing::W;

// `extra` is spliced into streamSettings straight after the network member, so it must start with
// a comma; `block` is raw JSON and becomes the whole xhttpSettings value.
ConfigNode XHTTP(std::string_view block, std::string_view extra = "") {
  return J(std::string(R"({"outbounds":[{"tag":"x","protocol":"vless","streamSettings":{"network":"xhttp")") +
           std::string(extra) + R"(,"xhttpSettings":)" + std::string(block) + "}}]}");
}

// Reads the first outbound only, which suffices for documents built by XHTTP().
std::string Block(const ConfigNode& cfg) { return W(cfg["outbounds"].AsList()[0]["streamSettings"]["xhttpSettings"]); }

// Covers the paths of the post-size repair: raise the lower bound, drop a negative, cap, fill in
// the default, and leave alone.
TEST(XrayXHTTP, MaxEachPostRepairs) {
  struct Case {
    std::string block, want;
    // Compared in full and in order; an empty list asserts that the guard stayed silent.
    std::vector<std::string> notes;
  } cases[] = {
      {R"({"scMaxEachPostBytes":"0-200000"})", R"({"scMaxEachPostBytes":65536})",
       {"repaired 1 scMaxEachPostBytes value(s) (1 with a lower bound <= 0 set to their upper bound, 0 negative "
        "dropped): packet-up panics on a lower bound <= 0 (the engine's XHTTP dialer draws the post size from that "
        "range), a process abort on the first XHTTP dial",
        "capped scMaxEachPostBytes at 65536 on 1 XHTTP settings block(s): a packet-up stream buffers that much uplink "
        "(1 MB by default = 8-15 MiB of heap per uploading stream)"}},
      {R"({"scMaxEachPostBytes":"-5-10","mode":"stream-up"})", R"({"mode":"stream-up","scMaxEachPostBytes":10})",
       {"repaired 1 scMaxEachPostBytes value(s) (1 with a lower bound <= 0 set to their upper bound, 0 negative "
        "dropped): packet-up panics on a lower bound <= 0 (the engine's XHTTP dialer draws the post size from that "
        "range), a process abort on the first XHTTP dial"}},
      {R"({"scMaxEachPostBytes":-1,"mode":"packet-up"})", R"({"mode":"packet-up","scMaxEachPostBytes":65536})",
       {"repaired 1 scMaxEachPostBytes value(s) (0 with a lower bound <= 0 set to their upper bound, 1 negative "
        "dropped): packet-up panics on a lower bound <= 0 (the engine's XHTTP dialer draws the post size from that "
        "range), a process abort on the first XHTTP dial",
        "capped scMaxEachPostBytes at 65536 on 1 XHTTP settings block(s): a packet-up stream buffers that much uplink "
        "(1 MB by default = 8-15 MiB of heap per uploading stream)"}},
      {R"({"mode":"stream-up"})", R"({"mode":"stream-up"})", {}},
      {R"({"extra":{}})", R"({"extra":{"scMaxEachPostBytes":65536}})",
       {"capped scMaxEachPostBytes at 65536 on 1 XHTTP settings block(s): a packet-up stream buffers that much uplink "
        "(1 MB by default = 8-15 MiB of heap per uploading stream)"}},
      {R"({"scMaxEachPostBytes":"lots"})", R"({"scMaxEachPostBytes":"lots"})", {}},
  };
  // "0-200000" first becomes 200000-200000 and is then capped to 65536-65536, so it is printed as
  // one number and appears in both notes. "-5-10" becomes 10, below the cap, so it gives one note.
  // -1 is dropped, and packet-up then fills in 65536. With an empty "extra" the default lands
  // inside that object, and "lots" is not a range, so it stays as served.
  for (const auto& c : cases) {
    // The guard edits its argument, so every case needs a document of its own.
    ConfigNode cfg = XHTTP(c.block);
    EXPECT_EQ(xrayGuardXHTTP(cfg), c.notes) << c.block;
    EXPECT_EQ(Block(cfg), c.want) << c.block;
  }
  // REALITY without a mode is not packet-up: no default.
  ConfigNode reality = XHTTP("{}", R"(,"security":"reality")");
  // Without a mode the default size is written only when security is not REALITY; here nothing is
  // written and no note appears.
  EXPECT_TRUE(xrayGuardXHTTP(reality).empty());
}

// Both outbounds use REALITY with no mode, which keeps the post-size default out of the way and
// leaves exactly the two notes under test.
TEST(XrayXHTTP, EmptyBlockAndMux) {
  // The first outbound has no settings block under either name and gets one. The second already
  // holds an empty block, so it is not counted.
  ConfigNode cfg = J(R"({"outbounds":[{"tag":"m","protocol":"vless","streamSettings":{"network":"splithttp","security":"reality"},
      "mux":{"enabled":true,"concurrency":0}},
    {"protocol":"vless","streamSettings":{"network":"xhttp","security":"reality","xhttpSettings":{}},"mux":{"enabled":true,"concurrency":"8"}}]})");
  auto notes = xrayGuardXHTTP(cfg);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].rfind("added an empty xhttpSettings block to 1 XHTTP outbound(s) that had none: ", 0), 0u);
  // Only "m" is listed: the second outbound's concurrency is a text, which the guard does not
  // treat as a number.
  EXPECT_EQ(notes[1].rfind("mux on 1 XHTTP outbound(s) (m) set to concurrency -1 (XUDP-only): ", 0), 0u) << notes[1];
  // A concurrency of 0 counts as non-negative and is replaced; the text "8" below must survive
  // with its type unchanged.
  EXPECT_EQ(cfg["outbounds"].AsList()[0]["mux"]["concurrency"].AsInt(), -1);
  EXPECT_EQ(cfg["outbounds"].AsList()[1]["mux"]["concurrency"].AsString(), "8");
}

// Places downloadSettings at several depths, under unrelated keys and in different letter case,
// because the walk covers the whole document and not just the known transport blocks.
TEST(XrayXHTTP, DownloadSettings) {
  ConfigNode cfg = J(R"({"outbounds":[{"streamSettings":{"xhttpSettings":{"extra":{
      "downloadSettings":{"address":"d.test","Network":"xhttp","xhttpSettings":{"DownloadSettings":{"address":" "}}}}}}},
    {"x":{"downloadSettings":7}},{"downloadSettings":{"address":"e.test","network":"tcp"}}]})");
  // The outer entry survives since "Network" matches ignoring case, and the walk goes on into it
  // to find the nested entry with a blank address. The value 7 is not a mapping and so is
  // malformed; the last one has an address but the wrong network. Notes come out in walk order.
  auto notes = xrayDropAddresslessDownloadSettings(cfg);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].rfind("dropped an addressless downloadSettings: ", 0), 0u);
  EXPECT_EQ(notes[1].rfind("dropped a malformed downloadSettings", 0), 0u);
  EXPECT_EQ(notes[2].rfind("dropped a downloadSettings whose network is \"tcp\", not xhttp: ", 0), 0u);
  // Only the offending member goes: its parents stay behind, even when that leaves them as empty
  // mappings.
  EXPECT_EQ(W(cfg),
            R"({"outbounds":[{"streamSettings":{"xhttpSettings":{"extra":{"downloadSettings":{"Network":"xhttp","address":"d.test","xhttpSettings":{}}}}}},{"x":{}},{}]})");
}

// Checks the per-leg guards, first the shortening of long tag lists and then one document that
// triggers each kind of note once.
TEST(XrayXHTTP, FurtherGuards) {
  std::string legs;
  // Seven tagged legs are one more than the note spells out, so the text must end in an ellipsis
  // with the total. Here alpn is a plain text instead of a list, which has to be read the same
  // way.
  for (int i = 0; i < 7; ++i) {
    legs += std::string(i ? "," : "") + R"({"tag":"l)" + std::to_string(i) +
            R"(","streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{"alpn":"h3"}}})";
  }
  // These legs have no settings block, so the alpn removal is the only finding and one note is
  // expected.
  ConfigNode seven = J(R"({"outbounds":[)" + legs + "]}");
  auto n7 = xrayGuardXHTTPMore(seven);
  ASSERT_EQ(n7.size(), 1u);
  EXPECT_NE(n7[0].find("on 7 leg(s) (l0, l1, l2, l3, l4, l5, … (7 in all)) — they run HTTP/2"), std::string::npos)
      << n7[0];

  // In the first outbound "Mode":null sits beside "mode":"stream-one". The null is a second
  // spelling that does not say stream-one, so the block is not purely stream-one and keeps its
  // downloadSettings; that is what lets the two nested download legs be examined.
  ConfigNode cfg = J(R"({"outbounds":[
    {"streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{"alpn":["H3"]},
      "xhttpSettings":{"mode":"stream-one","Mode":null,"uplinkDataPlacement":"header","uplinkHTTPMethod":"get",
        "xmux":{"hKeepAlivePeriod":-1},"downloadSettings":{"network":"xhttp","security":"tls","tlsSettings":{"alpn":["http/1.1"]},
          "xhttpSettings":{"downloadSettings":{"network":"xhttp","security":"tls","tlsSettings":{"alpn":["h3"]}}}}}}},
    {"tag":"one","streamSettings":{"network":"xhttp","xhttpSettings":{"mode":"stream-one","downloadSettings":{}}}},
    {"tag":"plain","streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{"alpn":["http/1.1"],"fingerprint":"RandomizedNoALPN"}}}]})");
  auto notes = xrayGuardXHTTPMore(cfg);
  // The order is that of the note-building code, not the order in which the legs were visited.
  ASSERT_EQ(notes.size(), 6u);
  EXPECT_EQ(notes[0].rfind("dropped a negative xmux.hKeepAlivePeriod on 1 XHTTP leg(s) (#0 (untagged)): ", 0), 0u);
  // The suffix is added once per level, so a label carrying it twice points at the download leg
  // inside the download leg.
  EXPECT_NE(notes[1].find("on 1 leg(s) (#0 (untagged) (download leg) (download leg))"), std::string::npos) << notes[1];
  EXPECT_EQ(notes[2].rfind("dropped uplinkDataPlacement header / cookie on 1 XHTTP leg(s) (#0 (untagged)): ", 0), 0u);
  EXPECT_EQ(notes[3].rfind("dropped uplinkHTTPMethod GET on 1 XHTTP leg(s) (#0 (untagged)): ", 0), 0u);
  // Even an empty downloadSettings is dropped when stream-one is the only mode given; a null one
  // would stay.
  EXPECT_EQ(notes[4].rfind("dropped downloadSettings on 1 XHTTP leg(s) (one) in mode stream-one: ", 0), 0u);
  // "plain" also asks for http/1.1 but is not listed, because its fingerprint, compared in lower
  // case, is one of those exempt from this note.
  EXPECT_EQ(notes[5].rfind("1 XHTTP leg(s) (#0 (untagged) (download leg)) ask for HTTP/1.1 with alpn "
                           "[\"http/1.1\"], left as served: ",
                           0),
            0u)
      << notes[5];
  // The ["H3"] list is not exactly "h3": kept.
  EXPECT_TRUE(cfg["outbounds"].AsList()[0]["streamSettings"]["tlsSettings"].Has("alpn"));
}

// A window of 0 produces no note, and 262144 / 1024 gives the 256 KiB in the text.
TEST(XrayXHTTP, StreamWindowNote) {
  ConfigNode cfg = XHTTP("{}");
  EXPECT_TRUE(xrayXHTTPStreamWindowNote(cfg, 0).empty());
  EXPECT_EQ(xrayXHTTPStreamWindowNote(cfg, 262144),
            (std::vector<std::string>{"XHTTP on 1 outbound(s) runs with a 256 KiB HTTP/2 stream receive window (the "
                                      "engine's default is 4 MiB): iOS NE memory budget; the connection window is "
                                      "unchanged"}));
  // Relies on process-wide state: it holds while the window knob is unset and the process is not
  // in low-memory mode. A test that sets the knob must put it back.
  EXPECT_EQ(xrayXHTTPStreamWindow(), 0);
}

// Unlike in XHTTP(), `extra` lands in the outbound itself, before streamSettings; it too must
// start with a comma. `qp` is the raw quicParams object.
ConfigNode Hy(std::string_view qp, std::string_view extra = "") {
  return J(std::string(R"({"outbounds":[{"tag":"h","protocol":"hysteria")") + std::string(extra) +
           R"(,"streamSettings":{"network":"hysteria","finalmask":{"quicParams":)" + std::string(qp) + "}}}]}");
}
// Prints quicParams of the first outbound, the only part the knob and window tests compare.
std::string QP(const ConfigNode& cfg) {
  return W(cfg["outbounds"].AsList()[0]["streamSettings"]["finalmask"]["quicParams"]);
}

// Moves old hysteriaSettings keys to their new place, with one example each of a renamed key, an
// unknown value, a key already set at the target and a key that stays.
TEST(XrayHysteria, Migration) {
  ConfigNode cfg = J(R"({"outbounds":[{"tag":"h","streamSettings":{"network":"Hysteria",
      "hysteriaSettings":{"up":100,"congestion":"cubic","UDPHOP":{"port":"20000-30000"},"down":5,"version":2},
      "finalmask":{"quicParams":{"brutalDown":9,"debug":true}}}}]})");
  // "up" becomes brutalUp, and UDPHOP, matched ignoring case, becomes udpHop with "port" renamed
  // to "ports". "down" loses to the brutalDown of 9 already present, and "cubic" turns into
  // "reno".
  auto notes = xrayMigrateHysteriaSettings(cfg);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "outbound \"h\": legacy hysteriaSettings.congestion \"cubic\" is not a congestion control the "
                       "engine knows; using reno, as the engine 26.2.6 did",
                       "outbound \"h\": moved legacy hysteriaSettings key(s) into finalmask.quicParams "
                       "(congestion->congestion, up->brutalUp, udphop->udpHop) — the engine >= 26.3.23 no longer "
                       "reads them there",
                       "outbound \"h\": dropped legacy hysteriaSettings key(s) down: finalmask.quicParams already "
                       "sets them",
                       "removed 1 finalmask.quicParams.debug flag(s): it sets process-wide HYSTERIA_*_DEBUG env vars "
                       "and prints congestion internals to stdout"}));
  // "version" is not one of the moved keys, so hysteriaSettings survives with it alone. The
  // network text keeps its capital letter: it is matched ignoring case but not rewritten.
  EXPECT_EQ(W(cfg["outbounds"].AsList()[0]["streamSettings"]),
            R"({"finalmask":{"quicParams":{"brutalDown":9,"brutalUp":100,"congestion":"reno","udpHop":{"ports":"20000-30000"}}},)"
            R"("hysteriaSettings":{"version":2},"network":"Hysteria"})");
}

// Checks the numeric limits by the rewritten document alone; the notes are left to GuardNotes.
TEST(XrayHysteria, Knobs) {
  struct Case {
    std::string qp, want;
  } cases[] = {
      {R"({"keepAlivePeriod":1})", R"({"keepAlivePeriod":2})"},
      {R"({"keepAlivePeriod":90})", R"({"keepAlivePeriod":60})"},
      {R"({"keepAlivePeriod":-1})", R"({"keepAlivePeriod":10})"},
      {R"({"keepAlivePeriod":"10s"})", R"({"keepAlivePeriod":"10s"})"},
      {R"({"keepAlivePeriod":0,"KeepAlivePeriod":20})", R"({"KeepAlivePeriod":20})"},
      {R"({"keepAlivePeriod":10,"maxIdleTimeout":0})", R"({"keepAlivePeriod":10,"maxIdleTimeout":0})"},
      {R"({"keepAlivePeriod":10,"udpHop":{"interval":3}})", R"({"keepAlivePeriod":10,"udpHop":{"interval":5}})"},
      {R"({"keepAlivePeriod":10,"udpHop":{"interval":"2-10"}})", R"({"keepAlivePeriod":10,"udpHop":{"interval":"5-10"}})"},
      {R"({"keepAlivePeriod":10,"udpHop":{"interval":"3-3"}})", R"({"keepAlivePeriod":10,"udpHop":{"interval":5}})"},
      {R"({"keepAlivePeriod":10,"udpHop":{"interval":-3}})", R"({"keepAlivePeriod":10,"udpHop":{}})"},
      {R"({"keepAlivePeriod":10,"maxStreamReceiveWindow":100})", R"({"keepAlivePeriod":10,"maxStreamReceiveWindow":16384})"},
  };
  // The keep-alive is held between 2 and 60 and falls back to 10 when negative; a text such as
  // "10s" is left alone, and a 0 gives way to a usable value under another spelling. For the hop
  // interval, "2-10" becomes "5-10", "3-3" collapses to 5, and -3 is removed, leaving udpHop
  // empty. Later cases carry keepAlivePeriod 10 so that the filled-in default cannot blur the
  // result.
  for (const auto& c : cases) {
    ConfigNode cfg = Hy(c.qp);
    xrayGuardHysteria(cfg, false);
    EXPECT_EQ(QP(cfg), c.want) << c.qp;
  }
}

// Outbound "a" triggers every note, while "b" holds the nearby values that must be left alone.
TEST(XrayHysteria, GuardNotes) {
  ConfigNode cfg = J(R"({"outbounds":[
    {"tag":"a","protocol":"hysteria","mux":{"enabled":true},"proxySettings":{"tag":"b"},
     "streamSettings":{"network":"hysteria","finalmask":{"udp":[{"type":"Salamander"}],"quicParams":{"udpHop":{"ports":"1-2"}}}}},
    {"tag":"b","protocol":"hysteria","mux":{"enabled":false},"streamSettings":{"network":"hysteria","finalmask":{"udp":[{"type":"salamander"}],"quicParams":{"keepAlivePeriod":20,"disablePathMTUDiscovery":false}}}}]})");
  auto notes = xrayGuardHysteria(cfg, false);
  // Each note counts one outbound and names only "a", so a guard that also touched "b" would fail
  // on the counts.
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[0].rfind("dropped mux on 1 hysteria outbound(s) (a): Mux.Cool rides a stream to the "
                           "pseudo-destination",
                           0),
            0u);
  // "a" dials through "b" by way of proxySettings, which is the condition for losing its udpHop.
  EXPECT_EQ(notes[1].rfind("dropped finalmask.quicParams.udpHop on 1 hysteria outbound(s) (a): the outbound dials "
                           "through another outbound, where",
                           0),
            0u);
  EXPECT_NE(notes[1].find("(\"udphop requires being at the outermost level\")"), std::string::npos);
  EXPECT_EQ(notes[2].rfind("set finalmask.quicParams.keepAlivePeriod to 10 s on 1 hysteria outbound(s) (a) that "
                           "served none: ",
                           0),
            0u);
  // "a" spells its mask "Salamander", so this also proves that the type is matched ignoring case.
  EXPECT_EQ(notes[3].rfind("set finalmask.quicParams.disablePathMTUDiscovery on 1 hysteria outbound(s) (a) behind a "
                           "salamander mask: ",
                           0),
            0u);
  // A mux that is present but disabled is not removed.
  EXPECT_TRUE(cfg["outbounds"].AsList()[1].Has("mux"));
  // An explicit false wins over the salamander rule; the flag is filled in only where none was
  // served.
  EXPECT_FALSE(cfg["outbounds"].AsList()[1]["streamSettings"]["finalmask"]["quicParams"]["disablePathMTUDiscovery"].AsBool());

  // No Hysteria outbound: not even null finalmask keys are touched.
  ConfigNode none = J(R"({"outbounds":[{"streamSettings":{"network":"tcp","finalmask":null}}]})");
  EXPECT_TRUE(xrayGuardHysteria(none, false).empty());
  EXPECT_TRUE(none["outbounds"].AsList()[0]["streamSettings"].Has("finalmask"));
}

// With the cap requested, missing windows are filled in and served ones kept.
TEST(XrayHysteria, WindowCaps) {
  EXPECT_FALSE(xrayHysteriaWindowsOn());
  ConfigNode cfg = Hy(R"({"initStreamReceiveWindow":1048576})");
  // The document must stay untouched here, since the next call reuses it.
  EXPECT_TRUE(xrayCapHysteriaQUICWindows(cfg, false).empty());
  EXPECT_EQ(xrayCapHysteriaQUICWindows(cfg, true),
            (std::vector<std::string>{"capped the QUIC receive windows of 1 hysteria outbound(s) at 512 KiB/stream, "
                                      "6 MiB/connection (finalmask.quicParams): iOS NE memory budget; a served window "
                                      "> 0 wins"}));
  // The served initial stream window of 1048576 is kept and also becomes the maximum, instead of
  // the 512 KiB named in the note. The connection windows were absent, so both get 6 * 1024 * 1024
  // = 6291456.
  EXPECT_EQ(QP(cfg),
            R"({"initConnectionReceiveWindow":6291456,"initStreamReceiveWindow":1048576,"maxConnectionReceiveWindow":6291456,"maxStreamReceiveWindow":1048576})");
}

}  // namespace
}  // namespace config
