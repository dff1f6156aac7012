/*
 * Keeps the VPN profiles, runs one Wendrow process at a time as the session, and serves both over
 * a Unix socket. acceptLoop admits a connection and gives it a thread in serve, which passes its
 * requests to handle and the op methods. opStart spawns the process; a follower thread waits for
 * its end and reports it through sessionEnded. The threads share profiles, session, statuses and
 * watchers through mu_, which the methods named Locked expect to be held. Waits for polkit or for
 * `Wendrow down` are made without it.
 */
#include "platform/vpnservice/service.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "extension/errors/last_error.h"
#include "platform/base/log.h"
#include "platform/netext/app_messages.h"
#include "platform/netext/client_json.h"
#include "platform/netext/defaults.h"
#include "platform/vpnservice/protocol.h"

extern char** environ;

namespace vpnservice {

namespace {

// Connections served at once, counted apart for root and for the desktop
// user, so a user's flood never locks root out.
constexpr int kMaxConnections = 32;
// Refused connects are logged at most once per interval, with the count of
// those not logged.
constexpr auto kRefusalLogInterval = std::chrono::seconds(10);
constexpr const char* kExtensionBundleId = "com.zephlin.macos.native.client.Wendrow";

// Each digit takes the low four bits of one random number. The dashes come before digits 8, 12, 16
// and 20, which gives groups of 8-4-4-4-12.
std::string newUuid() {
  std::random_device rd;
  std::string out;
  const char* hex = "0123456789ABCDEF";
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += hex[rd() & 15];
  }
  return out;
}

base::Error writePrivateFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  // The mode given here applies only to a file that open creates; the fchmod below sets it on a
  // leftover .tmp as well. O_NOFOLLOW refuses a symbolic link in that place.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Errorf("open {}: {}", tmp, strerror(errno));
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) {
      ::close(fd);
      return base::Errorf("write {}", tmp);
    }
    off += size_t(n);
  }
  ::fsync(fd);
  ::close(fd);
  // Both names are in one folder, so the rename replaces the file in one step: a reader finds the
  // old text or the new, never a part. The fsync above puts the text on disk before the name
  // points to it.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::Errorf("rename {}: {}", path, strerror(errno));
  return {};
}

// The JSON types a field may have.
enum FieldType : unsigned { kText = 1, kBool = 2, kInteger = 4, kObject = 8, kNull = 16 };

// One field's name and the FieldType bits it may have: kObject | kNull is 8 | 16 = 24.
struct FieldRule {
  const char* name;
  unsigned types;
};

const char* typeWords(unsigned types) {
  // Each combination of bits needs a case of its own; a new one without it is reported as "of
  // another type".
  switch (types) {
    case kText: return "text";
    case kBool: return "true or false";
    case kInteger: return "a whole number";
    case kObject: return "an object";
    case kObject | kNull: return "an object or null";
    default: return "of another type";
  }
}

bool hasType(const nlohmann::json& v, unsigned types) {
  // is_number_integer also holds for unsigned values, but not for 3.0.
  return ((types & kText) && v.is_string()) || ((types & kBool) && v.is_boolean()) ||
         ((types & kInteger) && v.is_number_integer()) || ((types & kObject) && v.is_object()) ||
         ((types & kNull) && v.is_null());
}

// The first field of `doc` that is present with a type its rule does not
// allow, as the message of an error answer; empty when all are right.
// `where` prefixes the field's name ("profile.protocol.").
std::string wrongField(const nlohmann::json& doc, std::initializer_list<FieldRule> rules, const std::string& where = "") {
  // An absent field passes; whoever needs it checks for its presence.
  for (const auto& r : rules) {
    auto it = doc.find(r.name);
    if (it != doc.end() && !hasType(*it, r.types)) return fmt::format("\"{}{}\" must be {}", where, r.name, typeWords(r.types));
  }
  return "";
}

// A profile's fields and its protocol's, as a client saves them and as
// profiles.json keeps them.
std::string wrongProfileField(const nlohmann::json& p, const std::string& where) {
  std::string bad = wrongField(p, {{"uuid", kText}, {"revision", kInteger}, {"localizedDescription", kText},
                                   {"enabled", kBool}, {"onDemandEnabled", kBool}, {"protocol", kObject | kNull}},
                               where);
  if (!bad.empty()) return bad;
  auto pr = p.find("protocol");
  // A null protocol is allowed and has no fields to check.
  if (pr == p.end() || !pr->is_object()) return "";
  return wrongField(*pr, {{"serverAddress", kText}, {"providerBundleIdentifier", kText}, {"includeAllNetworks", kBool},
                          {"excludeLocalNetworks", kBool}, {"providerConfiguration", kObject | kNull}},
                    where + "protocol.");
}

