// The app Zephlin on a virtual display (Xvfb): its own test page calls every
// bridge method and reports on the page's console, which the app writes to
// its output; the test reads the answers, the app's log lines for the
// navigation rules and the bridge's refusals, the screenshot, and kills the
// web content process to see the page come back.  The second test connects
// from the page through the VPN service in network namespaces.  The others
// answer the page's dialogs and press the menu keys (xdotool), change the
// screen's size under a nested X server (Xephyr) and follow the window's
// height, and give the app a network of its own whose gateway the page
// learns.
#include <dirent.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/vpnservice/client.h"
#include "platform/vpnservice/protocol.h"
#include "tests/support/netbed.h"
#include "tests/support/support.h"

namespace {

using nlohmann::json;

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every descendant of `root` whose command name begins with `comm`.
std::vector<pid_t> descendantsNamed(pid_t root, const std::string& comm) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  DIR* d = ::opendir("/proc");
  if (!d) return {};
  while (auto* e = ::readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::string stat = readAll("/proc/" + std::string(e->d_name) + "/stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    name[pid] = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  ::closedir(d);
  std::vector<pid_t> out;
  for (auto& [pid, n] : name) {
    if (n.rfind(comm, 0) != 0) continue;
    for (pid_t p = parent[pid]; p > 1; p = parent[p]) {
      if (p == root) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// Whether X display `n`'s lock file names the server `pid` (X servers write
// their pid into it, right-aligned in ten characters).
bool ownsDisplay(int n, pid_t pid) {
  std::ifstream f("/tmp/.X" + std::to_string(n) + "-lock");
  long owner = 0;
  return f >> owner && owner == pid;
}

// Xvfb on a display number of its own, and the app's private folders.
class AppBed {
 public:
  // `nested`: the app runs on a resizable Xephyr inside the Xvfb, so the
  // screen's size can change under it.
  explicit AppBed(bool nested = false) {
    if (testsupport::FindBinary("Xvfb").empty()) {
      why_ = "Xvfb is not installed (scripts/install-deps.sh installs xvfb)";
      return;
    }
    for (int n = 87; n < 120; ++n) {
      if (::access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0) continue;
      if (::access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0) continue;
      display_ = ":" + std::to_string(n);
      xvfb_ = std::make_unique<testsupport::Process>(std::vector<std::string>{
          testsupport::FindBinary("Xvfb"), display_, "-screen", "0", "1024x900x24", "-nolisten", "tcp"});
      // Another test may have taken the same number a moment earlier: the
      // display is ours only once its lock file names our server, else the
      // next number is tried.
      if (testsupport::Eventually([&] { return ownsDisplay(n, xvfb_->pid()); }, std::chrono::seconds(10)) &&
          testsupport::Eventually([&] { return ::access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0; },
                                  std::chrono::seconds(10)) &&
          xvfb_->Running()) {
        break;
      }
      xvfb_.reset();
      display_.clear();
    }
    if (display_.empty()) {
      why_ = "no virtual display could be started";
      return;
    }
    if (nested && !startNested()) return;
    testsupport::Run("cp -r " + std::string(ZEPHLIN_RESOURCES) + " " + dir_.File("resources"));
    dir_.Write("opener.sh", "#!/bin/sh\necho \"$1\" >> " + dir_.File("opened.txt") + "\n");
    ::chmod(dir_.File("opener.sh").c_str(), 0755);
    // The desktop's settings program, as the System Settings panes start it.
    ::mkdir(dir_.File("bin").c_str(), 0755);
    dir_.Write("bin/gnome-control-center", "#!/bin/sh\necho \"$@\" >> " + dir_.File("panes.txt") + "\n");
    ::chmod(dir_.File("bin/gnome-control-center").c_str(), 0755);
    const char* path = std::getenv("PATH");
    const std::string withBin = dir_.File("bin") + ":" + (path ? path : "/usr/bin:/bin");
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("PATH", withBin.c_str()));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("DISPLAY", display_.c_str()));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("HOME", dir_.path().c_str()));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", dir_.File("config").c_str()));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("XDG_STATE_HOME", dir_.File("state").c_str()));
    // Each bed's app is the one running app of its own runtime folder.
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("XDG_RUNTIME_DIR", dir_.File("xdg-run").c_str()));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("WAYLAND_DISPLAY", nullptr));
  }

