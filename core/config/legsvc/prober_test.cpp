/*
 * Drives the prober against scripted connections and checks its verdicts, the choice of target and
 * the words shown for a probe's stage. replyProber builds a prober whose dialer returns a canned
 * reply or error and logs the addresses, so light probes run whole without a network. The
 * classification tests skip the dial and call failed() and lightFailed() directly, and the word
 * tests feed hand-made results and stages to the formatting functions. The light targets are
 * process-wide, so a test that depends on them sets them first.
 */
#include "core/config/legsvc/prober.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/reply_conn.h"

namespace config {
namespace {

// Held by shared pointer, since the dialer inside the prober and the test both use it.
struct dialLog {
  std::vector<std::string> addrs;
};

// A prober whose leg answers every dial with `reply` (or fails with `err`).
legProberImpl replyProber(std::string reply, std::shared_ptr<dialLog> log, base::Error err = {}) {
  legProbeDeps d;
  d.dial = [reply, log, err](const base::Context&, std::string_view addr,
                             std::string_view) -> base::Result<base::StreamConnPtr> {
    // Logged before the error check, so a failed dial shows up in the log too.
    log->addrs.emplace_back(addr);
    if (err) return err;
    return base::StreamConnPtr(std::make_shared<testsupport::ReplyConn>(reply));
  };
  return legProberImpl(std::move(d));
}

TEST(LegProber, LightProbeStatusLines) {
  setLegLightTargets({"one.test:80", "two.test:80"});
  // Twelve bytes are the least that can be a status line: "HTTP/1.0 204" is exactly 12 and passes,
  // "HTTP/1.0\r\n" has 10 and fails. The bad replies are hard because their error texts match no
  // time-out wording.
  struct {
    std::string reply;
    bool ok, hard;
    std::string err;
  } cases[] = {
      {"HTTP/1.1 204 No Content\r\n", true, false, ""},
      {"HTTP/1.1 200 OK", true, false, ""},  // 15 bytes, then the end: still a status line
      {"HTTP/1.0 204", true, false, ""},
      {"HTTP/1.0\r\n", false, true, "unexpected reply to the probe (10 bytes, no HTTP status line)"},
      {"SSH-2.0-x\r\n", false, true, "unexpected reply to the probe (11 bytes, no HTTP status line)"},
      {"", false, true, "the connection was closed before any reply"},
      // The reader stops at 512 bytes: a reply that long without a line
      // feed is still no HTTP status line.
      {std::string(600, 'x'), false, true, "unexpected reply to the probe (512 bytes, no HTTP status line)"},
      // A failing front answers, but the path to the target does not work.
      {"HTTP/1.1 503 Service Unavailable\r\n", false, true, "the probe target answered HTTP 503"},
      {"HTTP/1.1 502 Bad Gateway\r\n", false, true, "the probe target answered HTTP 502"},
      {"HTTP/1.1 404 Not Found\r\n", true, false, ""},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<dialLog>();
    auto p = replyProber(c.reply, log);
    legProbeResult r = p.probe(base::Context::Background(), "leg", legProbeLight, 1);
    EXPECT_EQ(r.ok, c.ok) << c.reply;
    EXPECT_EQ(r.hard, c.hard) << c.reply;
    // A result without an error compares as the empty string, so the passing cases also prove that
    // no error was left behind.
    EXPECT_EQ(r.err ? r.err.Text() : "", c.err) << c.reply;
    if (r.ok) {
      // Needs the clock to have moved between the start of the probe and the status line.
      EXPECT_GT(r.ttfb.count(), 0);
    }
  }
}

TEST(LegProber, AttemptsAlternateTheTargets) {
  setLegLightTargets({"one.test:80", "two.test:80"});
  auto log = std::make_shared<dialLog>();
  auto p = replyProber("HTTP/1.1 204 No Content\r\n", log);
  // Attempt 0 is raised to 1, so the first target is asked twice before the second has its turn.
  for (int attempt : {0, 1, 2, 3}) p.probe(base::Context::Background(), "leg", legProbeLight, attempt);
  EXPECT_EQ(log->addrs, (std::vector<std::string>{"one.test:80", "one.test:80", "two.test:80", "one.test:80"}));
}

TEST(LegProber, CancelledBeforeItStartsAndWithoutADialer) {
  auto log = std::make_shared<dialLog>();
  auto p = replyProber("HTTP/1.1 204 No Content\r\n", log);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the probe begins: probe() must return without dialing, which the empty log
  // shows.
  cancel();
  legProbeResult r = p.probe(ctx, "leg", legProbeLight, 1);
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(log->addrs.empty());
  // With empty dependencies a light probe is cancelled for want of a dialer, whereas a bulk probe
  // is inconclusive because it has no URL either.
  legProberImpl none{legProbeDeps{}};
  r = none.probe(base::Context::Background(), "leg", legProbeLight, 1);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.err.Text(), "leg prober: no dialer");
  r = none.probe(base::Context::Background(), "leg", legProbeBulk, 1);
  EXPECT_TRUE(r.inconclusive);
  EXPECT_EQ(r.err.Text(), "bulk probe is off");
}

TEST(LegProber, ClassificationOfFailures) {
  legProbeDeps d;
  // Stands in for the platform's check; its match must win over hard, as the "no route to host"
  // case shows.
  d.localNetErr = [](const base::Error& e) { return e.Text().find("no route to host") != std::string::npos; };
  legProberImpl p(d);
  auto bg = base::Context::Background();
  // Covers each way a class is recognised: a time-out by type and by text, the closed selector by
  // its exact text, and "Transport Closed" only after the text is lowered.
  struct {
    base::Error err;
    bool hard, local, cancelled;
  } cases[] = {
      {base::NewError("connection refused"), true, false, false},
      {base::ErrTimeout(), false, false, false},
      {base::NewError("dial tcp: i/o timeout"), false, false, false},
      {base::NewError("connect: no route to host"), false, true, false},
      {base::NewError("xray: the leg selector is closed"), false, false, true},
      {base::NewError("xray: Transport Closed"), false, false, true},
      {base::ErrCanceled(), false, false, true},
  };
  for (const auto& c : cases) {
    legProbeResult r = p.failed(bg, c.err);
    EXPECT_EQ(r.hard, c.hard) << c.err.Text();
    EXPECT_EQ(r.local, c.local) << c.err.Text();
    EXPECT_EQ(r.cancelled, c.cancelled) << c.err.Text();
  }
  // An empty error stands for silence and must come out as the soft no-reply result.
  legProbeResult r = p.failed(bg, base::Error());
  EXPECT_EQ(r.err.Text(), "no reply from the probe target in time");
  EXPECT_FALSE(r.hard);
  // A QUIC idle time-out within 3 s of the start belongs to an older
  // connection: hard; later it is a time-out of this probe.
  base::Error quic = base::NewError("timeout: no recent network activity");
  // The start is moved into the past, 1 s and then 4 s, to land on either side of the 3000 ms
  // limit without sleeping.
  r = p.lightFailed(bg, quic, base::Now() - std::chrono::seconds(1));
  EXPECT_TRUE(r.hard);
  // Both results carry the same error, so the different words here and below come from the hard
  // flag alone.
  EXPECT_EQ(legEndStage("hy2", nullptr, r), "quic: an older connection timed out < 3 s into the probe");
  r = p.lightFailed(bg, quic, base::Now() - std::chrono::seconds(4));
  EXPECT_FALSE(r.hard);
  EXPECT_EQ(legEndStage("hy2", nullptr, r), "quic: the QUIC connection went silent (idle timeout)");
}

TEST(LegProber, EndWords) {
  // Hard unless stated otherwise; the time-out cases pass false, as failed() would set it for
  // them.
  auto res = [](std::string err, bool hard = true) {
    legProbeResult r;
    r.err = base::NewError(err);
    r.hard = hard;
    return r;
  };
  legProbeResult ok;
  ok.ok = true;
  legProbeResult local = res("dial: network is unreachable");
  local.local = true;
  // Shows how raw errors shrink to short words. In unknown texts ";" becomes "," and a line break
  // becomes a space. The cut keeps 60 characters in all: "error: " is 7, then 52 of the 100 z's
  // and the ellipsis.
  struct {
    legProbeResult r;
    std::string want;
  } cases[] = {
      {ok, "ok"},
      {local, "local: network is unreachable"},
      {res("read: connection reset by peer"), "reset: connection reset"},
      {res("dial tcp 1.2.3.4:443: connect: connection refused"), "refused: TCP connect refused"},
      {res("dial tcp 1.2.3.4:443: i/o timeout", false), "dial: TCP connect timed out"},
      {res("the connection was closed before any reply"), "closed: no reply before the close"},
      {res("unexpected reply to the probe (3 bytes, no HTTP status line)"), "bad reply: not HTTP"},
      {res("io: read/write on closed pipe"), "closed: no outbound error (blank)"},
      {res("no reply from the probe target in time", false), "no reply"},
      {res("awg leg x: no handshake within 3s"), "awg: no handshake in time"},
      {res("reality: processed invalid connection"), "reality: a real certificate came back (not our server)"},
      {res("something; else\nbroke"), "error: something, else broke"},
      {res(std::string(100, 'z')), "error: " + std::string(52, 'z') + "…"},
  };
  // With no trace the words can come only from the result's own error and flags.
  for (const auto& c : cases) EXPECT_EQ(legEndStage("vless", nullptr, c.r), c.want) << c.want;
}

TEST(LegProber, LiveWords) {
  // Starts from an all-false stage and lets the case set only the flags that matter to it.
  auto st = [](auto fn) {
    legConnStage s;
    fn(s);
    return s;
  };
  // Walks through the precedence. Without a stage view there is only "no reply". A taken request
  // is reported next, except for xhttp, whose carrier stays hidden. For a connection of its own
  // the words follow how far it got: the dial, the first hop, then TCP up, where bytes received
  // (77 B) or the ACK state tell what is missing.
  struct {
    std::string kind;
    bool found;
    legConnStage s;
    std::string want;
  } cases[] = {
      {"vless", false, {}, "no reply"},
      {"vless", true, st([](auto& s) { s.taken = s.own = s.waitKnown = s.waits = true; }), "sent: the request got no ACK"},
      {"vless", true, st([](auto& s) { s.taken = true; }), "probe: the leg took the request, no reply"},
      {"mux", true, {}, "mux: no reply (carrier state not visible)"},
      {"xhttp", true, st([](auto& s) { s.taken = true; }), "xhttp: no reply (carrier state not visible)"},
      {"hy2", true, {}, "quic: QUIC handshake / auth not completed"},
      {"vless", true, {}, "no reply (carrier state not visible)"},
      {"ss", true, st([](auto& s) { s.own = s.hop = true; }), "chain: first hop TCP up, no answer"},
      {"ss", true, st([](auto& s) { s.own = true; }), "dial: TCP connect not completed"},
      {"vision", true, st([](auto& s) { s.own = s.tcp = true; }), "tls: TCP up, no ServerHello"},
      {"vision", true, st([](auto& s) { s.own = s.tcp = s.waitKnown = s.waits = true; }),
       "tls: TCP up, nothing back after the ClientHello (no ACK)"},
      {"ss", true, st([](auto& s) { s.own = s.tcp = s.waitKnown = true; s.rx = 77; }),
       "handshake: stopped after 77 B back"},
      {"vless", true, st([](auto& s) { s.own = s.tcp = s.waitKnown = true; }),
       "tls: TCP up, ClientHello acked, no ServerHello"},
  };
  for (const auto& c : cases) EXPECT_EQ(legLiveWords(c.kind, c.found, c.s), c.want) << c.want;
  // The limit counts characters and not bytes: 59 letters plus a two-byte "é" are 60 characters
  // and stay whole.
  EXPECT_EQ(legStageCut(std::string(59, 'a') + "é"), std::string(59, 'a') + "é");
  // 61 characters are one too many, so 59 are kept and the ellipsis becomes the 60th, without
  // splitting an "é".
  EXPECT_EQ(legStageCut(std::string(58, 'a') + "ééé"), std::string(58, 'a') + "é…");
}

}  // namespace
}  // namespace config