// The fields of a request line; the profile's are checked by its save.
std::string wrongRequestField(const nlohmann::json& req) {
  if (!req.contains("op")) return "\"op\" is missing";
  std::string bad = wrongField(req, {{"op", kText}, {"uuid", kText}, {"profile", kObject}, {"options", kObject | kNull},
                                     {"data", kText}});
  if (bad.empty() && req.contains("profile")) bad = wrongProfileField(req["profile"], "profile.");
  return bad;
}

// The profile as the client may write it: only the known fields, whose
// types were checked.
nlohmann::json cleanProfile(const nlohmann::json& in) {
  // uuid and revision are not copied; opSave sets both. value() throws on a field of the wrong
  // type, so wrongProfileField must have passed first.
  nlohmann::json p = nlohmann::json::object();
  p["localizedDescription"] = in.value("localizedDescription", "");
  p["enabled"] = in.value("enabled", false);
  p["onDemandEnabled"] = in.value("onDemandEnabled", false);
  p["protocol"] = nullptr;
  if (auto it = in.find("protocol"); it != in.end() && it->is_object()) {
    const auto& pr = *it;
    nlohmann::json out = {{"serverAddress", pr.value("serverAddress", "")},
                          {"providerBundleIdentifier", pr.value("providerBundleIdentifier", "")},
                          {"includeAllNetworks", pr.value("includeAllNetworks", false)},
                          {"excludeLocalNetworks", pr.value("excludeLocalNetworks", false)},
                          {"providerConfiguration", nullptr}};
    if (auto pc = pr.find("providerConfiguration"); pc != pr.end() && pc->is_object()) out["providerConfiguration"] = *pc;
    p["protocol"] = out;
  }
  return p;
}

// The start time of process `pid` (clock ticks since boot, /proc/PID/stat's
// 22nd field): with the pid, it names one process for good.
std::optional<uint64_t> processStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may hold spaces and parentheses itself, as in "12
  // (a) b) S 1", so the last one is taken as its end.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the space after it. The first word read is then field 3, the process
  // state, where the count below starts.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return std::nullopt;
}

// The arguments process `pid` was started with.
std::vector<std::string> processArgs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> out;
  // The arguments are separated by zero bytes. A process that is gone gives an empty list.
  for (std::string a; std::getline(in, a, '\0');) out.push_back(a);
  return out;
}

}  // namespace

Service::Service(ServiceConfig cfg) : cfg_(std::move(cfg)) {}

// Does nothing more if Shutdown was already called.
Service::~Service() { Shutdown(); }

base::Error Service::loadProfiles() {
  ::mkdir(cfg_.stateDir.c_str(), 0700);
  // The mkdir above may have found the folder there, so what exists is checked. lstat does not
  // follow a symbolic link, which is thus refused. Mode 0750 fails, as 0750 & 0077 is 0050; 0700
  // gives 0.
  struct stat st{};
  if (::lstat(cfg_.stateDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 0077) != 0) {
    return base::Errorf("{} must be a folder of ours that only we may read (0700)", cfg_.stateDir);
  }
  std::ifstream in(cfg_.stateDir + "/profiles.json");
  // No file, as on a first run, is no error.
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  // Bounded as a request is: what it holds came from clients.
  auto parsed = netext::ParseClientJSON(ss.str());
  if (!parsed && base::errors::Is(parsed.error(), netext::ErrJSONTooDeep())) {
    return base::Errorf("{}/profiles.json is {}", cfg_.stateDir, parsed.error().Text());
  }
  // Text that fails to parse for another reason becomes null here, and so fails the list check
  // below.
  const nlohmann::json doc = parsed ? std::move(*parsed) : nlohmann::json();
  if (!doc.is_array()) return base::Errorf("{}/profiles.json is not a list of profiles", cfg_.stateDir);
  // One bad entry refuses the whole file, since later code reads these fields with value(), which
  // throws on a wrong type. The message counts profiles from 1.
  for (size_t i = 0; i < doc.size(); ++i) {
    std::string bad = doc[i].is_object() ? wrongProfileField(doc[i], "") : "a profile must be an object";
    if (!bad.empty()) return base::Errorf("{}/profiles.json, profile {}: {}", cfg_.stateDir, i + 1, bad);
  }
  profiles_ = doc;
  return {};
}

