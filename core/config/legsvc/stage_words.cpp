/*
 * Puts a probe's state into a few words for the log, mostly as "category: detail". A running probe
 * is described from the connection stage its trace reports, a finished one from its result flags
 * and error texts. Both ways end in the same cut, which keeps the text on one line and at most 60
 * characters long. The first matching test wins in both, so the order of the tests is part of the
 * meaning.
 */
#include <fmt/format.h>

#include <cctype>
#include <string>

#include "core/config/legsvc/leg_text.h"
#include "core/config/legsvc/prober.h"

namespace config {

namespace {

constexpr size_t kLegStageChars = 60;

// A case-sensitive search. The end wording lowers its text first, so each phrase looked for must
// be lower case too.
bool legStageHas(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

}  // namespace

// The result never contains a semicolon. A text of 60 characters is returned whole; one of 61
// becomes its first 59 plus the ellipsis, which is 60 again.
std::string legStageCut(std::string_view text) {
  std::string s = legOneLine(text);
  for (auto& c : s) {
    if (c == ';') c = ',';
  }
  // Count characters, not bytes: the 60th starts where the cut goes.
  size_t chars = 0, cut = std::string::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut always
    // falls on a character start.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == kLegStageChars - 1) cut = i;
    ++chars;
  }
  if (chars <= kLegStageChars) return s;
  return s.substr(0, cut) + "…";
}

// Tests run from what hides the connection to what shows it in detail: a muxed or foreign carrier
// is named before any claim about TCP or the handshake is made.
std::string legLiveWords(std::string_view kind, bool found, const legConnStage& st) {
  const bool tls = kind == "vision" || kind == "vless";
  const std::string name = tls ? "tls" : "handshake";
  const std::string firstData = tls ? "the ClientHello" : "its first data";
  if (!found) return "no reply";
  if (st.taken) {
    // Unacknowledged data is blamed on the request only when the connection is the probe's own and
    // its send queue could be read. Muxed, mux and xhttp legs fall through to the wording that
    // admits the carrier is not visible.
    if (st.own && st.waitKnown && st.waits) return "sent: the request got no ACK";
    if (!st.muxed && kind != "mux" && kind != "xhttp") return "probe: the leg took the request, no reply";
  }
  if (st.muxed || kind == "mux") return "mux: no reply (carrier state not visible)";
  if (kind == "xhttp") return "xhttp: no reply (carrier state not visible)";
  if (kind == "hy2") return "quic: QUIC handshake / auth not completed";
  if (kind == "awg") return "awg: no connection through the tunnel yet";
  if (!st.own) return "no reply (carrier state not visible)";
  if (st.hop && !st.tcp) {
    if (!st.waitKnown) return "chain: first hop TCP up, no answer";
    if (!st.waits) return "chain: first hop TCP up, no answer through the chain";
    return "chain: first hop TCP up, nothing back after its data";
  }
  if (!st.tcp) return "dial: TCP connect not completed";
  if (!st.waitKnown) return tls ? "tls: TCP up, no ServerHello" : "handshake: TCP up, no answer";
  // Unacknowledged data is reported before received bytes, so the byte count appears only when
  // nothing is waiting. A vless leg with 1200 bytes back and nothing waiting reads "tls: handshake
  // stopped after 1200 B back".
  if (st.waits) return name + ": TCP up, nothing back after " + firstData + " (no ACK)";
  if (st.rx > 0) {
    return tls ? fmt::format("tls: handshake stopped after {} B back", st.rx)
               : fmt::format("handshake: stopped after {} B back", st.rx);
  }
  return tls ? "tls: TCP up, ClientHello acked, no ServerHello" : "handshake: TCP up, data acked, no answer";
}

// The result's flags are settled first, and only then is the text searched. Specific phrases come
// before general ones that would match the same text.
std::string legEndWords(const base::Error& raw, const legProbeResult& r) {
  if (r.ok) return "ok";
  if (r.local) return "local: " + legLocalMark(r.err);
  if (r.cancelled) return "cancelled";
  if (r.notEvidence) return "not leg evidence: " + legShortErr(r.err);
  std::string s;
  if (raw) s = legLower(raw.Text());
  // Both texts are joined, so a phrase counts whether it stands in the raw error or in the
  // result's error.
  if (r.err) s += (s.empty() ? "" : " | ") + legLower(r.err.Text());
  // This looks at the result's error alone. A hard failure without a QUIC timeout there skips the
  // QUIC wordings below, even if the raw error contains their phrases.
  const bool q = r.err && legQUICTimeoutText(legLower(r.err.Text()));
  constexpr std::string_view kIdle = "timeout: no recent network activity";
  constexpr std::string_view kHandshake = "timeout: handshake did not complete in time";
  if (r.hard && q && legStageHas(s, kIdle)) return "quic: an older connection timed out < 3 s into the probe";
  if (r.hard && q && legStageHas(s, kHandshake)) return "quic: an older handshake timed out < 3 s into the probe";
  if (!r.hard && legStageHas(s, kIdle)) {
    return legStageHas(s, "roundtrip err") ? "quic: no reply to the QUIC handshake (idle timeout)"
                                          : "quic: the QUIC connection went silent (idle timeout)";
  }
  if (!r.hard && legStageHas(s, kHandshake)) return "quic: QUIC handshake did not complete in time";
  if (legStageHas(s, "auth failed")) return "auth: the server refused the auth";
  if (legStageHas(s, "processed invalid connection") || legStageHas(s, "received real certificate")) {
    return "reality: a real certificate came back (not our server)";
  }
  // Everything inside returns, so a tunnel's own "connect timed out" never reaches the general
  // timeout tests further down.
  if (legStageHas(s, "awg leg ")) {
    if (legStageHas(s, "cooling down")) return "awg: cooling down after an earlier failure";
    if (legStageHas(s, "no handshake")) return "awg: no handshake in time";
    if (legStageHas(s, "could not be built") || legStageHas(s, "unusable config") ||
        legStageHas(s, "was closed while it was coming up")) {
      return "awg: the device could not be built";
    }
    if (legStageHas(s, "connect timed out")) return "awg: connect through the tunnel timed out";
    if (legStageHas(s, "connect failed")) return "awg: connect through the tunnel failed";
    if (legStageHas(s, "did not resolve")) return "awg: the probe name did not resolve in the tunnel";
    if (legStageHas(s, "in use with another config")) return "awg: its key is in use with another config";
    if (legStageHas(s, "the connection broke")) return "awg: the connection through the tunnel broke";
    return "awg: " + legShortErr(r.err);
  }
  if (legStageHas(s, "reality:")) return "reality: " + legShortErr(r.err);
  if (legStageHas(s, "connection refused") || legStageHas(s, "actively refused") ||
      legStageHas(s, "winapi error #10061")) {
    return "refused: TCP connect refused";
  }
  if (legStageHas(s, "connection reset")) return "reset: connection reset";
  if (legStageHas(s, "broken pipe")) return "reset: broken pipe";
  // Must come before the plain "i/o timeout" test, which would also match and lose the fact that
  // the TCP connect was what timed out.
  if (legStageHas(s, "dial tcp") && legStageHas(s, "i/o timeout")) return "dial: TCP connect timed out";
  if (legStageHas(s, "dial tcp") && legStageHas(s, "operation was canceled")) return "dial: TCP connect not completed";
  if (legStageHas(s, "i/o timeout")) return "timeout: i/o timeout";
  if (legStageHas(s, "deadline exceeded")) return "timeout: deadline exceeded";
  if (legStageHas(s, "timed out")) return "timeout: timed out";
  if (legStageHas(s, "closed before any reply")) return "closed: no reply before the close";
  if (legStageHas(s, "unexpected reply to the probe")) return "bad reply: not HTTP";
  if (legBlankErr(r.err)) return "closed: no outbound error (blank)";
  // Compared by text, so an error that merely carries the same message is recognised as well.
  if (r.err && r.err.Text() == legErrNoReply().Text()) return "no reply";
  return "error: " + legShortErr(r.err);
}

// A null trace counts as nothing found and reads "no reply". Exceptions become fixed words, so
// describing a probe cannot disturb it.
std::string legLiveStage(std::string_view kind, const legProbeTracePtr& trace) {
  try {
    auto [st, found] = trace ? trace->stage() : std::pair<legConnStage, bool>{};
    return legStageCut(legLiveWords(kind, found, st));
  } catch (...) {
    return "stage unreadable";
  }
}

// The kind is ignored here. Without a trace the raw error is empty and the wording rests on the
// result alone.
std::string legEndStage(std::string_view, const legProbeTracePtr& trace, const legProbeResult& r) {
  try {
    return legStageCut(legEndWords(trace ? trace->rawErr() : base::Error(), r));
  } catch (...) {
    return "stage unreadable";
  }
}

}  // namespace config