  const std::string& skipReason() const { return why_; }
  const testsupport::TempDir& dir() const { return dir_; }

  void addToPage(const std::string& name, const std::string& content) {
    dir_.Write("resources/www/" + name, content);
  }
  void startApp(const std::string& socket, const std::string& netns = "") {
    app_ = std::make_unique<testsupport::Process>(
        std::vector<std::string>{ZEPHLIN_BINARY, "--resources", dir_.File("resources"), "--socket", socket,
                                 "--defaults", dir_.File("defaults.json"), "--open-with", dir_.File("opener.sh"),
                                 "--page-console", "--screenshot", dir_.File("window.png")},
        netns);
  }
  // An X tool's output on the app's display.
  std::string x(const std::string& command) const { return testsupport::Run(command + " 2>&1").output; }
  // The app's windows (the main window, and a panel while one is open).
  std::vector<std::string> windows(bool onlyVisible = false) const {
    std::istringstream in(x(std::string("xdotool search ") + (onlyVisible ? "--onlyvisible " : "") + "--name '^Zephlin$'"));
    std::vector<std::string> ids;
    for (std::string id; in >> id;) {
      if (id.find_first_not_of("0123456789") == std::string::npos) ids.push_back(id);
    }
    return ids;
  }
  // The window's height in pixels from xwininfo, or -1.
  int height(const std::string& window) const {
    std::string info = x("xwininfo -id " + window);
    auto at = info.find("Height: ");
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 8);
  }
  // Focuses `window` and presses `keys` there.
  void press(const std::string& window, const std::string& keys) const {
    x("xdotool windowfocus --sync " + window + " key --clearmodifiers " + keys);
  }
  testsupport::Process& app() { return *app_; }
  // What the app wrote on its terminal (standard output and error).
  std::string terminal() const { return app_ ? app_->Log() : std::string(); }
  // The app's log file.
  std::string logFile() const { return readAll(dir_.File("state/zephlin/zephlin.log")); }
  // Both: its log lines go to the file, its warnings to the terminal too.
  std::string log() const { return terminal() + logFile(); }
  bool waitLog(const std::string& what, size_t times = 1, int seconds = 30) {
    return testsupport::Eventually([&] { return countOf(log(), what) >= times; }, std::chrono::seconds(seconds));
  }
  // The page's "ZTEST {...}" reports.
  std::vector<json> reports() const {
    std::vector<json> out;
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line)) {
      auto at = line.find("ZTEST {");
      if (at == std::string::npos) continue;
      auto j = json::parse(line.substr(at + 6), nullptr, false);
      if (!j.is_discarded()) out.push_back(j);
    }
    return out;
  }

 private:
  bool startNested() {
    for (const char* tool : {"Xephyr", "xrandr", "xwininfo", "xdotool"}) {
      if (testsupport::FindBinary(tool).empty()) {
        why_ = std::string(tool) + " is not installed (scripts/install-deps.sh)";
        return false;
      }
    }
    for (int n = 120; n < 150; ++n) {
      if (::access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0) continue;
      if (::access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0) continue;
      nested_ = std::make_unique<testsupport::Process>(std::vector<std::string>{
          "env", "DISPLAY=" + display_, testsupport::FindBinary("Xephyr"), ":" + std::to_string(n), "-screen",
          "1024x900", "-resizeable", "-nolisten", "tcp"});
      if (testsupport::Eventually([&] { return ownsDisplay(n, nested_->pid()); }, std::chrono::seconds(10)) &&
          testsupport::Eventually([&] { return ::access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0; },
                                  std::chrono::seconds(10)) &&
          nested_->Running()) {
        display_ = ":" + std::to_string(n);
        return true;
      }
      nested_.reset();
    }
    why_ = "no nested X server could be started";
    return false;
  }

  std::string why_, display_;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Process> xvfb_, nested_;
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
  std::unique_ptr<testsupport::Process> app_;
};