// One line: an indented file grows with the square of a profile's depth.
base::Error Service::storeProfilesLocked() { return writePrivateFile(cfg_.stateDir + "/profiles.json", profiles_.dump()); }

base::Error Service::Start() {
  ::signal(SIGPIPE, SIG_IGN);
  // Profiles come first because loading them also checks the state folder, from which adoptSession
  // then reads. Adopting comes before listening, so the first client already sees a session that
  // survived.
  if (auto err = loadProfiles()) return err;
  adoptSession();
  // The error returns below leave this descriptor open; Shutdown, which the destructor also runs,
  // closes it.
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its ending zero: on Linux sun_path has 108 bytes, so 107 characters
  // are the most. The strcpy below relies on this check.
  if (cfg_.socketPath.size() >= sizeof addr.sun_path) return base::NewError("socket path too long");
  std::strcpy(addr.sun_path, cfg_.socketPath.c_str());
  ::unlink(cfg_.socketPath.c_str());
  // bind fails on a path that exists, even when nobody listens there any more; the unlink above
  // removes a socket file left by an earlier run.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Errorf("bind {}: {}", cfg_.socketPath, strerror(errno));
  }
  // Anyone may connect; the peer check decides who is served.
  ::chmod(cfg_.socketPath.c_str(), 0666);
  if (::listen(listenFd_, 16) != 0) return base::Errorf("listen: {}", strerror(errno));
  acceptThread_ = std::thread([this] { acceptLoop(); });
  slog::Info("zephlin-vpnd: serving", "socket", cfg_.socketPath, "profiles", profiles_.size());
  return {};
}

void Service::Shutdown() {
  // The exchange lets one caller through; a later or concurrent call returns at once, without
  // waiting for the first.
  if (stopping_.exchange(true)) return;
  // Wakes accept4, which then fails and ends acceptLoop. The descriptor is closed only after the
  // join, so its number cannot be reused while that thread still accepts on it.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  std::unique_lock<std::mutex> lk(mu_);
  // The wait gives up mu_ while it sleeps, so that the follower thread can enter sessionEnded,
  // which resets session_ and notifies.
  if (session_ && session_->pid > 0) {
    session_->stopRequested = true;
    ::kill(session_->pid, SIGTERM);
    cv_.wait_for(lk, std::chrono::seconds(30), [this] { return !session_; });
  }
  // A watcher's thread reads without a timeout, so only the end of its connection makes it return.
  for (int fd : watchers_) ::shutdown(fd, SHUT_RDWR);
  // serve runs in detached threads that cannot be joined; the count stands in for the join, as
  // they use members of this object until they count themselves out.
  cv_.wait_for(lk, std::chrono::seconds(5), [this] { return connections_ == 0; });
}

void Service::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A client that hung up before it was accepted must not end the loop. Other errors do, among
      // them the one Shutdown causes.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // The sender is checked before anything is read.
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel fills in these credentials, not the client. With allowUid unset only root is
    // served.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        !(cred.uid == 0 || (cfg_.allowUid && cred.uid == *cfg_.allowUid))) {
      refuse(fd, "a sender not served", cred);
      continue;
    }
    bool admitted;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Counted here and not in the new thread, so that a burst of connects cannot pass the limit
      // before the threads get to run. serve takes the counts back.
      int& served = cred.uid == 0 ? rootConnections_ : userConnections_;
      admitted = served < kMaxConnections;
      if (admitted) {
        ++served;
        ++connections_;
      }
    }
    if (!admitted) {
      refuse(fd, "too many connections at once", cred);
      continue;
    }
    // From here the thread owns fd and closes it at its end.
    std::thread([this, fd, cred] { serve(fd, cred.pid, cred.uid); }).detach();
  }
}

