/*
 * Carries the state of a running tunnel from the process that owns it to the one that reports it.
 * The recorder samples its record, turns it into JSON and replaces the status file with it, over
 * and over, until its destructor stops the refresher and removes the file. A reader parses that
 * file back into the same struct, with anything malformed becoming nullopt, and renders it as text
 * or as JSON together with the last error and notes on what could not be found out. Two comparison
 * functions take successive snapshots and return a log line when something changed. Only the
 * recorder holds state; the rest works on its arguments, files and /proc.
 */
#include "extension/main/status.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/locations/locations.h"
#include "platform/netext/defaults.h"

namespace wendrowcli {

namespace {

// "reconnecting" is derived from the outage stamp and not stored in the struct, so reading a
// record back takes the outage from "outageSince" alone.
nlohmann::json supervisionToJSON(const SupervisionStatus& v) {
  // "reconnecting": an outage is being re-dialed now; "probing": the
  // policy lets the supervisor probe at all.
  return {{"running", v.running},
          {"probing", v.probing},
          {"reconnecting", v.outageSinceUnixMs != 0},
          {"probeIntervalSec", v.probeIntervalSec},
          {"lastProbe", v.lastProbeUnixMs},
          {"lastProbeAlive", v.lastProbeAlive},
          {"lastProbeRttMs", v.lastProbeRttMs},
          {"outageSince", v.outageSinceUnixMs},
          {"redials", v.redials}};
}

// A missing key or a wrong type throws from at() or get(); StatusFromJSON, the only caller,
// catches it and drops the whole record, not just this part.
SupervisionStatus supervisionFromJSON(const nlohmann::json& j) {
  SupervisionStatus v;
  v.running = j.at("running").get<bool>();
  // A record of an older Wendrow said "reconnecting" for what is "probing".
  v.probing = j.contains("probing") ? j.at("probing").get<bool>() : j.at("reconnecting").get<bool>();
  v.probeIntervalSec = j.at("probeIntervalSec").get<int64_t>();
  v.lastProbeUnixMs = j.at("lastProbe").get<int64_t>();
  v.lastProbeAlive = j.at("lastProbeAlive").get<bool>();
  v.lastProbeRttMs = j.at("lastProbeRttMs").get<int64_t>();
  v.outageSinceUnixMs = j.at("outageSince").get<int64_t>();
  v.redials = j.at("redials").get<int>();
  return v;
}

}  // namespace

nlohmann::json StatusToJSON(const TunnelStatus& s) {
  nlohmann::json j = {{"pid", s.pid},
          {"since", s.sinceUnixMs},
          {"server", s.server},
          {"tun", s.tun},
          {"killSwitch", s.killSwitch},
          {"excludeLocalNetworks", s.excludeLocalNetworks},
          {"udp", s.udp},
          {"messageSocket", s.messageSocket},
          {"bytesUp", s.bytesUp},
          {"bytesDown", s.bytesDown}};
  // An absent supervision is written as an explicit null, which StatusFromJSON reads the same way
  // as a missing key.
  j["supervision"] = s.supervision ? supervisionToJSON(*s.supervision) : nlohmann::json();
  return j;
}

std::optional<TunnelStatus> StatusFromJSON(const nlohmann::json& j) {
  // This also turns away text that did not parse: ReadStatusFile passes on the discarded value,
  // and that is not an object.
  if (!j.is_object()) return std::nullopt;
  try {
    TunnelStatus s;
    s.pid = j.at("pid").get<pid_t>();
    s.sinceUnixMs = j.at("since").get<int64_t>();
    s.server = j.at("server").get<std::string>();
    s.tun = j.at("tun").get<std::string>();
    s.killSwitch = j.at("killSwitch").get<bool>();
    s.excludeLocalNetworks = j.at("excludeLocalNetworks").get<bool>();
    s.udp = j.at("udp").get<bool>();
    s.messageSocket = j.at("messageSocket").get<std::string>();
    s.bytesUp = j.at("bytesUp").get<uint64_t>();
    s.bytesDown = j.at("bytesDown").get<uint64_t>();
    if (auto it = j.find("supervision"); it != j.end() && !it->is_null()) s.supervision = supervisionFromJSON(*it);
    // Zero or a negative number is no process id, and kill() would take it for a group of
    // processes, so such a record counts as none.
    if (s.pid <= 0) return std::nullopt;
    return s;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

base::Error WriteStatusFile(const std::string& path, const TunnelStatus& s) {
  // The file is replaced whole, so a reader gets the old record or the new one and not a mixture.
  // Mode 0644 lets users other than the writer read it.
  return netext::WriteFileAtomic(path, StatusToJSON(s).dump() + "\n", 0644);
}

std::optional<TunnelStatus> ReadStatusFile(const std::string& path) {
  auto text = netext::ReadFile(path);
  if (!text) return std::nullopt;
  // The last argument turns exceptions off: bad text gives a discarded value instead of a throw,
  // which this function would not catch.
  return StatusFromJSON(nlohmann::json::parse(*text, nullptr, false));
}

// A record can outlive its process, since a killed run does not reach the recorder's destructor,
// and the system may hand the pid to another program. So being alive is not enough; the program
// behind the pid is compared too.
bool WendrowRuns(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process exists. EPERM means that it does
  // but belongs to another user, so the check goes on.
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  char exe[PATH_MAX + 1];
  // readlink() adds no terminating zero, so the name is taken by its length n below.
  const ssize_t n = ::readlink((proc + "/exe").c_str(), exe, PATH_MAX);
  // A link that could be read decides alone; the "comm" name is consulted only when it could not.
  if (n > 0) return locations::IsSystemExtensionProgram(std::string_view(exe, size_t(n)));
  // Another user's program (root's, seen by a user): its name is readable.
  auto comm = netext::ReadFile(proc + "/comm");
  // The kernel ends "comm" with a newline, which has to go before the comparison. Without one,
  // find() gives npos and substr() keeps the whole text.
  return comm && locations::IsSystemExtensionProgram(comm->substr(0, comm->find('\n')));
}

std::string HumanBytes(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = double(n) / 1024;
  size_t u = 0;
  // The second condition keeps u inside the table, so amounts past the last unit stay in TiB: 2048
  // TiB prints as "2048.0 TiB". For 5 MiB, v starts at 5120 KiB, is divided once to 5.0, and u
  // becomes 1.
  while (v >= 1024 && u + 1 < std::size(units)) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

StatusRecorder::StatusRecorder(std::string path, TunnelStatus status, SampleFn sample, std::chrono::milliseconds period)
    : path_(std::move(path)), status_(std::move(status)), sample_(std::move(sample)), stop_(base::Signal::Make()) {
  // The first write happens on the caller's thread before the refresher exists, so the file is
  // there when the constructor returns and status_ needs no lock.
  write();
  // Writing the file (a temporary, its sync and a rename) blocks in the
  // system, so the refresher keeps a thread of its own instead of holding
  // one of the pool's while the disk answers.
  base::TaskOptions own;
  own.ownThread = true;
  // Each wait that ends without the stop signal leads to one more write. The task captures `this`,
  // so it must have ended before the members go; the destructor's Join sees to that.
  refresher_ = base::spawn(
      "status-file", [this, period] { while (!stop_->WaitFor(period)) write(); }, std::move(own));
}

StatusRecorder::~StatusRecorder() {
  // The order matters: the signal ends the waiting, the join lets a write in progress finish, and
  // only then is the file removed. Removed earlier, it could be created again by that last write.
  stop_->Fire();
  refresher_.Join();
  (void)::unlink(path_.c_str());
}

void StatusRecorder::write() {
  // The callback edits status_ in place, so fields it leaves alone keep their value from the
  // constructor or an earlier sample. It runs first on the constructing thread and later on the
  // refresher's, and what it touches must allow for that.
  if (sample_) sample_(status_);
  (void)WriteStatusFile(path_, status_);
}

namespace {

std::string localTime(int64_t unixMs) {
  std::time_t secs = static_cast<std::time_t>(unixMs / 1000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Gives "code: message" when the stored JSON is an object with a string message, and the bare code
// otherwise, so a damaged document still yields a usable line.
std::string lastErrorLine(const std::optional<LastErrorText>& e) {
  if (!e) return "none";
  auto doc = nlohmann::json::parse(e->json, nullptr, false);
  if (doc.is_object() && doc.contains("message") && doc["message"].is_string()) {
    return e->code + ": " + doc["message"].get<std::string>();
  }
  return e->code;
}

std::string supervisionLine(const SupervisionStatus& v) {
  if (!v.running) {
    return "none (the kinds \"xray\", \"awg\", \"singbox\", \"vless\" and \"hysteria2\" are probed; a "
           "Shadowsocks link or map is not)";
  }
  if (!v.probing) {
    return "off (the profile's \"reconnectPolicy\" does not set \"reconnectEnabled\": true)";
  }
  std::string line = fmt::format("probing every {} s", v.probeIntervalSec);
  // A zero stamp means no probe has been made, and formatting it would show a date in 1970.
  if (v.lastProbeUnixMs == 0) return line + ", waiting for its first probe";
  return line + fmt::format("; last probe {} {} ({} ms)", localTime(v.lastProbeUnixMs),
                            v.lastProbeAlive ? "answered" : "got NO ANSWER", v.lastProbeRttMs);
}

// Units are cut off, not rounded, and a negative span, as after a clock step, counts as 0 s.
// 190000 ms is 190 s and gives "3 min"; 7500 s gives "2 h 5 min".
std::string durationText(int64_t ms) {
  const int64_t s = std::max<int64_t>(0, ms / 1000);
  if (s < 120) return fmt::format("{} s", s);
  if (s < 7200) return fmt::format("{} min", s / 60);
  return fmt::format("{} h {} min", s / 3600, s / 60 % 60);
}

}  // namespace

// The first match wins, so an outage that begins and is re-dialed between two snapshots is
// reported as its beginning only. If several re-dials fall between them, one line names the latest
// number.
std::optional<SupervisionNews> SupervisionChange(const SupervisionStatus& before, const SupervisionStatus& now) {
  if (!now.running) return std::nullopt;
  if (now.outageSinceUnixMs != 0 && before.outageSinceUnixMs == 0) {
    return SupervisionNews{fmt::format("the tunnel's server does not answer: the liveness probe of {} got no answer "
                                       "({} ms); confirming, then re-dialing",
                                       localTime(now.lastProbeUnixMs), now.lastProbeRttMs),
                           true};
  }
  if (now.outageSinceUnixMs != 0 && now.redials > before.redials) {
    return SupervisionNews{fmt::format("the tunnel's server still does not answer (since {}): re-dial #{}",
                                       localTime(now.outageSinceUnixMs), now.redials),
                           true};
  }
  // An outage that clears without a live probe is not reported as an answer. Its start comes from
  // `before`, because `now` has already reset it to 0.
  if (now.outageSinceUnixMs == 0 && before.outageSinceUnixMs != 0 && now.lastProbeAlive) {
    return SupervisionNews{fmt::format("the tunnel's server answers again ({} ms) after {} without an answer",
                                       now.lastProbeRttMs,
                                       durationText(now.lastProbeUnixMs - before.outageSinceUnixMs)),
                           false};
  }
  return std::nullopt;
}

std::optional<std::string> ServerChange(const std::string& before, const std::string& now) {
  // An empty name means no server is known at the moment, which is not a move.
  if (now.empty() || now == before) return std::nullopt;
  if (before.empty()) return "traffic goes through " + now;
  return "traffic now goes through " + now + " instead of " + before;
}

std::string StatusText(const std::optional<TunnelStatus>& up, const std::optional<LastErrorText>& lastError,
                       const StateNotes& notes) {
  // A state that could not be read takes precedence over lastError: saying "none" then would claim
  // more than is known.
  const std::string lastErrorText =
      notes.unreadable.empty() ? lastErrorLine(lastError) : "cannot read the state (" + notes.unreadable + ")";
  if (!up) {
    std::string text = "Wendrow: down\n";
    // Three cases: nullopt admits that it could not tell, true warns of the block, and false adds
    // no line.
    if (!notes.killSwitchLeft) {
      text += "  kill switch: cannot tell (run as root to see whether a kill switch left by a run blocks the network)\n";
    } else if (*notes.killSwitchLeft) {
      text +=
          "  kill switch: ON, left by a run that did not end cleanly: the network is blocked; `sudo Wendrow down` "
          "clears it\n";
    }
    return text + "  last error:  " + lastErrorText + "\n";
  }
  const TunnelStatus& s = *up;
  // True only when supervision is present, which is what allows the dereference in the headline
  // below.
  const bool outage = s.supervision && s.supervision->outageSinceUnixMs != 0;
  // Built as whole lines, each with its newline, so a record without supervision leaves no gap in
  // the output.
  std::string supervision;
  if (s.supervision) {
    supervision = "  supervisor:  " + supervisionLine(*s.supervision) + "\n";
    if (outage) {
      supervision += fmt::format("  outage:      since {}, {} re-dial{}\n", localTime(s.supervision->outageSinceUnixMs),
                                 s.supervision->redials, s.supervision->redials == 1 ? "" : "s");
    }
  }
  return fmt::format(
      "Wendrow: up (pid {}, since {}){}\n"
      "  server:      {}\n"
      "  TUN:         {}\n"
      "  kill switch: {}\n"
      "  UDP:         {}\n"
      "  traffic:     {} sent, {} received\n"
      "{}"
      "  messages:    {}\n"
      "  last error:  {}\n",
      s.pid, localTime(s.sinceUnixMs),
      outage ? ", but the server has not answered since " + localTime(s.supervision->outageSinceUnixMs) : "",
      s.server.empty() ? "(unknown)" : s.server, s.tun,
      s.killSwitch ? (s.excludeLocalNetworks ? "on (local networks pass)" : "on") : "off", s.udp ? "on" : "off",
      HumanBytes(s.bytesUp), HumanBytes(s.bytesDown), supervision, s.messageSocket, lastErrorText);
}

nlohmann::json StatusJSON(const std::optional<TunnelStatus>& up, const std::optional<LastErrorText>& lastError,
                          const StateNotes& notes) {
  nlohmann::json j = up ? StatusToJSON(*up) : nlohmann::json::object();
  j["state"] = up ? "up" : "down";
  if (!notes.unreadable.empty()) j["unreadable"] = notes.unreadable;
  // Present only when the tunnel is down. Null stands for "could not tell", apart from false for
  // "none left".
  if (!up) j["killSwitchLeft"] = notes.killSwitchLeft ? nlohmann::json(*notes.killSwitchLeft) : nlohmann::json();
  if (lastError) {
    auto doc = nlohmann::json::parse(lastError->json, nullptr, false);
    j["lastError"] = {{"code", lastError->code},
                      {"message", doc.is_object() && doc.contains("message") ? doc["message"] : nlohmann::json()}};
  } else {
    j["lastError"] = nullptr;
  }
  return j;
}

}  // namespace wendrowcli