TEST(ZephlinApp, PageBridgeSchemeNavigationCrashReloadAndQuit) {
  AppBed bed;
  if (!bed.skipReason().empty()) GTEST_SKIP() << bed.skipReason();
  bed.startApp(bed.dir().File("no-service.sock"));
  ASSERT_TRUE(bed.waitLog("ZTEST done")) << bed.log();

  // Every bridge method and scheme check answered as the page expected.
  auto reports = bed.reports();
  EXPECT_GE(reports.size(), 29u) << bed.log();
  for (const auto& r : reports) EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(countOf(bed.log(), "ZTEST done {\"failures\":0}"), 1u) << bed.log();

  // The screenshot shows the page (a PNG of the window's size with content).
  ASSERT_TRUE(bed.waitLog("screenshot: " + bed.dir().File("window.png"))) << bed.log();
  std::string png = readAll(bed.dir().File("window.png"));
  ASSERT_GT(png.size(), 10000u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 420u);
  EXPECT_EQ(be32(20), 760u);

  // The sub-frame's bridge message was dropped; the link and the pop-up to
  // the web went to the browser; the main frame refused a data: page.
  ASSERT_TRUE(bed.waitLog("[webview] refused a main-frame data: navigation")) << bed.log();
  EXPECT_TRUE(bed.waitLog("[bridge] dropped a message from outside the www main frame (main=no scheme=app)"));
  EXPECT_TRUE(bed.waitLog("[webview] opened externally: https://exam\u2026", 2)) << bed.log();
  ASSERT_TRUE(testsupport::Eventually([&] { return countOf(readAll(bed.dir().File("opened.txt")), "\n") >= 2; }));
  std::string opened = readAll(bed.dir().File("opened.txt"));
  EXPECT_NE(opened.find("https://example.com/fixture-link\n"), std::string::npos) << opened;
  EXPECT_NE(opened.find("https://example.com/fixture-popup\n"), std::string::npos) << opened;
  EXPECT_EQ(opened.find("data:"), std::string::npos) << opened;
  // System Settings opened the desktop's network pane, not a browser.
  EXPECT_TRUE(testsupport::Eventually([&] { return readAll(bed.dir().File("panes.txt")) == "network\n"; }))
      << readAll(bed.dir().File("panes.txt"));
  EXPECT_EQ(opened.find("x-apple"), std::string::npos) << opened;
  // No service runs here: the page says so.
  EXPECT_TRUE(bed.waitLog("ZCARD sysext the VPN service is not running")) << bed.log();
  // The app's core keeps its data in the user's folder and reads the state
  // the tunnel's core writes.
  EXPECT_TRUE(bed.waitLog("[vestrel] core data dir = " + bed.dir().path() +
                          "/.local/share/zephlin/com.zephlin.macos.native.client"))
      << bed.log();
  EXPECT_TRUE(bed.waitLog("[vestrel] singbox log dir = /var/lib/wendrow/core")) << bed.log();
  // The terminal shows warnings and errors only, none in macOS words; the
  // notes for debugging are in the log file, at their own level.
  std::istringstream terminal(bed.terminal());
  for (std::string line; std::getline(terminal, line);) {
    if (line.find(" level=") == std::string::npos) continue;
    EXPECT_TRUE(line.find(" level=WARN ") != std::string::npos || line.find(" level=ERROR ") != std::string::npos)
        << line;
    for (const char* mac : {"macos", "Bundle.main", "SystemExtensions", "pkgType"}) {
      EXPECT_EQ(line.find(mac), std::string::npos) << line;
    }
  }
  EXPECT_NE(bed.logFile().find("level=DEBUG msg=\"[sysext-diag] program folder = "), std::string::npos) << bed.logFile();
  EXPECT_NE(bed.logFile().find("level=INFO msg=\"[vestrel] singbox log dir = /var/lib/wendrow/core\""), std::string::npos)
      << bed.logFile();
  // The refused page never becomes the frame's origin for the bridge.
  EXPECT_EQ(countOf(bed.log(), "main=yes scheme=data"), 0u) << bed.log();

  // A crash of the web content process reloads the page.
  auto web = descendantsNamed(bed.app().pid(), "WebKitWebProces");
  ASSERT_FALSE(web.empty()) << "no web content process found";
  for (pid_t p : web) ::kill(p, SIGKILL);
  EXPECT_TRUE(bed.waitLog("[webview] content process terminated — reloading (next backoff 2s)")) << bed.log();
  EXPECT_TRUE(bed.waitLog("ZTEST done {\"failures\":0}", 2)) << bed.log();

  // A terminate request quits through the quit sequence, status 0.
  ::kill(bed.app().pid(), SIGTERM);
  int status = -1;
  bool exited = testsupport::Eventually([&] { return ::waitpid(bed.app().pid(), &status, WNOHANG) == bed.app().pid(); },
                                        std::chrono::seconds(5));
  ASSERT_TRUE(exited);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The page connects through the VPN service and sees the tunnel up, then
// disconnects:
//
//   app namespace                                  server namespace
//   zephlin-vpnd -> Wendrow (TUN) --veth-->         44.93.N.1: ss-server, http, dnsmasq
//   Zephlin (this namespace) talks to zephlin-vpnd over its socket
TEST(ZephlinApp, ConnectAndDisconnectFromThePageThroughTheService) {
  if (std::string why = testsupport::NamespaceSupportMissing(); !why.empty()) GTEST_SKIP() << why;
  for (const char* bin : {"ss-server", "curl", "nft", "dnsmasq", "python3"}) {
    if (testsupport::FindBinary(bin).empty()) GTEST_SKIP() << bin << " is not installed (scripts/install-deps.sh)";
  }
  AppBed bed;
  if (!bed.skipReason().empty()) GTEST_SKIP() << bed.skipReason();
  testsupport::NetLease lease("zapp");
  ASSERT_NE(lease.index(), 0) << "no free test network index";
  const std::string n = std::to_string(lease.index());
  const auto& dir = bed.dir();
  const std::string password = "zephlin-page-secret";
  testsupport::ServerBed net;
  const std::string err = net.Start({.tag = "zap",
                                     .net = 93,
                                     .index = lease.index(),
                                     .www = dir.File("web"),
                                     .page = "hello through the page's tunnel\n",
                                     .dnsmasqPid = dir.File("dnsmasq.pid"),
                                     .ssPassword = password});
  ASSERT_TRUE(err.empty()) << err;
  const std::string server = net.server();
  const testsupport::Netns& appNs = *net.app;
  const testsupport::SsServer& ss = *net.ss;
  testsupport::Run("mkdir -p " + dir.File("run") + " && chmod 755 " + dir.path() + " " + dir.File("run"));
  dir.Write("extras.json", json{{"dnsServers", {server}},
                                {"connectivityTestURLs", {"http://" + server + ":8080/page.txt"}},
                                {"udpCheckResolver", server + ":53"},
                                {"livenessCheckHost", server}}
                               .dump());

  // The service, as root starts it where systemd does not run.
  const std::string sock = dir.File("run/vpnd.sock");
  std::vector<std::string> common = {"--runtime-dir", dir.File("run"), "--state-dir", dir.File("state"), "--no-dns"};
  std::vector<std::string> argv = {VPND_BINARY, "--socket", sock, "--state-dir", dir.File("vpnd"),
                                   "--consent-without-polkit", "allow", "--wendrow", WENDROW_BINARY,
                                   "--wendrow-state-dir", dir.File("state"), "--profile-extras", dir.File("extras.json")};
  for (auto& a : common) argv.insert(argv.end(), {"--run-arg", a});
  for (auto& a : std::vector<std::string>{"--tun", "zapt" + n, "--log-folder", dir.File("logs")}) {
    argv.insert(argv.end(), {"--run-arg", a});
  }
  for (auto& a : common) argv.insert(argv.end(), {"--down-arg", a});
  auto vpnd = std::make_unique<testsupport::Process>(argv, appNs.name());
  ASSERT_TRUE(testsupport::Eventually([&] { return ::access(sock.c_str(), F_OK) == 0; }, std::chrono::seconds(10)))
      << vpnd->Log();

  std::string secret = "chacha20-ietf-poly1305:" + password;
  std::string config = "transport: ss://" +
                       vpnservice::Base64Encode(std::vector<uint8_t>(secret.begin(), secret.end())) + "@" + server +
                       ":" + std::to_string(ss.port()) + "\n";
  bed.addToPage("tunnel.json", json{{"id", "pagetest"}, {"name", "Zephlin page test"}, {"config", config},
                                    {"autoConnect", true}, {"disconnectAfterMs", 1500}}
                                   .dump());
  bed.startApp(sock);

  // The page hears connecting, then connected (page status 0), and its
  // start answers; traffic of the app's namespace goes through the tunnel.
  ASSERT_TRUE(bed.waitLog("ZCONNECT ok", 1, 90)) << bed.log() << vpnd->Log();
  EXPECT_TRUE(bed.waitLog("ZSTATUS {\"id\":\"pagetest\",\"status\":0}")) << bed.log();
  EXPECT_TRUE(bed.waitLog("ZSTATUS {\"id\":\"pagetest\",\"status\":2}")) << bed.log();
  EXPECT_TRUE(bed.waitLog("ZCONSENT {\"consent\":\"granted\",\"id\":\"pagetest\"}")) << bed.log();
  // Then the page's disconnect brings it down: disconnecting, disconnected.
  EXPECT_TRUE(bed.waitLog("ZDISCONNECT ok", 1, 30)) << bed.log() << vpnd->Log();
  EXPECT_TRUE(bed.waitLog("ZSTATUS {\"id\":\"pagetest\",\"status\":1}")) << bed.log();
  auto direct = testsupport::Run("ip netns exec " + appNs.name() + " curl -s -m 10 http://" + server + ":8080/page.txt");
  EXPECT_EQ(direct.output, "hello through the page's tunnel\n");

  // The service dies and starts again under the running app: the app's
  // status watch comes back, so a session started now reaches the page.
  ::kill(vpnd->pid(), SIGKILL);
  ASSERT_TRUE(testsupport::Eventually([&] { return !vpnd->Running(); }));
  vpnd = std::make_unique<testsupport::Process>(argv, appNs.name());
  auto client = vpnservice::ServiceProfiles::Make(sock);
  json listed;
  ASSERT_TRUE(testsupport::Eventually([&] { return !client->request({{"op", "list"}}, listed); })) << vpnd->Log();
  ASSERT_EQ(listed["profiles"].size(), 1u) << listed;
  const std::string uuid = listed["profiles"][0]["uuid"];
  EXPECT_FALSE(client->request({{"op", "start"}, {"uuid", uuid}}, listed));
  EXPECT_TRUE(bed.waitLog("ZSTATUS {\"id\":\"pagetest\",\"status\":0}", 2, 90)) << bed.log() << vpnd->Log();
  EXPECT_FALSE(client->request({{"op", "stop"}, {"uuid", uuid}}, listed));
  EXPECT_TRUE(bed.waitLog("ZSTATUS {\"id\":\"pagetest\",\"status\":1}", 2, 30)) << bed.log() << vpnd->Log();
  client->Close();
  ::kill(bed.app().pid(), SIGTERM);
}

// The tray item is a StatusNotifierItem on the session bus, as GNOME's,
// KDE's and the Wayland desktops' trays read it: its icon, and a menu whose
// "Launch at Login" turns the autostart entry on.
TEST(ZephlinApp, TrayItemOnTheSessionBus) {
  AppBed bed;
  if (!bed.skipReason().empty()) GTEST_SKIP() << bed.skipReason();
  for (const char* tool : {"dbus-daemon", "gdbus"}) {
    if (testsupport::FindBinary(tool).empty()) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  }
  const std::string address = "unix:path=" + bed.dir().File("session-bus");
  testsupport::Process bus({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
  ASSERT_TRUE(testsupport::Eventually([&] { return ::access(bed.dir().File("session-bus").c_str(), F_OK) == 0; }))
      << bus.Log();
  testsupport::ScopedEnv busEnv("DBUS_SESSION_BUS_ADDRESS", address.c_str());
  bed.startApp(bed.dir().File("no-service.sock"));
  ASSERT_TRUE(bed.waitLog("ZTEST done")) << bed.log();

  const std::string item = "/org/ayatana/NotificationItem/zephlin";
  auto gdbus = [&](const std::string& dest, const std::string& args) {
    return testsupport::Run("timeout 5 gdbus call --session --dest " + dest + " " + args + " 2>&1");
  };
  // The app's connection that serves the item.
  std::string owner;
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto names = gdbus("org.freedesktop.DBus", "--object-path / --method org.freedesktop.DBus.ListNames").output;
    for (size_t at = names.find("':"); at != std::string::npos; at = names.find("':", at + 1)) {
      std::string name = names.substr(at + 1, names.find('\'', at + 1) - at - 1);
      auto pid = gdbus("org.freedesktop.DBus",
                       "--object-path / --method org.freedesktop.DBus.GetConnectionUnixProcessID " + name).output;
      if (pid.find(std::to_string(bed.app().pid()) + ",") == std::string::npos) continue;
      if (gdbus(name, "--object-path " + item + " --method org.freedesktop.DBus.Properties.Get "
                      "org.kde.StatusNotifierItem Menu").ok()) {
        owner = name;
        return true;
      }
    }
    return false;
  })) << "no StatusNotifierItem of the app on the bus\n" << bed.log();
  auto property = [&](const std::string& name) {
    return gdbus(owner, "--object-path " + item + " --method org.freedesktop.DBus.Properties.Get "
                        "org.kde.StatusNotifierItem " + name).output;
  };
  EXPECT_EQ(property("IconName"), "(<'StatusBarOff'>,)\n");
  EXPECT_NE(property("IconThemePath").find(bed.dir().File("resources")), std::string::npos) << property("IconThemePath");
  EXPECT_EQ(property("Title"), "(<'Zephlin'>,)\n");
  auto layout = [&] {
    return gdbus(owner, "--object-path " + item + "/Menu --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []'").output;
  };
  std::string menu = layout();
  const auto open = menu.find("'label': <'Open Zephlin'>"), login = menu.find("'label': <'Launch at Login'>"),
             quit = menu.find("'label': <'Quit Zephlin'>");
  ASSERT_NE(open, std::string::npos) << menu;
  ASSERT_NE(login, std::string::npos) << menu;
  ASSERT_NE(quit, std::string::npos) << menu;
  EXPECT_LT(open, login);
  EXPECT_LT(login, quit);
  // Its entry: "<(ID, {'toggle-state': <0>, 'toggle-type': <'checkmark'>, 'label': <'Launch at Login'>}".
  const auto entry = menu.rfind("<(", login);
  ASSERT_NE(entry, std::string::npos);
  const std::string id = menu.substr(entry + 2, menu.find(',', entry) - entry - 2);
  EXPECT_NE(menu.substr(entry, login - entry).find("'toggle-state': <0>"), std::string::npos) << menu;
  const std::string autostart = bed.dir().File("config/autostart/zephlin.desktop");
  EXPECT_NE(::access(autostart.c_str(), F_OK), 0);
  auto clicked = gdbus(owner, "--object-path " + item + "/Menu --method com.canonical.dbusmenu.Event " + id +
                                  " clicked '<0>' 0");
  EXPECT_TRUE(clicked.ok()) << clicked.output;
  EXPECT_TRUE(testsupport::Eventually([&] { return ::access(autostart.c_str(), F_OK) == 0; })) << bed.log();
  // The menu is shown anew with its check mark.
  EXPECT_TRUE(testsupport::Eventually([&] {
    std::string m = layout();
    auto at = m.find("'label': <'Launch at Login'>");
    auto from = at == std::string::npos ? std::string::npos : m.rfind("<(", at);
    return from != std::string::npos && m.substr(from, at - from).find("'toggle-state': <1>") != std::string::npos;
  })) << layout();
}