void Service::refuse(int fd, const char* why, const ucred& cred) {
  ::close(fd);
  int unlogged = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    const auto now = std::chrono::steady_clock::now();
    // Refusals at 0, 3, 8 and 12 seconds give two log lines: the first with 0 unlogged, the last
    // with 2.
    if (lastRefusalLog_ && now - *lastRefusalLog_ < kRefusalLogInterval) {
      ++unloggedRefusals_;
      return;
    }
    lastRefusalLog_ = now;
    unlogged = std::exchange(unloggedRefusals_, 0);
  }
  slog::Warn(std::string("zephlin-vpnd: refused a client: ") + why, "uid", static_cast<long>(cred.uid), "pid",
             static_cast<long>(cred.pid), "unlogged_refusals_before", unlogged);
}

// Answers one connection's requests in order until it closes, a read or write fails, or the
// service stops. The buffer lives as long as the connection, so requests sent together are not
// lost.
void Service::serve(int fd, pid_t pid, uid_t uid) {
  std::string buffer;
  bool watching = false;
  while (!stopping_) {
    // A watcher may stay silent for ever; another client is dropped after 30 seconds without data.
    auto line = ReadLine(fd, buffer, watching ? -1 : 30000);
    if (!line.ok()) break;
    // Reading goes on only to notice the hang-up; any lines that come are dropped.
    if (watching) continue;  // a watcher only listens
    // Read with its nesting bounded: a deep one would overflow the stack of
    // whatever copies or stores it.
    auto req = netext::ParseClientJSON(*line);
    nlohmann::json answer;
    try {
      if (!req && base::errors::Is(req.error(), netext::ErrJSONTooDeep())) {
        answer = ErrorAnswer(kConfigurationInvalid, "the request is " + req.error().Text());
      } else {
        answer = req && req->is_object() ? handle(*req, pid, fd, watching)
                                         : ErrorAnswer(kConfigurationInvalid, "not a request");
      }
    } catch (const nlohmann::json::exception& e) {
      // A value of a kind no check foresaw ends this request, not the service.
      slog::Warn("zephlin-vpnd: a request could not be read", "error", e.what());
      answer = ErrorAnswer(kConfigurationInvalid, "the request could not be read");
    }
    if (watching) {
      // The first status lines go after the answer; both under mu_ so no
      // broadcast comes between.
      std::lock_guard<std::mutex> g(mu_);
      WriteLine(fd, answer);
      // This holds an entry for every stored profile, so a new watcher starts with a full picture
      // and needs only the changes after it.
      const nlohmann::json statuses = listLocked()["statuses"];
      for (auto& [uuid, s] : statuses.items()) WriteLine(fd, {{"uuid", uuid}, {"status", s}});
      // Broadcasts never wait on a watcher that stopped reading: it is
      // dropped instead.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      // From here on setStatusLocked writes to this connection as well.
      watchers_.push_back(fd);
      continue;
    }
    if (WriteLine(fd, answer)) break;
  }
  // Leaving watchers_ and closing happen under one lock. If the close came first, a new connection
  // could get the same number and receive this watcher's status lines.
  std::lock_guard<std::mutex> g(mu_);
  std::erase(watchers_, fd);
  ::close(fd);
  --(uid == 0 ? rootConnections_ : userConnections_);
  --connections_;
  // Shutdown may be waiting for the connection count to reach 0.
  cv_.notify_all();
}

nlohmann::json Service::listLocked() {
  nlohmann::json st = nlohmann::json::object();
  for (auto& p : profiles_) {
    auto uuid = p.value("uuid", "");
    auto it = statuses_.find(uuid);
    // A profile with no recorded status gets 1, the value sessionEnded also sets.
    st[uuid] = it == statuses_.end() ? 1 : it->second;
  }
  return {{"ok", true}, {"profiles", profiles_}, {"statuses", st}};
}

