/*
 * Tracks live connections grouped by leg and closes those that look stuck. A connection joins the
 * table through add, then reports its traffic through noteTx, noteRx and noteRxData, which turn
 * byte counts into time stamps on the flow and on the record its leg shares; a stamp of 0 means
 * "never". The table's scans read those atomics, pick flows under mu_, and call close after
 * releasing it, because close ends in done and remove, which take mu_ again. Marking a leg dead
 * closes nothing by itself: the next send on a marked flow arms a timer, and a reply before it
 * fires cancels it.
 */
#include "core/config/xraycore/flow_table.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "core/config/liveness/waits.h"
#include "core/config/xraycore/xray_transport.h"

namespace config {

// Read when a reply timer is armed, so a new value affects later timers and leaves running ones
// alone.
std::atomic<int64_t> xrayFlowReplyMs{6000};

namespace {

constexpr int64_t kFlowSec = 1'000'000'000;
// Stands for "no time given" in abortWaiting. No receive stamp is below it, so the "silent since"
// test cannot match, and markDead recognises it and skips marking.
constexpr int64_t kFlowNoLimit = std::numeric_limits<int64_t>::min();
constexpr int64_t kFlowDeepRx = 24576;
constexpr int64_t kFlowBandLow = 4096;

// Raises `a` to `v` when `v` is larger.
void flowRaise(std::atomic<int64_t>& a, int64_t v) {
  int64_t cur = a.load();
  // A failed exchange reloads cur, so the loop also ends when another thread has stored a larger
  // value, and the stamp never moves backwards here.
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
}

// Raises `a` to `t` when its value is at least `grain` old (or never set).
// A leg's first time is always taken (0 is "never"), later ones once per
// grain.
void flowRaiseGrain(std::atomic<int64_t>& a, int64_t t, int64_t grain) {
  int64_t cur = a.load();
  while ((cur == 0 || t - cur >= grain) && !a.compare_exchange_weak(cur, t)) {
  }
}

std::string_view flowKillName(uint32_t code) {
  switch (code) {
    case kFlowKillValve:
      return "valve";
    case kFlowKillDeadLeg:
      return "deadleg";
    case kFlowKillUnpin:
      return "unpin";
    case kFlowKillStall:
      return "stall";
  }
  return "unknown";
}

std::string flowTrimLower(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// ---- Reply-head parser ----

bool flowResp::giveUp() {
  // Kind 3 is final: feed refuses further input, so the buffered bytes are released at once. The
  // false result lets callers return this call directly as "not idle".
  kind_ = 3;
  buf_.clear();
  buf_.shrink_to_fit();
  return false;
}

// Returns true when the bytes seen so far end at a point where the reply looks complete. The first
// byte of the stream picks the format for good: 0x16 is a TLS handshake record, 'H' starts an HTTP
// status line, and other values end parsing.
bool flowResp::feed(std::span<const uint8_t> b) {
  if (kind_ == 3) return false;
  if (kind_ == 0) {
    if (b.empty()) return false;
    if (b[0] == 0x16) {
      kind_ = 1;
    } else if (b[0] == 'H') {
      kind_ = 2;
    } else {
      return giveUp();
    }
  }
  return kind_ == 1 ? feedTLS(b) : feedHTTP(b);
}

bool flowResp::feedTLS(std::span<const uint8_t> b) {
  size_t i = 0;
  while (i < b.size()) {
    // Record payload is skipped without being stored. left_ and hdrN_ persist between calls, so a
    // record or its 5-byte header may be split across reads at any point.
    if (left_ > 0) {
      int64_t skip = std::min<int64_t>(left_, static_cast<int64_t>(b.size() - i));
      left_ -= skip;
      i += static_cast<size_t>(skip);
      continue;
    }
    hdr_[hdrN_++] = b[i++];
    if (hdrN_ < 5) continue;
    hdrN_ = 0;
    const int64_t len = (int64_t{hdr_[3]} << 8) | hdr_[4];
    // Checks that this is a plausible TLS record header, since a wrong length would misalign all
    // later parsing. For example 17 03 03 04 00 gives type 23, version 3.3 and length 4 * 256 + 0
    // = 1024.
    if (hdr_[0] < 20 || hdr_[0] > 24 || hdr_[1] != 3 || hdr_[2] > 4 || len > 18432) return giveUp();
    rec_[0] = rec_[1];
    rec_[1] = len;
    left_ = len;
  }
  if (hdrN_ != 0 || left_ != 0 || rec_[1] < 0) return false;
  // Encrypted replies show no end, so it is inferred from record sizes at a record boundary. Under
  // 1024 counts as a tail; so does a size below 16384 that differs from the one before. Records of
  // 16384 then 5000 read as finished, while 4096 then 4096 read as a stream still running.
  return rec_[1] < 1024 || (rec_[1] != rec_[0] && rec_[1] < 16384);
}

// Picks the next feedHTTP state from one complete head: 0 for another head, 1 for a body of known
// length, 2 for chunked. Returns false only after giveUp.
bool flowResp::parseHead(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t p = head.find("\r\n");
    if (p == std::string_view::npos) p = head.size();
    lines.push_back(head.substr(0, p));
    head.remove_prefix(std::min(head.size(), p + 2));
  }
  if (lines.empty()) return giveUp();
  std::string_view first = lines[0];
  // "HTTP/1.1 200" is exactly 12 characters, with the space at index 8 and the status digits at 9
  // to 11, so the length check keeps the digit loop in range.
  if (!first.starts_with("HTTP/1.") || first.size() < 12 || first[8] != ' ') return giveUp();
  int status = 0;
  for (int k = 9; k < 12; ++k) {
    if (first[k] < '0' || first[k] > '9') return giveUp();
    status = status * 10 + (first[k] - '0');
  }
  // After 101 the connection switches protocol, so the following bytes can no longer be read as
  // HTTP.
  if (status < 100 || status >= 600 || status == 101) return giveUp();
  st_ = 0;
  if (status < 200) {
    // An interim 1xx head has no body, but the real response is still to come. info_ keeps
    // feedHTTP from reporting idle in between.
    info_ = true;
    return true;
  }
  info_ = false;
  // These statuses carry no body whatever their headers say, so the length headers are not looked
  // at.
  if (status == 204 || status == 304) return true;
  int64_t length = -1;
  bool chunked = false;
  for (size_t k = 1; k < lines.size(); ++k) {
    std::string_view line = lines[k];
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return giveUp();
    std::string name = flowTrimLower(line.substr(0, colon));
    std::string value = flowTrimLower(line.substr(colon + 1));
    if (name == "content-length") {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() || v < 0) return giveUp();
      // Repeated equal lengths are accepted; differing ones leave the end of the body unknown.
      if (length >= 0 && length != v) return giveUp();
      length = v;
    } else if (name == "transfer-encoding") {
      // Only the last coding frames the message, so "gzip, chunked" counts as chunked and
      // "chunked, gzip" does not.
      size_t comma = value.rfind(',');
      std::string last = flowTrimLower(comma == std::string::npos ? std::string_view(value)
                                                                  : std::string_view(value).substr(comma + 1));
      chunked = last == "chunked";
    }
  }
  // Chunked framing takes precedence over Content-Length, as HTTP/1.1 requires.
  if (chunked) {
    st_ = 2;
  } else if (length > 0) {
    st_ = 1;
    body_ = length;
  } else if (length == 0) {
    st_ = 0;
  } else {
    // With neither header the body runs until the connection closes, so no boundary can be found.
    return giveUp();
  }
  return true;
}

// Walks the span through the states: 0 collects a head, 1 skips a fixed body, 2 reads a chunk-size
// line, 3 skips chunk data, 4 expects the CR LF after it, 5 reads trailers. Several pipelined
// responses may pass in one call, and any state may resume in the next one.
bool flowResp::feedHTTP(std::span<const uint8_t> b) {
  size_t i = 0;
  const auto* chars = reinterpret_cast<const char*>(b.data());
  while (i < b.size()) {
    switch (st_) {
      case 0: {
        const size_t old = buf_.size();
        buf_.append(chars + i, b.size() - i);
        // Starts three bytes before the new data so that a blank line split across two reads is
        // still found without rescanning the whole buffer.
        size_t p = buf_.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
        if (p == std::string::npos) {
          if (buf_.size() >= 16384) return giveUp();
          i = b.size();
          break;
        }
        const size_t headLen = p + 4;
        // Only the part of the head that came from this span is consumed. With 100 bytes buffered
        // earlier and a head of 120, i advances by 20 and the body starts there.
        i += headLen - old;
        std::string head = buf_.substr(0, headLen);
        buf_.clear();
        if (!parseHead(head)) return false;
        break;
      }
      case 1:
      case 3: {
        int64_t skip = std::min<int64_t>(body_, static_cast<int64_t>(b.size() - i));
        body_ -= skip;
        i += static_cast<size_t>(skip);
        if (body_ == 0) {
          if (st_ == 1) {
            st_ = 0;
          } else {
            st_ = 4;
            // body_ is reused as a countdown for the two bytes closing a chunk: 2 expects CR, 1
            // expects LF.
            body_ = 2;
          }
        }
        break;
      }
      case 2:
      case 5: {
        const void* nl = std::memchr(chars + i, '\n', b.size() - i);
        size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - chars) : b.size();
        buf_.append(chars + i, end - i);
        // Bounds memory for a size or trailer line that never ends.
        if (buf_.size() > 1024) return giveUp();
        if (!nl) {
          i = b.size();
          break;
        }
        i = end + 1;
        std::string line = std::move(buf_);
        buf_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (st_ == 5) {
          // A blank line ends the trailers and with them the message; non-blank trailer lines are
          // dropped.
          if (line.empty()) st_ = 0;
          break;
        }
        std::string_view sz = line;
        // Chunk extensions are cut off before parsing: "1a;x=y" becomes "1a", which is 26 bytes.
        if (size_t semi = sz.find(';'); semi != std::string_view::npos) sz = sz.substr(0, semi);
        std::string hex = flowTrimLower(sz);
        int64_t v = 0;
        auto [pend, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
        if (hex.empty() || ec != std::errc() || pend != hex.data() + hex.size() || v < 0) return giveUp();
        if (v > 0) {
          st_ = 3;
          body_ = v;
        } else {
          st_ = 5;
        }
        break;
      }
      case 4: {
        const char want = body_ == 2 ? '\r' : '\n';
        if (chars[i] != want) return giveUp();
        ++i;
        if (--body_ == 0) st_ = 2;
        break;
      }
      default:
        return giveUp();
    }
    if (kind_ == 3) return false;
  }
  // Idle means between messages: no body outstanding, no partial head buffered and no final
  // response owed after a 1xx.
  return st_ == 0 && buf_.empty() && !info_;
}

// ---- Flow ----

xrayFlow::~xrayFlow() { done(); }

// True while the flow counts as uploading. The abort scans spare such TCP flows, since a peer may
// stay silent during a long upload.
bool xrayFlow::upActive(int64_t now) const {
  int64_t up = upAt_.load();
  return up != 0 && now - up < ft_->upWin;
}

// Runs a callback supplied by the flow's owner, so the table's scans call it only after releasing
// mu_. A missing callback or a negative answer counts as nothing pending.
int64_t xrayFlow::pendingBytes() const {
  if (!pending_) return 0;
  int64_t p = pending_();
  return p < 0 ? 0 : p;
}

void xrayFlow::noteTx(int64_t n) {
  if (n <= 0) return;
  const int64_t t = ft_->stampNow();
  const int64_t before = tx_.fetch_add(n);
  const int64_t tx = before + n;
  int64_t zero = 0;
  firstTx_.compare_exchange_strong(zero, t);
  if (!udp_) {
    const int64_t lastRx = lastRx_.load();
    // Starts a new wait once the previous one was answered and at least minTx bytes have gone out
    // since the last receive. Later sends do not move it, because lastRx is then below waitAt_.
    // The lastRx + 1 keeps that strict even when both stamps are equal: a receive and send at 100
    // give a wait of 101.
    if (lastRx != 0 && lastRx >= waitAt_.load() && tx - txAtRx_.load() >= ft_->minTx) {
      waitAt_.store(std::max(t, lastRx + 1));
    }
    const int64_t chunk = std::max<int64_t>(ft_->upChunk, 1);
    // Detects that the running total crossed a chunk boundary. With a chunk of 1000, going from
    // 900 to 1100 changes the quotient from 0 to 1.
    if (before / chunk != tx / chunk) {
      int64_t prev = upCross_.exchange(t);
      // Two crossings within upWin mean a steady upload. The first crossing has no predecessor, so
      // it is measured from the first send.
      if (prev == 0) prev = firstTx_.load();
      if (t - prev <= ft_->upWin) {
        upAt_.store(t);
        flowRaise(legStat_->tcpUpAt, t);
      }
    }
  }
  lastTx_.store(t);
  lastProgress_.store(t);
  const uint64_t m = mark_.load();
  // Applies while the flow carries a mark its leg has not healed from. armReply ignores repeated
  // calls while its timer runs, so the deadline counts from the first send.
  if (m != 0 && legStat_->healGen.load() < m) armReply(t);
}

void xrayFlow::noteRx(int64_t n) {
  if (n <= 0) return;
  const int64_t t = ft_->stampNow();
  const int64_t before = rx_.fetch_add(n);
  const int64_t rx = before + n;
  if (!udp_) {
    // A first reply soon after opening shows that the leg answers new connections. The opening
    // time is what gets recorded, and legUpAt uses it to discount uploads older than that.
    if (lastRx_.load() == 0 && t - openedAt_ <= ft_->drainRT) flowRaise(legStat_->tcpDrainAt, openedAt_);
    txAtRx_.store(tx_.load());
  }
  lastRx_.store(t);
  lastProgress_.store(t);
  if (udp_) {
    flowRaiseGrain(legStat_->udpRxAt, t, ft_->rxGrain);
  } else {
    flowRaiseGrain(legStat_->tcpRxAt, t, ft_->rxGrain);
    if (rx >= ft_->bandClear) flowRaiseGrain(legStat_->tcpDeepRxAt, t, ft_->rxGrain);
  }
  // Fires on the one receive that carries the total across bandClear. stallBand and stallBandOne
  // take it as evidence that the leg let a flow through.
  if (before < ft_->bandClear && rx >= ft_->bandClear) legStat_->clearAt.store(t);
  uint64_t m = mark_.load();
  // The exchange clears only the mark that was read. If markDead stores a newer one in between,
  // the exchange fails and the new mark stays.
  if (m != 0 && mark_.compare_exchange_strong(m, 0)) stopReply();
  if (!udp_) {
    // A connection opened after the leg was marked dead that hears back
    // heals the leg.
    auto lm = legStat_->mark.load();
    if (lm && lm->at < openedAt_) {
      // healGen only rises, so a late reply tied to an older mark cannot undo a newer healing.
      uint64_t h = legStat_->healGen.load();
      while (h < lm->gen && !legStat_->healGen.compare_exchange_weak(h, lm->gen)) {
      }
    }
  }
}

void xrayFlow::noteRxData(std::span<const uint8_t> b) {
  if (b.empty()) return;
  const int64_t rx = rx_.load();
  // The parser matters only below bandHi, where the stall scans look. rx is the total before this
  // span, so feeding must precede noteRx. Results go into atomics so that scans need not take
  // respMu_.
  if (rx < ft_->bandHi) {
    std::lock_guard lk(respMu_);
    respIdle_.store(resp_.feed(b));
    respRead_.store(resp_.kind() == 1 || resp_.kind() == 2);
    if (rx + static_cast<int64_t>(b.size()) >= ft_->bandHi) resp_.dropBuffer();
  }
  noteRx(static_cast<int64_t>(b.size()));
}

void xrayFlow::done() {
  // The exchange lets the body run once, whether the call comes from close, the destructor or
  // elsewhere. Setting gone_ before stopReply matters: an armReply that gets tmu_ later sees gone_
  // and arms nothing, and one that got it earlier is stopped.
  if (gone_.exchange(true)) return;
  mark_.store(0);
  stopReply();
  ft_->remove(this);
}

bool xrayFlow::close(int code, const base::Error& err) {
  if (gone_.load()) return false;
  uint32_t zero = 0;
  // The first nonzero code wins, so with several closers one runs the abort and gets true, which
  // keeps the callers' counts right.
  if (!kill_.compare_exchange_strong(zero, static_cast<uint32_t>(code))) return false;
  if (abort_) {
    // Exceptions from the owner's callback are contained so that done still removes the flow and a
    // scan can go on to the next one.
    try {
      abort_(err);
    } catch (const std::exception& e) {
      logContainedPanic(std::string("xray flow table: abort of a ") + std::string(flowKillName(code)) + " close",
                        e.what());
    } catch (...) {
      logContainedPanic(std::string("xray flow table: abort of a ") + std::string(flowKillName(code)) + " close",
                        "unknown fault");
    }
  }
  done();
  return true;
}

void xrayFlow::armReply(int64_t t) {
  std::lock_guard lk(tmu_);
  const uint64_t m = mark_.load();
  // Rechecked under tmu_, because the mark may have been cleared or the flow finished since noteTx
  // looked.
  if (replyArmed_ || m == 0 || legStat_->healGen.load() >= m || gone_.load()) return;
  replyArmed_ = true;
  armedAt_ = t;
  // The timer holds a weak reference, so a pending timeout does not keep a finished flow alive.
  std::weak_ptr<xrayFlow> weak = weak_from_this();
  replyTmr_ = base::Timer::After(std::chrono::milliseconds(xrayFlowReplyMs.load()), [weak] {
    if (auto f = weak.lock()) f->replyTimeout();
  });
}

void xrayFlow::stopReply() {
  std::lock_guard lk(tmu_);
  replyTmr_.Stop();
  replyArmed_ = false;
}

void xrayFlow::replyTimeout() {
  int64_t armedAt = 0;
  {
    std::lock_guard lk(tmu_);
    // A callback already running when stopReply was called ends here.
    if (!replyArmed_) return;
    replyArmed_ = false;
    armedAt = armedAt_;
  }
  const uint64_t m = mark_.load();
  // Closes only if the mark still stands and nothing has arrived since the send that armed the
  // timer. tmu_ is already released, since close leads to stopReply, which locks it.
  if (m == 0 || legStat_->healGen.load() >= m || lastRx_.load() >= armedAt) return;
  close(kFlowKillDeadLeg, base::NewError(std::string(kFlowStoppedAnswering)));
}

// ---- Table ----

xrayFlowTable::xrayFlowTable(std::function<base::TimePoint()> c) : clock(std::move(c)), t0(clock()) {}

xrayFlowTable::~xrayFlowTable() {
  if (auto v = valve.load()) v->stopped.store(true);
}

std::shared_ptr<xrayFlowTable> xrayFlowTable::make(std::function<base::TimePoint()> clock) {
  return std::shared_ptr<xrayFlowTable>(new xrayFlowTable(std::move(clock)));
}

// The caller must hold mu_. Creates the leg on first use, unlike legFind, which returns null for
// an unknown tag.
std::shared_ptr<xrayFlowLeg> xrayFlowTable::legLocked(const std::string& tag) {
  auto& l = legs_[tag];
  if (!l) l = std::make_shared<xrayFlowLeg>();
  return l;
}

std::shared_ptr<xrayFlowLeg> xrayFlowTable::legFind(const std::string& tag) {
  std::lock_guard lk(mu_);
  auto it = legs_.find(tag);
  return it == legs_.end() ? nullptr : it->second;
}

// The flow shares ownership of the table, while the table keeps a raw pointer to the flow. done
// must therefore remove that pointer before the flow is destroyed.
xrayFlowPtr xrayFlowTable::add(const std::string& leg, const std::string& dest, bool udp, xrayFlow::PendingFn pending,
                               xrayFlow::AbortFn abort) {
  auto f = std::make_shared<xrayFlow>();
  f->ft_ = shared_from_this();
  f->leg_ = leg;
  f->dest_ = dest;
  f->udp_ = udp;
  f->pending_ = std::move(pending);
  f->abort_ = std::move(abort);
  f->openedAt_ = stampNow();
  f->lastProgress_.store(f->openedAt_);
  {
    std::lock_guard lk(mu_);
    f->legStat_ = legLocked(leg);
    flows_.insert(f.get());
    n_.fetch_add(1);
  }
  if (auto v = valve.load()) v->kick();
  return f;
}

void xrayFlowTable::remove(xrayFlow* f) {
  std::lock_guard lk(mu_);
  // Counting only real erasures keeps n_ equal to the size of flows_ even if a flow is removed
  // twice.
  if (flows_.erase(f) > 0) n_.fetch_sub(1);
}

std::vector<xrayFlowPtr> xrayFlowTable::flowsOf(const std::string& tag, bool tcpOnly) {
  std::vector<xrayFlowPtr> out;
  std::lock_guard lk(mu_);
  for (xrayFlow* f : flows_) {
    if (f->leg_ != tag || (tcpOnly && f->udp_)) continue;
    // Locking fails for a flow whose destructor is waiting for mu_ in remove. Its pointer is still
    // valid here, but it must not be handed out.
    if (auto p = f->weak_from_this().lock()) out.push_back(std::move(p));
  }
  return out;
}

std::vector<xrayFlowPtr> xrayFlowTable::snapshot(std::vector<xrayFlowPtr> list) {
  std::lock_guard lk(mu_);
  for (xrayFlow* f : flows_) {
    if (auto p = f->weak_from_this().lock()) list.push_back(std::move(p));
  }
  return list;
}

int64_t xrayFlowTable::legUpAt(const xrayFlowLeg& l, int64_t nowS) const {
  const int64_t up = l.tcpUpAt.load();
  if (up == 0) return 0;
  // An upload older than upWin is forgotten once a connection opened after it was answered
  // quickly. With upWin at 10 s and an upload at 100 s, a quick reply to one opened at 105 s makes
  // the result 0 from 110 s; otherwise it stays 100 s.
  if (nowS - up >= upWin && up < l.tcpDrainAt.load()) return 0;
  return up;
}

// ---- Aborts ----

int xrayFlowTable::abortWaiting(const std::string& tag, base::TimePoint since) {
  const int64_t limit = since == base::TimePoint{} ? kFlowNoLimit : stampOf(since);
  {
    std::lock_guard lk(mu_);
    // Leaves the limit for the next markDead on this leg, so both calls judge flows by the same
    // time.
    legLocked(tag)->since.store(std::make_shared<const flowLegSince>(flowLegSince{limit}));
  }
  const int64_t nowS = stampNow();
  int n = 0;
  for (const auto& f : flowsOf(tag, false)) {
    if (f->kill_.load() != 0) continue;
    if (!f->udp_ && f->upActive(nowS)) continue;
    const int64_t lastRx = f->lastRx_.load();
    // UDP flows and TCP flows that never received are closed outright. Others need an unanswered
    // send and a last receive before the limit, which cannot happen when no time was given.
    if (f->udp_ || lastRx == 0 || (lastRx < f->lastTx_.load() && lastRx < limit)) {
      if (f->close(kFlowKillDeadLeg, base::NewError(std::string(kFlowStoppedAnswering)))) ++n;
    }
  }
  return n;
}

void xrayFlowTable::markDead(const std::string& tag) {
  int64_t limit = std::numeric_limits<int64_t>::max();
  uint64_t gen = 0;
  std::vector<xrayFlowPtr> collected;
  {
    std::lock_guard lk(mu_);
    auto it = legs_.find(tag);
    if (it == legs_.end()) return;
    auto& leg = *it->second;
    // The exchange consumes the limit left by abortWaiting, so it serves one markDead only. With
    // none recorded, limit stays at the maximum and receive times spare no flow.
    auto since = leg.since.exchange(nullptr);
    if (since) {
      if (since->at == kFlowNoLimit) return;
      limit = since->at;
    }
    gen = ++leg.markGen;
    leg.mark.store(std::make_shared<const flowLegMark>(flowLegMark{gen, stampNow()}));
    for (xrayFlow* f : flows_) {
      if (f->leg_ != tag || f->udp_) continue;
      if (auto p = f->weak_from_this().lock()) collected.push_back(std::move(p));
    }
  }
  const int64_t nowS = stampNow();
  for (const auto& f : collected) {
    if (f->kill_.load() != 0 || f->gone_.load()) continue;
    // Flows heard from at or after the limit, or busy uploading, stay unmarked.
    if (f->lastRx_.load() >= limit || f->upActive(nowS)) continue;
    f->mark_.store(gen);
  }
}

void xrayFlowTable::unmark(const std::string& tag) {
  uint64_t gen = 0;
  std::shared_ptr<xrayFlowLeg> leg;
  std::vector<xrayFlowPtr> collected;
  {
    std::lock_guard lk(mu_);
    auto it = legs_.find(tag);
    if (it == legs_.end()) return;
    leg = it->second;
    gen = leg->markGen;
    for (xrayFlow* f : flows_) {
      if (f->leg_ != tag || f->udp_) continue;
      if (auto p = f->weak_from_this().lock()) collected.push_back(std::move(p));
    }
  }
  if (gen == 0) return;
  uint64_t h = leg->healGen.load();
  // Healing up to gen makes marks of that generation and older inert, so the flows' own mark_
  // values can stay.
  while (h < gen && !leg->healGen.compare_exchange_weak(h, gen)) {
  }
  for (const auto& f : collected) {
    const uint64_t m = f->mark_.load();
    // A flow marked again by a newer markDead keeps its timer.
    if (m != 0 && m <= gen) f->stopReply();
  }
}

int xrayFlowTable::closeUDP(const std::string& tag) {
  int n = 0;
  for (const auto& f : flowsOf(tag, false)) {
    if (f->udp_ && f->close(kFlowKillUnpin, base::NewError(std::string(kFlowRouteUnused)))) ++n;
  }
  return n;
}

int xrayFlowTable::abortStalled(const std::string& tag) {
  int n = 0;
  for (const auto& f : flowsOf(tag, true)) {
    if (f->kill_.load() != 0 || f->wclosed_.load()) continue;
    const int64_t w = f->waitAt_.load();
    // Closes only flows whose current wait was reported by stalledReply and confirmed through its
    // commit. A reply or a newer wait since then spares the flow.
    if (w == 0 || f->lastRx_.load() >= w || w != f->stallSaid_.load()) continue;
    if (f->close(kFlowKillStall, base::NewError(std::string(kFlowStalledCarrier)))) ++n;
  }
  return n;
}

std::pair<int, int> xrayFlowTable::abortFrozen(const std::string& tag) {
  int inside = 0, past = 0;
  const int64_t nowS = stampNow();
  for (const auto& f : flowsOf(tag, true)) {
    if (f->kill_.load() != 0 || f->upActive(nowS)) continue;
    // Below bandClear no silence is required. Past it, a flow must have been silent for 6 s with
    // nothing pending.
    if (f->rx_.load() < bandClear) {
      if (f->close(kFlowKillDeadLeg, base::NewError(std::string(kFlowStoppedAnswering)))) ++inside;
    } else if (nowS - f->lastRx_.load() >= 6 * kFlowSec && f->pendingBytes() == 0) {
      if (f->close(kFlowKillDeadLeg, base::NewError(std::string(kFlowStoppedAnswering)))) ++past;
    }
  }
  return {inside, past};
}

std::pair<int, int> xrayFlowTable::abortFrozenFresh(const std::string& tag, base::TimePoint from,
                                                    base::TimePoint to) {
  if (from == base::TimePoint{}) return {0, 0};
  const int64_t lo = stampOf(from);
  const int64_t hi = to == base::TimePoint{} ? std::numeric_limits<int64_t>::max() : stampOf(to);
  const int64_t nowS = stampNow();
  int aborted = 0, spared = 0;
  for (const auto& f : flowsOf(tag, true)) {
    // The opening window includes from and excludes to; an empty to leaves it open-ended.
    if (f->kill_.load() != 0 || f->openedAt_ < lo || f->openedAt_ >= hi) continue;
    const int64_t lastRx = f->lastRx_.load();
    if (f->upActive(nowS) || (lastRx != 0 && nowS - lastRx < kFlowSec) || f->pendingBytes() > 0) {
      ++spared;
      continue;
    }
    if (f->close(kFlowKillDeadLeg, base::NewError(std::string(kFlowStoppedAnswering)))) ++aborted;
  }
  return {aborted, spared};
}

// ---- Stall questions ----

bool xrayFlow::inBand() const {
  const int64_t rx = rx_.load();
  return ft_ && rx >= kFlowBandLow && rx < ft_->bandHi;
}

bool xrayFlow::inRecentBand(base::Duration recent) const {
  if (!inBand()) return false;
  const int64_t lastRx = lastRx_.load();
  return lastRx != 0 && ft_->stampNow() - lastRx <= std::chrono::duration_cast<std::chrono::nanoseconds>(recent).count();
}

bool xrayFlowTable::inStallBand(const xrayFlow& f, const std::string& tag) const {
  if (f.leg_ != tag || f.udp_ || f.kill_.load() != 0 || f.bandOff_.load()) return false;
  const int64_t rx = f.rx_.load();
  return rx >= kFlowBandLow && rx < bandHi;
}

std::pair<int, int> xrayFlowTable::stallBand(const std::string& tag, base::TimePoint nowT) {
  const int64_t nowS = stampOf(nowT);
  int flows = 0;
  std::set<std::string> dests;
  std::lock_guard lk(mu_);
  auto it = legs_.find(tag);
  const int64_t clearAt = it == legs_.end() ? 0 : it->second->clearAt.load();
  for (xrayFlow* f : flows_) {
    if (!inStallBand(*f, tag)) continue;
    const int64_t lastRx = f->lastRx_.load();
    int64_t ref = lastRx;
    // A reply cut off midway is timed from its last byte. One that looked complete counts only if
    // a later request of at least minTx bytes went unanswered and sending stopped 2 s ago; it is
    // then timed from the start of that wait.
    if (f->respIdle_.load()) {
      const int64_t w = f->waitAt_.load();
      if (!(lastRx < w && !f->wclosed_.load() && f->tx_.load() - f->txAtRx_.load() >= minTx &&
            nowS - f->lastTx_.load() >= 2 * kFlowSec)) {
        continue;
      }
      ref = w;
    }
    const int64_t age = nowS - ref;
    // Counts silences of 6 to 30 s, unless some flow on the leg crossed bandClear after this one
    // went quiet. With ref at 100 s and now at 110 s, a clearAt of 103 s rules the flow out.
    if (age < 6 * kFlowSec || age > 30 * kFlowSec || clearAt >= ref) continue;
    ++flows;
    dests.insert(f->dest_);
  }
  return {flows, static_cast<int>(dests.size())};
}

// Returns the largest number of stuck flows to a single destination. Stricter than stallBand: the
// reply must be in a format the parser follows and be unfinished.
int xrayFlowTable::stallBandOne(const std::string& tag, base::TimePoint nowT, base::TimePoint since) {
  const int64_t nowS = stampOf(nowT);
  const int64_t sinceS = since == base::TimePoint{} ? 0 : stampOf(since);
  // Declared outside the locked block because dropping a last reference runs done, which takes
  // mu_.
  std::vector<xrayFlowPtr> stuck;
  {
    std::lock_guard lk(mu_);
    auto it = legs_.find(tag);
    const int64_t clearAt = it == legs_.end() ? 0 : it->second->clearAt.load();
    for (xrayFlow* f : flows_) {
      if (!inStallBand(*f, tag)) continue;
      if (!f->respRead_.load() || f->respIdle_.load()) continue;
      const int64_t lastRx = f->lastRx_.load();
      const int64_t age = nowS - lastRx;
      if (age < 6 * kFlowSec || age > 30 * kFlowSec || clearAt >= lastRx || sinceS >= lastRx) continue;
      if (auto p = f->weak_from_this().lock()) stuck.push_back(std::move(p));
    }
  }
  std::unordered_map<std::string, int> perDest;
  int best = 0;
  for (const auto& f : stuck) {
    if (f->pendingBytes() > 0) continue;
    best = std::max(best, ++perDest[f->dest_]);
  }
  return best;
}

legStall xrayFlowTable::stalledReply(const std::string& tag, base::TimePoint nowT, bool wholeLeg, bool deepTest) {
  legStall out;
  if (!wholeLeg && !deepTest) return out;
  const int64_t nowS = stampOf(nowT);
  const int64_t six = 6 * kFlowSec;
  struct cand {
    xrayFlowPtr f;
    int64_t waitAt;
    bool deep;
  };
  std::vector<cand> cands;
  int64_t due = 0;
  bool silent = false;
  int64_t rxAt = 0, upLeg = 0;
  {
    std::lock_guard lk(mu_);
    auto it = legs_.find(tag);
    if (it == legs_.end()) return out;
    const xrayFlowLeg& leg = *it->second;
    rxAt = leg.tcpRxAt.load();
    const int64_t upAt = leg.tcpUpAt.load();
    const int64_t deepAt = leg.tcpDeepRxAt.load();
    // Silent means the whole leg had neither receives nor uploads for 6 s. Frozen below is the
    // opposite case: the leg still receives, but no flow past bandClear does.
    silent = nowS - rxAt >= six && (upAt == 0 || nowS - upAt >= six);
    const bool frozen = deepTest && rxAt != 0 && nowS - rxAt < six && nowS - deepAt >= six;
    auto lower = [&due](int64_t v) { due = due == 0 ? v : std::min(due, v); };
    for (xrayFlow* f : flows_) {
      if (f->leg_ != tag || f->udp_ || f->kill_.load() != 0 || f->gone_.load() || f->wclosed_.load()) continue;
      const int64_t lastRx = f->lastRx_.load();
      const int64_t w = f->waitAt_.load();
      // Skips flows that never received, are not waiting, or whose current wait was already
      // reported.
      if (lastRx == 0 || lastRx >= w || w == f->stallSaid_.load()) continue;
      if (f->tx_.load() - f->txAtRx_.load() < minTx) continue;
      const int64_t rx = f->rx_.load();
      // Earliest moment the flow can count as stalled: 6 s after the wait began and 2 s after the
      // last send. A wait from 100 s with a last send at 107 s gives max(106, 109) = 109 s.
      const int64_t b = std::max(w + six, f->lastTx_.load() + 2 * kFlowSec);
      if (nowS >= b && ((wholeLeg && silent) || (frozen && rx >= kFlowDeepRx))) {
        if (auto p = f->weak_from_this().lock()) cands.push_back({std::move(p), w, rx >= kFlowDeepRx});
        continue;
      }
      // due collects the soonest time at which a flow not yet ripe could qualify, which tells the
      // caller when to ask again.
      if (wholeLeg) lower(std::max({b, rxAt + six, upAt + six}));
      if (deepTest && rx >= kFlowDeepRx) lower(std::max(b, deepAt + six));
    }
    upLeg = legUpAt(leg, nowS);
  }
  std::vector<std::pair<xrayFlowPtr, int64_t>> reported;
  int64_t since = 0;
  for (auto& c : cands) {
    if (c.f->pendingBytes() > 0) continue;
    ++out.flows;
    if (c.deep) ++out.deep;
    since = since == 0 ? c.waitAt : std::min(since, c.waitAt);
    reported.emplace_back(c.f, c.waitAt);
  }
  if (out.flows > 0) {
    // tcpRxAt is refreshed once per rxGrain, so the real last receive may be up to that much
    // later. Moving the start past it avoids claiming silence while data was still arriving.
    if (silent) since = std::max(since, rxAt + rxGrain + 1);
    out.since = instantOf(since);
    out.freeze = !silent;
    // Reporting alone changes nothing. Running commit records each wait as told, which stops
    // repeats and lets abortStalled act; a later wait has a new stamp and can be reported again.
    out.commit = [reported] {
      for (const auto& [f, w] : reported) f->stallSaid_.store(w);
    };
  }
  out.due = instantOf(due);
  out.upAt = instantOf(upLeg);
  return out;
}

base::TimePoint xrayFlowTable::uplinkAt(const std::string& tag) {
  auto l = legFind(tag);
  return l ? instantOf(legUpAt(*l, stampNow())) : base::TimePoint{};
}

base::TimePoint xrayFlowTable::tcpRxAt(const std::string& tag) {
  auto l = legFind(tag);
  return l ? instantOf(l->tcpRxAt.load()) : base::TimePoint{};
}

base::TimePoint xrayFlowTable::udpRxAt(const std::string& tag) {
  auto l = legFind(tag);
  return l ? instantOf(l->udpRxAt.load()) : base::TimePoint{};
}

void xrayFlowTable::candidates(std::vector<flowCand>& out, int minPending, base::Duration minIdle,
                               base::TimePoint nowT) {
  const int64_t nowS = stampOf(nowT);
  const int64_t idle = std::chrono::duration_cast<std::chrono::nanoseconds>(minIdle).count();
  for (const auto& f : snapshot({})) {
    if (f->kill_.load() != 0 || f->gone_.load()) continue;
    const int64_t lp = f->lastProgress_.load();
    if (nowS - lp < idle) continue;
    const int64_t p = f->pendingBytes();
    // At least one pending byte is required even if minPending is zero or negative.
    if (p < std::max<int64_t>(minPending, 1)) continue;
    out.push_back({f, static_cast<int>(std::min<int64_t>(p, INT32_MAX)), lp});
  }
}

xrayFlowTablePtr xrayTransport::flowTable() {
  // Creates the table on first use; concurrent first callers wait and get the same one.
  std::call_once(flowsOnce_, [this] { flows_ = xrayFlowTable::make(); });
  return flows_;
}

}  // namespace config