// The page's alert, confirms and prompts are the app's own panels, in the
// page's language, answered from the keyboard; the menu's keys edit the
// page's text and close the window; a second launch shows it again.
TEST(ZephlinApp, DialogsAndMenuKeys) {
  if (testsupport::FindBinary("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed (scripts/install-deps.sh)";
  AppBed bed;
  if (!bed.skipReason().empty()) GTEST_SKIP() << bed.skipReason();
  bed.addToPage("dialogs.json", json{{"language", "de"}, {"cancel", "Abbrechen"}}.dump());
  bed.startApp(bed.dir().File("no-service.sock"));
  std::string main;
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto w = bed.windows(true);
    if (w.size() == 1) main = w[0];
    return !main.empty();
  }, std::chrono::seconds(30))) << bed.log();

  struct Step {
    std::string keys;    // pressed in the panel
    std::string answer;  // what the page's call returned
  } steps[] = {
      {"Return", "\"done\""},                       // alert
      {"Return", "true"},                            // confirm: OK
      {"Escape", "false"},                           // confirm: dismissed
      {"ctrl+a z e p h Return", "\"zeph\""},         // prompt: typed, OK
      {"Escape", "null"},                            // prompt: dismissed
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    ASSERT_TRUE(bed.waitLog("ZDIALOG open " + std::to_string(i))) << bed.log();
    std::string panel;
    ASSERT_TRUE(testsupport::Eventually([&] {
      for (auto& w : bed.windows(true)) {
        if (w != main) panel = w;
      }
      return !panel.empty();
    })) << "no panel " << i;
    bed.press(panel, steps[i].keys);
    EXPECT_TRUE(bed.waitLog("ZDIALOG answer " + std::to_string(i) + " " + steps[i].answer, 1, 10)) << bed.log();
  }
  ASSERT_TRUE(bed.waitLog("ZDIALOG finished")) << bed.log();

  // The Edit menu's keys edit the page's text field.
  ASSERT_TRUE(bed.waitLog("ZEDIT ready")) << bed.log();
  struct Edit {
    std::string keys, value;
    std::string then;  // pressed once the web process had time to take the copy
  } edits[] = {
      {"ctrl+a ctrl+c", "menu keysmenu keys", "End ctrl+v"},  // select all, copy, paste
      {"ctrl+z", "menu keys", ""},                             // undo
      {"ctrl+shift+z", "menu keysmenu keys", ""},              // redo
      {"ctrl+a ctrl+x", "", ""},                               // cut
  };
  for (const auto& e : edits) {
    bed.press(main, e.keys);
    // The copy is made in the web process, without a sign the page sees: a
    // paste pressed at once may come first on a loaded machine.
    if (!e.then.empty()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      bed.press(main, e.then);
    }
    EXPECT_TRUE(bed.waitLog("ZEDIT " + json(e.value).dump(), 1, 10)) << e.keys << "\n" << bed.log();
  }

  // Ctrl+W closes the window: hidden, the app lives on.
  bed.press(main, "ctrl+w");
  EXPECT_TRUE(testsupport::Eventually([&] { return bed.windows(true).empty(); })) << bed.log();
  EXPECT_TRUE(bed.app().Running());
  // Launching the app again shows the running one; the second launch ends.
  auto again = testsupport::Run("timeout 20 " + std::string(ZEPHLIN_BINARY) + " --resources " + bed.dir().File("resources") +
                                " --defaults " + bed.dir().File("defaults.json"));
  EXPECT_TRUE(again.ok()) << again.output;
  EXPECT_NE(again.output.find("Zephlin is running already"), std::string::npos) << again.output;
  EXPECT_TRUE(testsupport::Eventually([&] { return bed.windows(true) == std::vector<std::string>{main}; }))
      << bed.log();
  ::kill(bed.app().pid(), SIGTERM);
}