nlohmann::json Service::handle(const nlohmann::json& req, pid_t pid, int, bool& watching) {
  // Done once for all ops: the value() calls below and in the op methods throw when a field is
  // present with the wrong type.
  if (std::string bad = wrongRequestField(req); !bad.empty()) return ErrorAnswer(kConfigurationInvalid, bad);
  const std::string op = req.value("op", "");
  if (op == "list") {
    std::lock_guard<std::mutex> g(mu_);
    return listLocked();
  }
  if (op == "save") return opSave(req, pid);
  if (op == "remove") {
    std::lock_guard<std::mutex> g(mu_);
    const std::string uuid = req.value("uuid", "");
    // Otherwise the running session would belong to a profile that no client can list.
    if (session_ && session_->uuid == uuid) return ErrorAnswer(kConfigurationInvalid, "the profile's session runs");
    auto before = profiles_.size();
    profiles_.erase(std::remove_if(profiles_.begin(), profiles_.end(),
                                   [&](const nlohmann::json& p) { return p.value("uuid", "") == uuid; }),
                    profiles_.end());
    if (profiles_.size() == before) return ErrorAnswer(kConfigurationStale, "no such profile");
    if (auto err = storeProfilesLocked()) return ErrorAnswer(kConfigurationInvalid, err.Text());
    return {{"ok", true}};
  }
  if (op == "start") return opStart(req);
  if (op == "stop") return opStop(req);
  if (op == "message") return opMessage(req);
  if (op == "watch") {
    // Only sets the flag: serve registers the connection after it has sent this answer, so a
    // status line cannot come before it.
    watching = true;
    return {{"ok", true}};
  }
  return ErrorAnswer(kConfigurationInvalid, "unknown request");
}

// Without a uuid the profile is added; with one it replaces the stored profile of that uuid, if
// the revision matches.
nlohmann::json Service::opSave(const nlohmann::json& req, pid_t pid) {
  auto in = req.find("profile");
  if (in == req.end() || !in->is_object()) return ErrorAnswer(kConfigurationInvalid, "no profile");
  nlohmann::json p = cleanProfile(*in);
  const std::string uuid = in->value("uuid", "");
  bool first;
  {
    std::lock_guard<std::mutex> g(mu_);
    first = profiles_.empty();
  }
  // Asked without mu_: the user may take minutes, and every other request that needs the lock
  // would wait as long. Later saves, while a profile exists, skip the question.
  if (first) {
    // Adding the first VPN configuration needs the user's consent.
    Consent c = AskPolkit(cfg_.pkcheck, pid);
    if (c == Consent::unavailable) c = cfg_.consentWithoutPolkit ? Consent::granted : Consent::denied;
    if (c != Consent::granted) {
      slog::Info("zephlin-vpnd: adding a VPN configuration was refused", "pid", pid);
      return ErrorAnswer(kPermissionDenied, "permission denied");
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  if (!uuid.empty()) {
    for (auto& old : profiles_) {
      if (old.value("uuid", "") != uuid) continue;
      // Two clients read revision 3 and the first one's save makes it 4; the second still sends 3
      // and is told to read again, so it does not overwrite the first. A missing revision counts
      // as 0.
      if (old.value("revision", 0) != in->value("revision", 0)) {
        return ErrorAnswer(kConfigurationStale, "the profile changed since it was read");
      }
      p["uuid"] = uuid;
      p["revision"] = old.value("revision", 0) + 1;
      old = p;
      if (auto err = storeProfilesLocked()) return ErrorAnswer(kConfigurationInvalid, err.Text());
      // The answer carries the new revision, which the client needs for its next save.
      return {{"ok", true}, {"profile", p}};
    }
    // An unknown uuid is not added as new, so a late save cannot bring back a removed profile.
    return ErrorAnswer(kConfigurationStale, "the profile was removed");
  }
  p["uuid"] = newUuid();
  p["revision"] = 1;
  profiles_.push_back(p);
  if (auto err = storeProfilesLocked()) {
    // Takes the profile out again, so that memory agrees with the file that could not be written.
    profiles_.erase(profiles_.end() - 1);
    return ErrorAnswer(kConfigurationInvalid, err.Text());
  }
  return {{"ok", true}, {"profile", p}};
}

// Call with mu_ held. The values used here are 1 for no session, 2 starting, 3 up and 5 stopping.
void Service::setStatusLocked(const std::string& uuid, int status) {
  statuses_[uuid] = status;
  nlohmann::json ev = {{"uuid", uuid}, {"status", status}};
  // Failed watchers are collected first, because erasing from watchers_ inside the loop would
  // invalidate its iterator.
  std::vector<int> dead;
  for (int fd : watchers_) {
    if (WriteLine(fd, ev)) dead.push_back(fd);
  }
  // Shut down but not closed: that wakes the reading thread in serve, which owns the descriptor
  // and closes it.
  for (int fd : dead) {
    std::erase(watchers_, fd);
    ::shutdown(fd, SHUT_RDWR);
  }
}

nlohmann::json Service::opStart(const nlohmann::json& req) {
  const std::string uuid = req.value("uuid", "");
  std::unique_lock<std::mutex> lk(mu_);
  // Points into profiles_, so it is good only while mu_ stays held, which is until this method
  // returns. The same hold keeps two starts from both finding session_ empty.
  const nlohmann::json* prof = nullptr;
  for (auto& p : profiles_) {
    if (p.value("uuid", "") == uuid) prof = &p;
  }
  if (!prof) return ErrorAnswer(kConfigurationStale, "no such profile");
  if (!prof->value("enabled", false)) return ErrorAnswer(kConfigurationDisabled, "the profile is disabled");
  if (session_) {
    // Starting a session that is starting or up succeeds without a second process. One that is
    // stopping (5) is refused until it has ended.
    if (session_->uuid == uuid && session_->status != 5) return {{"ok", true}};
    return ErrorAnswer(kConfigurationInvalid, "another VPN session of the app runs");
  }
  const auto& pr = (*prof)["protocol"];
  if (!pr.is_object() || !pr["providerConfiguration"].is_object()) {
    return ErrorAnswer(kConfigurationInvalid, "not a tunnel-provider profile");
  }
  // Wendrow's profile: the provider configuration as the profile carries it
  // (a missing "id" or "transport" is Wendrow's to refuse), the kill switch
  // and the start options.
  nlohmann::json wp = cfg_.profileExtras;
  const auto& pc = pr["providerConfiguration"];
  if (pc.contains("id")) wp["id"] = pc["id"];
  if (pc.contains("transport")) wp["transport"] = pc["transport"];
  // Set after the copy of profileExtras, so the profile's own values win over extras of the same
  // name.
  wp["includeAllNetworks"] = pr.value("includeAllNetworks", false);
  wp["excludeLocalNetworks"] = pr.value("excludeLocalNetworks", false);
  if (auto o = req.find("options"); o != req.end() && o->is_object() && !o->empty()) wp["startOptions"] = *o;

  Session s;
  s.uuid = uuid;
  // Fixed names are enough because only one session exists at a time. adoptSession looks for this
  // same path among a process's arguments.
  s.profileFile = cfg_.stateDir + "/session-profile.json";
  s.appSocket = cfg_.stateDir + "/app.sock";
  if (auto err = writePrivateFile(s.profileFile, wp.dump())) return ErrorAnswer(kConfigurationInvalid, err.Text());

  std::vector<std::string> args = {cfg_.wendrow, "run", "--profile", s.profileFile, "--socket", s.appSocket};
  args.insert(args.end(), cfg_.runArgs.begin(), cfg_.runArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return ErrorAnswer(kConfigurationInvalid, "pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only standard output goes into the pipe, where followWendrow reads it; standard error stays
  // the service's own.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // main blocks SIGTERM and a child inherits the mask. Without an empty one, the SIGTERM that asks
  // Wendrow to stop could stay pending.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Start ignores SIGPIPE, and an ignored signal stays ignored across exec, so it is put back to
  // its default.
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  // Searches PATH when the name has no slash. The error is the return value, not errno.
  int rc = posix_spawnp(&pid, cfg_.wendrow.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  // Our copy of the write end is closed above; while it stayed open, followWendrow would never see
  // the end of the output.
  if (rc != 0) {
    ::close(out[0]);
    return ErrorAnswer(kConfigurationInvalid, std::string("cannot run Wendrow: ") + strerror(rc));
  }
  s.pid = pid;
  s.status = 2;
  session_ = s;
  recordSessionLocked();
  setStatusLocked(uuid, 2);
  slog::Info("zephlin-vpnd: started Wendrow", "pid", pid);
  // The thread takes over the read end and must reap the child. Its first change of state waits
  // until this method releases mu_.
  std::thread([this, uuid, pid, fd = out[0]] { followWendrow(uuid, pid, fd); }).detach();
  return {{"ok", true}};
}

void Service::followWendrow(std::string uuid, pid_t pid, int outFd) {
  std::string buffer;
  for (;;) {
    // Reads without a timeout, normally until the process ends and its output closes. Lines other
    // than the one below are dropped, but reading them keeps the pipe from filling and blocking
    // Wendrow.
    auto line = ReadLine(outFd, buffer, -1);
    if (!line.ok()) break;
    // Wendrow prints this once the tunnel carries traffic.
    if (line->rfind("Wendrow: tunnel up on", 0) == 0) {
      std::lock_guard<std::mutex> g(mu_);
      // The pid ties the line to this run and not to a later session. Requiring status 2 keeps a
      // late line from turning a stop in progress (5) back into 3.
      if (session_ && session_->pid == pid && session_->status == 2) {
        session_->status = 3;
        recordSessionLocked();
        setStatusLocked(uuid, 3);
      }
    }
  }
  ::close(outFd);
  int st = 0;
  // Reaps the child, which would otherwise remain as a zombie.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  const bool failed = WIFSIGNALED(st) || (WIFEXITED(st) && WEXITSTATUS(st) != 0);
  bool asked;
  {
    // The lock is held only to read the flag, since runDown below can take long. session_ stays
    // set meanwhile, so opStart refuses a new session until the clean-up is done.
    std::lock_guard<std::mutex> g(mu_);
    asked = session_ && session_->pid == pid && session_->stopRequested;
  }
  if (asked && failed) {
    // The user asked to disconnect and the run did not end cleanly (it may
    // have left its kill switch): disconnected is said once nothing of it
    // is left.
    slog::Warn("zephlin-vpnd: Wendrow did not stop cleanly; running `Wendrow down`", "status", st);
    if (int down = runDown(); down != 0) slog::Warn("zephlin-vpnd: `Wendrow down` failed", "status", down);
  }
  sessionEnded(uuid, WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

void Service::sessionEnded(const std::string& uuid, int signal) {
  std::lock_guard<std::mutex> g(mu_);
  // Must be read before session_ is reset below.
  const bool asked = session_ && session_->stopRequested;
  if (signal != 0 && !asked) {
    // A crash: Wendrow's kill-switch table stays and keeps the machine
    // closed until the user disconnects.
    slog::Warn("zephlin-vpnd: Wendrow died; its kill switch stays until a disconnect", "signal", signal);
  }
  if (session_) ::unlink(session_->profileFile.c_str());
  ::unlink(sessionRecordPath().c_str());
  // Reset before the notify, because an empty session_ is what Shutdown waits for. With it gone
  // the next start is accepted.
  session_.reset();
  setStatusLocked(uuid, 1);
  cv_.notify_all();
}

std::string Service::sessionRecordPath() const { return cfg_.stateDir + "/session.json"; }

// Written at each step of a start, so that a later run of the service can find the process and
// knows how far it had come. An unreadable start time is stored as 0.
void Service::recordSessionLocked() {
  if (!session_) return;
  nlohmann::json rec = {{"uuid", session_->uuid},
                        {"pid", session_->pid},
                        {"started", processStartTime(session_->pid).value_or(0)},
                        {"status", session_->status}};
  // The session goes on without its record, which only adoptSession reads.
  if (auto err = writePrivateFile(sessionRecordPath(), rec.dump())) {
    slog::Warn("zephlin-vpnd: the session record could not be written", "error", err.Text());
  }
}

// Takes back a Wendrow that outlived the service which started it. Runs before clients are served,
// and ends with a session and a thread waiting for its end, or with the record removed.
void Service::adoptSession() {
  std::ifstream in(sessionRecordPath());
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  in.close();
  auto rec = nlohmann::json::parse(ss.str(), nullptr, false);
  // The record names the Wendrow a run of ours started: that process, still
  // running our session's profile.
  const std::string profileFile = cfg_.stateDir + "/session-profile.json";
  pid_t pid = -1;
  // Types are checked before get() is used, as the record may be cut short or not JSON at all; pid
  // stays -1 when anything is amiss.
  if (rec.is_object() && rec.value("pid", nlohmann::json()).is_number_integer() && rec["started"].is_number_unsigned() &&
      rec.value("uuid", nlohmann::json()).is_string() && rec.value("status", nlohmann::json()).is_number_integer()) {
    pid = rec["pid"].get<pid_t>();
    auto args = processArgs(pid);
    // A pid is reused in time, so it is not enough alone: the start time and the profile path
    // among the arguments must match as well. A process that is gone has no start time and fails
    // the comparison.
    if (pid <= 0 || processStartTime(pid) != rec["started"].get<uint64_t>() ||
        std::find(args.begin(), args.end(), profileFile) == args.end()) {
      pid = -1;
    }
  }
  // Negative both when the record did not fit and when the process can no longer be opened; either
  // way the record is dropped.
  int pidfd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (pidfd < 0) {
    ::unlink(sessionRecordPath().c_str());
    return;
  }
  Session s;
  s.uuid = rec["uuid"].get<std::string>();
  s.pid = pid;
  s.status = rec["status"].get<int>();
  s.profileFile = profileFile;
  s.appSocket = cfg_.stateDir + "/app.sock";
  std::lock_guard<std::mutex> g(mu_);
  session_ = s;
  // Set directly, without setStatusLocked, as there can be no watchers before the socket listens.
  statuses_[s.uuid] = s.status;
  if (s.status == 3) {
    slog::Info("zephlin-vpnd: the running tunnel is ours again", "pid", pid);
  } else {
    // It was not up yet when the last run of the service ended: nobody
    // follows its start any more, so it is stopped.
    slog::Info("zephlin-vpnd: stopping a tunnel whose start nobody follows any more", "pid", pid);
    // The same marks opStop sets, so a client sees this session as stopping and a further stop
    // sends no second signal.
    session_->stopRequested = true;
    session_->status = 5;
    statuses_[s.uuid] = 5;
    ::kill(pid, SIGTERM);
  }
  // Not our child: its end is seen through its pidfd.
  std::thread([this, uuid = s.uuid, pidfd] {
    // A pidfd becomes readable when its process ends.
    pollfd p{pidfd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    // Only a parent can collect the exit status, so 0 is passed and the end is not logged as a
    // crash.
    sessionEnded(uuid, 0);
  }).detach();
}

// Waits for the command to finish, so call it without mu_. Returns its exit status, or -1 when it
// could not be started or was ended by a signal.
int Service::runDown() {
  std::vector<std::string> args = {cfg_.wendrow, "down"};
  args.insert(args.end(), cfg_.downArgs.begin(), cfg_.downArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, cfg_.wendrow.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

nlohmann::json Service::opStop(const nlohmann::json& req) {
  const std::string uuid = req.value("uuid", "");
  std::unique_lock<std::mutex> lk(mu_);
  if (session_ && session_->uuid == uuid) {
    // A repeated stop is answered with ok and sends no second SIGTERM. The answer does not wait
    // for the end: watchers see 5 now and 1 from sessionEnded.
    if (!session_->stopRequested) {
      session_->stopRequested = true;
      session_->status = 5;
      setStatusLocked(uuid, 5);
      ::kill(session_->pid, SIGTERM);
    }
    return {{"ok", true}};
  }
  // Released before runDown, so that other requests and status changes go on while it runs.
  lk.unlock();
  // Nothing runs: an explicit disconnect removes what a crashed run left,
  // its kill switch among it.  The answer says whether that worked.
  if (int st = runDown(); st != 0) {
    return ErrorAnswer(kConfigurationInvalid, st < 0 ? std::string("`Wendrow down` could not be run")
                                                     : fmt::format("`Wendrow down` failed (exit status {})", st));
  }
  return {{"ok", true}};
}

nlohmann::json Service::opMessage(const nlohmann::json& req) {
  const std::string uuid = req.value("uuid", "");
  auto data = Base64Decode(req.value("data", ""));
  if (!data) return ErrorAnswer(kConfigurationInvalid, "bad message");
  std::string sock;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The path is copied under the lock and used after it, so a slow answer from Wendrow holds up
    // nobody else. Unless the tunnel is up (3) it stays empty.
    if (session_ && session_->uuid == uuid && session_->status == 3) sock = session_->appSocket;
  }
  std::optional<std::vector<uint8_t>> reply;
  if (!sock.empty()) {
    auto r = netext::SendAppMessage(sock, *data);
    if (!r.ok()) return ErrorAnswer(kConfigurationInvalid, r.error().Text());
    reply = *r;
  } else if (std::string(data->begin(), data->end()) == "fetchLastDisconnectDetailedJsonError") {
    // No tunnel runs: the error its last start kept.
    netext::SetStateRoot(cfg_.wendrowStateDir);
    reply = vestrelerrors::loadLastErrorToIPCResponse(netext::UserDefaults::Standard(kExtensionBundleId));
  } else {
    return ErrorAnswer(kConfigurationInvalid, "the tunnel is not running");
  }
  // An absent reply is sent as null, which a client can tell from an empty one: that is the text
  // "".
  return {{"ok", true}, {"reply", reply ? nlohmann::json(Base64Encode(*reply)) : nlohmann::json(nullptr)}};
}

}  // namespace vpnservice