// The window's height follows the screen: shrunk on a small screen, back
// to its design height when there is room again.
TEST(ZephlinApp, WindowRefitsWhenTheScreenChanges) {
  AppBed bed(/*nested=*/true);
  if (!bed.skipReason().empty()) GTEST_SKIP() << bed.skipReason();
  bed.startApp(bed.dir().File("no-service.sock"));
  std::string window;
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto w = bed.windows(true);
    if (!w.empty()) window = w[0];
    return !window.empty() && bed.height(window) > 0;
  }, std::chrono::seconds(30))) << bed.log();
  ASSERT_TRUE(bed.waitLog("ZTEST done")) << bed.log();
  const int design = bed.height(window);
  EXPECT_GE(design, 760);

  bed.x("xrandr -s 800x600");
  EXPECT_TRUE(testsupport::Eventually([&] { return bed.height(window) == 592; })) << bed.height(window);
  bed.x("xrandr -s 1280x1024");
  EXPECT_TRUE(testsupport::Eventually([&] { return bed.height(window) == design; })) << bed.height(window);
  bed.x("xrandr -s 640x480");
  EXPECT_TRUE(testsupport::Eventually([&] { return bed.height(window) == 472; })) << bed.height(window);
  ::kill(bed.app().pid(), SIGTERM);
}

// In a network of its own, the app learns its gateway's hardware address:
// the page starts with the value of the last run, or already with the
// fresh one when it came first, and gets the fresh one; it is stored and
// given to the next page load at its start.  Ctrl+Q quits.
//
//   app namespace: 10.95.N.2, default via 10.95.N.1 (02:5a:00:00:00:N)
TEST(ZephlinApp, NetworkEnvironmentReachesThePage) {
  if (std::string why = testsupport::NamespaceSupportMissing(); !why.empty()) GTEST_SKIP() << why;
  if (testsupport::FindBinary("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed (scripts/install-deps.sh)";
  AppBed bed;
  if (!bed.skipReason().empty()) GTEST_SKIP() << bed.skipReason();
  testsupport::NetLease lease("zapenv");
  ASSERT_NE(lease.index(), 0) << "no free test network index";
  const std::string n = std::to_string(lease.index());
  testsupport::Netns appNs("zapenv"), gwNs("zapgw");
  ASSERT_TRUE(appNs.ok() && gwNs.ok());
  ASSERT_TRUE(testsupport::LinkNamespaces(appNs.name(), "zena" + n, "10.95." + n + ".2/24", gwNs.name(), "zeng" + n,
                                          "10.95." + n + ".1/24"));
  char mac[32];
  std::snprintf(mac, sizeof mac, "02:5a:00:00:00:%02x", lease.index());
  ASSERT_TRUE(appNs.Exec("ip route add default via 10.95." + n + ".1").ok());
  ASSERT_TRUE(appNs.Exec("ip neigh replace 10.95." + n + ".1 lladdr " + mac + " dev zena" + n + " nud permanent").ok());
  std::string fresh = testsupport::Run("printf %s " + std::string(mac) + " | sha256sum").output.substr(0, 12);
  const std::string stored = "0123456789ab";

  bed.dir().Write("defaults.json", json{{"roskaNativeMetricsEnv", stored}}.dump());
  bed.addToPage("envcheck.json", "{}");
  bed.startApp(bed.dir().File("no-service.sock"), appNs.name());
  // Two loads (the page reloads itself once): the second starts with the
  // fresh value; the first with the stored or the fresh one, and ends with
  // the fresh one.
  ASSERT_TRUE(bed.waitLog("ZENV start=", 2)) << bed.log();
  std::vector<std::string> seen;
  std::istringstream in(bed.log());
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("ZENV ");
    if (at != std::string::npos) seen.push_back(line.substr(at + 5));
  }
  ASSERT_GE(seen.size(), 2u);
  EXPECT_TRUE(seen[0] == "start=" + stored || seen[0] == "start=" + fresh) << seen[0];
  if (seen[0] == "start=" + stored) {
    EXPECT_EQ(seen[1], "now=" + fresh);
  }
  EXPECT_EQ(seen.back(), "start=" + fresh) << bed.log();
  EXPECT_EQ(json::parse(readAll(bed.dir().File("defaults.json")))["roskaNativeMetricsEnv"], fresh);

  std::string window;
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto w = bed.windows(true);
    if (!w.empty()) window = w[0];
    return !window.empty();
  }));
  bed.press(window, "ctrl+q");
  int status = -1;
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return ::waitpid(bed.app().pid(), &status, WNOHANG) == bed.app().pid(); }, std::chrono::seconds(5)))
      << bed.log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
