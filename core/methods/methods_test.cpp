/*
 * Exercises the method channel through InvokeMethod, then the path identity of a client through
 * the connectivity check's hooks. The MethodsTest fixture points process-wide state at temporary
 * folders before each test and resets it afterwards, while the check helper compares one answer
 * with an expected value, code and message. Method handlers are process-wide too and the fixture
 * does not reset them, so each test that installs one puts the built-in handler back itself. The
 * last test replaces the route hooks and leaves an empty set behind.
 */
#include "core/methods/methods.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/config/routelog/routelog.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/reconnect_policy.h"
#include "core/connectivity/connectivity.h"
#include "core/connectivity/deferred_udp.h"
#include "core/methods/check.h"
#include "core/vestrel/client.h"
#include "platform/base/log.h"
#include "tests/support/support.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

// Points the state folder and the data directory at temporary folders.
class MethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::SetSingboxLogDir(state_.path());
    // The backend config is shared by the whole process, so the old directory is kept for TearDown
    // to put back.
    savedDataDir_ = GetBackendConfig()->DataDir;
    GetBackendConfig()->DataDir = data_.path();
    // Drops any verdict armed by an earlier test, so that "DeferredUDPVerdict" starts out with an
    // empty answer.
    connectivity::deferredUDPReset();
  }
  void TearDown() override {
    GetBackendConfig()->DataDir = savedDataDir_;
    config::SetSingboxLogDir("");
    // Two empty functions clear the registry, so the next test sees "-1" from the probe again.
    SetLiveTunnelProbe(nullptr, nullptr);
    connectivity::SetDevicePathDenied("");
  }

  // GoogleTest builds a new fixture object for each test, so both folders exist before SetUp and
  // last until after TearDown.
  testsupport::TempDir state_;
  testsupport::TempDir data_;
  std::string savedDataDir_;
};

// The code decides which kind of answer is expected. With an empty code the value is compared;
// with a code set, the value must be empty and the message is compared only if one is given here.
struct Expect {
  std::string value;
  std::string code;  // empty: no error
  std::string message;
};

void check(const std::string& method, const std::string& input, const Expect& want) {
  InvokeMethodResult r = InvokeMethod(method, input);
  if (want.code.empty()) {
    // The streamed text is evaluated only when the expectation fails, which is exactly when Error
    // is non-null and may be dereferenced.
    EXPECT_FALSE(r.Error) << method << ": " << r.Error->Error();
    EXPECT_EQ(r.Value, want.value) << method;
    return;
  }
  // A failed ASSERT returns from this helper only, which protects the dereferences below; the
  // calling test goes on with its next line.
  ASSERT_TRUE(r.Error) << method << " answered " << r.Value;
  EXPECT_EQ(r.Value, "") << method;
  EXPECT_EQ(r.Error->Code, want.code) << method;
  if (!want.message.empty()) {
    EXPECT_EQ(r.Error->Message, want.message) << method;
  }
}

const Expect kUnsupported{"", "ERR_INTERNAL_ERROR", "unsupported operation"};
const Expect kEmpty{"", "", ""};

TEST_F(MethodsTest, EveryNameAnswers) {
  struct Case {
    std::string method;
    std::string input;
    Expect want;
  };
  // The rows run in order against shared state. The "SetSingboxLogDir" row therefore passes the
  // folder the fixture already set, so the rows after it keep using the temporary folder. Rows
  // with a code but no message check the code alone.
  const std::vector<Case> cases = {
      {"CloseVPN", "", kUnsupported},
      {"EstablishVPN", "anything", kUnsupported},
      {"SetVPNStateChangeListener", "", kUnsupported},
      {"FetchResource", "gopher://example.test/", {"", "ERR_FETCH_CONFIG_FAILURE", ""}},
      {"CancelFetchResource", "no-such-request", kEmpty},
      {"ParseTunnelConfig", "[1, 2]", {"", "ERR_INVALID_CONFIG", ""}},
      {"GetSingboxLogs", "", kUnsupported},
      {"SetSingboxLogDir", state_.path(), kEmpty},
      {"ClearSingboxReuse", "", kUnsupported},
      {"NoteTunnelStop", "ne:7", kEmpty},
      {"UplinkEndpoints", "", kUnsupported},
      {"ResolveMirrorTXT", "{}", kUnsupported},
      {"OnClientAbandoned", "", kEmpty},
      {"GetReconnectState", "", kEmpty},
      {"DeferredUDPVerdict", "", kEmpty},
      {"SetReconnectPolicy", "{}", kEmpty},
      {"SetReconnectPolicy", "[not a policy", {"", "ERR_INTERNAL_ERROR", ""}},
      {"SetReconnectPolicyPath", "", kEmpty},
      {"SetDevicePathDenied", "0", kEmpty},
      {"TunnelLivenessProbe", "", {"-1", "", ""}},
      {"EraseServiceStorage", "nobody", kEmpty},
      {"GetLastRouteDecision", "", kEmpty},
      {"SetSplitTunnelBypass", "10.0.0.0/8", kUnsupported},
      {"GetLastSessionTraffic", "", kEmpty},
  };
  // "GetTunnelExitInfo" answers JSON text (what it holds depends on the
  // machine's boot time and the state folder).
  InvokeMethodResult exit = InvokeMethod("GetTunnelExitInfo", "");
  EXPECT_FALSE(exit.Error);
  std::set<std::string> covered = {"GetTunnelExitInfo"};
  for (const auto& c : cases) {
    check(c.method, c.input, c.want);
    covered.insert(c.method);
  }
  // The table names every method of the channel, and nothing else.
  EXPECT_EQ(MethodNames().size(), 24u);
  for (auto name : MethodNames()) EXPECT_TRUE(covered.count(std::string(name))) << name;
  // The 24 rows hold 23 different names, since "SetReconnectPolicy" appears twice, and
  // "GetTunnelExitInfo" makes 24. Together with the loop above, equal sizes mean that the two sets
  // of names are the same.
  EXPECT_EQ(covered.size(), 24u);
}

TEST_F(MethodsTest, OtherNamesAreNotSupported) {
  // Near misses of real names: wrong case, and a space or newline before or after. They show that
  // lookup neither folds case nor trims.
  for (std::string name : {"closeVPN", "CLOSEVPN", "GetReconnectState ", " CloseVPN", "", "Nope", "CloseVPN\n"}) {
    InvokeMethodResult r = InvokeMethod(name, "");
    ASSERT_TRUE(r.Error) << "\"" << name << "\"";
    EXPECT_EQ(r.Error->Code, "ERR_INTERNAL_ERROR");
    const std::string& m = r.Error->Message;
    // A suffix test. The size comparison comes first because the subtraction would wrap around for
    // a message shorter than the name. For the empty name it holds for any message, so the "not
    // supported" search below is the real check there.
    EXPECT_TRUE(m.size() >= name.size() && m.compare(m.size() - name.size(), name.size(), name) == 0)
        << "the message must end with the name as given: " << m;
    EXPECT_NE(m.find("not supported"), std::string::npos) << m;
  }
}

TEST_F(MethodsTest, SessionEndsAdvanceTheEpoch) {
  // The epoch is process-wide and other tests end sessions as well, so the expectations are
  // relative to this starting value: one step for "CloseVPN", a second for "OnClientAbandoned".
  int64_t before = config::currentConnEpoch();
  InvokeMethodResult r = InvokeMethod(MethodCloseVPN, "");
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Message, "unsupported operation") << "the session end still answers unsupported";
  EXPECT_EQ(config::currentConnEpoch(), before + 1);
  InvokeMethod("OnClientAbandoned", "");
  EXPECT_EQ(config::currentConnEpoch(), before + 2);
}

TEST_F(MethodsTest, StateHandlersReachTheirComponents) {
  testsupport::TempDir other;
  check("SetSingboxLogDir", "  " + other.path() + "\n", kEmpty);
  EXPECT_EQ(config::singboxLogDirGet(), other.path()) << "the folder is trimmed";

  check("SetReconnectPolicyPath", " /policy/file.json ", kEmpty);
  EXPECT_EQ(ReconnectPolicyPath(), " /policy/file.json ") << "stored unchanged";
  EXPECT_EQ(config::reconnectPolicyPath(), " /policy/file.json ") << "and seen by the policy reload";
  // TearDown does not reset the policy path, so the test clears it here.
  check("SetReconnectPolicyPath", "", kEmpty);
  EXPECT_EQ(ReconnectPolicyPath(), "");

  check("SetDevicePathDenied", " 1 ", kEmpty);
  // Asking about a moment five seconds ahead gives a fresh mark an age clearly above zero, without
  // sleeping or depending on clock resolution. After "0" the mark is gone, and the same question
  // gives zero.
  EXPECT_GT(connectivity::devicePathDeniedAge(base::Now() + std::chrono::seconds(5)), base::Duration::zero());
  check("SetDevicePathDenied", "0", kEmpty);
  EXPECT_EQ(connectivity::devicePathDeniedAge(base::Now() + std::chrono::seconds(5)), base::Duration::zero());

  // The reset returns the generation that arming needs, and the answer starts with it: generation
  // 3 would read "3:pending". The listener fails if it is ever asked for a socket, as this test
  // only looks at the pending state.
  uint64_t gen = connectivity::deferredUDPReset();
  connectivity::deferredUDPArm(gen, std::make_shared<config::FuncPacketSocketListener>(
                                        [](const base::Context&) -> base::Result<base::PacketSocketPtr> {
                                          return base::NewError("unused");
                                        }));
  check("DeferredUDPVerdict", "", {std::to_string(gen) + ":pending", "", ""});
}

TEST_F(MethodsTest, TunnelLivenessProbe) {
  // Counts the calls of all three probe functions below. The first must not run and the other two
  // run once each, which gives the final 2.
  std::atomic<int> probes{0};
  SetLiveTunnelProbe([] { return false; }, [&] {
    ++probes;
    return true;
  });
  check("TunnelLivenessProbe", "", {"-1", "", ""});
  EXPECT_EQ(probes.load(), 0) << "no live tunnel: no probe";
  SetLiveTunnelProbe([] { return true; }, [&] {
    ++probes;
    return true;
  });
  check("TunnelLivenessProbe", "", {"1", "", ""});
  SetLiveTunnelProbe([] { return true; }, [&] {
    ++probes;
    return false;
  });
  check("TunnelLivenessProbe", "", {"0", "", ""});
  EXPECT_EQ(probes.load(), 2);
}

TEST_F(MethodsTest, HandlersCanBeInstalledAndRestored) {
  // An unknown name is refused; installing a handler cannot add a method to the channel.
  EXPECT_FALSE(SetMethodHandler("NoSuchMethod", [](std::string_view) { return unsupportedAnswer(); }));

  // This method has no built-in implementation, so an answer other than unsupported can only come
  // from the handler installed here.
  ASSERT_TRUE(SetMethodHandler("GetSingboxLogs", [](std::string_view in) -> base::Result<std::string> {
    return "logs for " + std::string(in);
  }));
  check("GetSingboxLogs", "x", {"logs for x", "", ""});

  // A plain error becomes ERR_INTERNAL_ERROR with its text; a platform
  // error keeps its code.
  SetMethodHandler("GetSingboxLogs", [](std::string_view) -> base::Result<std::string> {
    // Wrap puts its text and ": " before the inner error, giving "reading logs: disk gone".
    return base::Wrap("reading logs", base::NewError("disk gone"));
  });
  check("GetSingboxLogs", "", {"", "ERR_INTERNAL_ERROR", "reading logs: disk gone"});
  SetMethodHandler("GetSingboxLogs", [](std::string_view) -> base::Result<std::string> {
    return platerrors::AsError(platerrors::NewPlatformError(platerrors::FetchConfigFailed, "mirror down"));
  });
  check("GetSingboxLogs", "", {"", "ERR_FETCH_CONFIG_FAILURE", "mirror down"});

  // The null handler becomes an empty function, which SetMethodHandler replaces with the built-in
  // one.
  SetMethodHandler("GetSingboxLogs", nullptr);
  check("GetSingboxLogs", "", kUnsupported);
}

TEST_F(MethodsTest, CallsRunConcurrentlyWithHandlerInstallation) {
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      while (!stop) {
        InvokeMethodResult r = InvokeMethod("UplinkEndpoints", "");
        // Each call must see one whole handler, either the installed one or the built-in one.
        // Anything else, such as a mix of the two, is counted as wrong.
        bool installed = !r.Error && r.Value == "{}";
        bool builtIn = r.Error && r.Error->Message == "unsupported operation";
        if (!installed && !builtIn) ++wrong;
        ++answered;
      }
    });
  }
  // Swap handlers until the callers have made a good number of calls.
  const auto deadline = base::Now() + std::chrono::seconds(20);
  // Even passes install a handler and odd passes restore the built-in one. The loop ends at 2000
  // answers or after 20 seconds; if time runs out first, the count check at the end fails instead
  // of the test hanging.
  for (int i = 0; answered.load() < 2000 && base::Now() < deadline; ++i) {
    if (i % 2 == 0) {
      SetMethodHandler("UplinkEndpoints", [](std::string_view) -> base::Result<std::string> { return "{}"; });
    } else {
      SetMethodHandler("UplinkEndpoints", nullptr);
    }
  }
  // The callers loop until they see this flag, so it must be set before the joins. The joins must
  // happen before the test returns, because the threads use its local variables by reference.
  stop = true;
  for (auto& t : callers) t.join();
  // The loop may have stopped right after an even pass, which would leave the test handler
  // installed.
  SetMethodHandler("UplinkEndpoints", nullptr);
  EXPECT_GE(answered.load(), 2000);
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(MethodsTest, APanickingHandlerIsContained) {
  SetMethodHandler("ResolveMirrorTXT", [](std::string_view) -> base::Result<std::string> {
    throw std::runtime_error("lookup exploded");
  });
  std::vector<std::string> lines;
  // The sink writes into a local vector. It is removed straight after the call, before any ASSERT
  // can leave the test early, and the handler is restored at the same point for the same reason.
  slog::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  InvokeMethodResult r = InvokeMethod("ResolveMirrorTXT", "{}");
  slog::SetSink(nullptr);
  SetMethodHandler("ResolveMirrorTXT", nullptr);
  // Exactly one line is expected, so the contained exception is logged once and nothing else is
  // logged during the call.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("msg=\"recovered panic in InvokeMethod\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("method=ResolveMirrorTXT"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("panic=\"lookup exploded\""), std::string::npos) << lines[0];
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Value, "");
  EXPECT_EQ(r.Error->Code, "ERR_INTERNAL_ERROR");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // stack text after the newline varies and is not compared.
  EXPECT_EQ(r.Error->Message.rfind("panic in ResolveMirrorTXT: lookup exploded\n", 0), 0u) << r.Error->Message;
  // The core keeps answering.
  check("TunnelLivenessProbe", "", {"-1", "", ""});
}

// ---- EraseServiceStorage ----

void touch(const fs::path& p) {
  // An output stream does not create missing folders, so the parents have to exist first. The
  // temporary stream closes at the end of its statement, which leaves the file written.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST_F(MethodsTest, EraseServiceStorageRemovesOnlyTheServiceFolder) {
  const fs::path services = fs::path(data_.path()) / "services";
  touch(services / "svc-1" / "cookies.json");
  touch(services / "svc-1" / "nested" / "more.json");
  // This sibling service and the file above "services" are the witnesses: they have to survive
  // while svc-1 is erased and while the bad ids are refused.
  touch(services / "svc-2" / "cookies.json");
  touch(fs::path(data_.path()) / "keep.json");

  check(std::string(MethodEraseServiceStorage), "svc-1", kEmpty);
  EXPECT_FALSE(fs::exists(services / "svc-1"));
  EXPECT_TRUE(fs::exists(services / "svc-2" / "cookies.json"));

  // A folder that does not exist is no error.
  check(std::string(MethodEraseServiceStorage), "svc-1", kEmpty);

  // Ids that would leave "services" are refused and remove nothing.
  for (std::string bad : {"..", "../services", "svc-2/..", "/", "a\\b"}) {
    // "svc-2/.." would resolve to "services" itself; it is refused for its slash, without being
    // resolved.
    InvokeMethodResult r = InvokeMethod(MethodEraseServiceStorage, bad);
    ASSERT_TRUE(r.Error) << bad;
    EXPECT_EQ(r.Error->Code, "ERR_INTERNAL_ERROR") << bad;
    EXPECT_TRUE(fs::exists(services / "svc-2" / "cookies.json")) << bad;
    EXPECT_TRUE(fs::exists(fs::path(data_.path()) / "keep.json")) << bad;
  }

  // The empty id and "." name the whole "services" folder.
  check(std::string(MethodEraseServiceStorage), ".", kEmpty);
  EXPECT_FALSE(fs::exists(services));
  EXPECT_TRUE(fs::exists(fs::path(data_.path()) / "keep.json"));
  // The previous call removed the whole folder, so it is filled again to give the empty id
  // something to erase.
  touch(services / "svc-3" / "cookies.json");
  check(std::string(MethodEraseServiceStorage), "", kEmpty);
  EXPECT_FALSE(fs::exists(services));
}

TEST_F(MethodsTest, EraseServiceStorageDoesNotFollowALinkedServiceFolder) {
  testsupport::TempDir outside;
  touch(fs::path(outside.path()) / "precious.txt");
  const fs::path services = fs::path(data_.path()) / "services";
  fs::create_directories(services);
  fs::create_directory_symlink(outside.path(), services / "linked");
  check(std::string(MethodEraseServiceStorage), "linked", kEmpty);
  // symlink_status looks at the link and not at its target, so this would also notice a link left
  // dangling. The next line shows that the target's contents were not touched.
  EXPECT_FALSE(fs::exists(fs::symlink_status(services / "linked")));
  EXPECT_TRUE(fs::exists(fs::path(outside.path()) / "precious.txt"));
}

TEST_F(MethodsTest, EraseServiceStorageWithoutADataDirUsesTheUserConfigFolder) {
  // An empty data directory selects the fallback to the user config folder. TearDown puts the
  // saved value back.
  GetBackendConfig()->DataDir = "";
  testsupport::TempDir config;
  testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
  // The folder name is spelled out here, so the test fails if kAppConfigFolder changes and stored
  // data would be looked for elsewhere.
  const fs::path svc = fs::path(config.path()) / "org.brivane.client" / "services" / "svc";
  touch(svc / "cookies.json");
  check(std::string(MethodEraseServiceStorage), "svc", kEmpty);
  EXPECT_FALSE(fs::exists(svc));

  // A relative path makes the lookup of the user config folder fail, and the handler must report
  // that instead of removing something relative to the working directory.
  testsupport::ScopedEnv relative("XDG_CONFIG_HOME", "relative/dir");
  InvokeMethodResult r = InvokeMethod(MethodEraseServiceStorage, "svc");
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Message.rfind("failed to get user config dir: ", 0), 0u) << r.Error->Message;
}

}  // namespace
}  // namespace vestrel

namespace vestrel {
namespace {

TEST(ClientRouteHooks, PathIdentityLooksThroughTheClientToItsListener) {
  // Registers the path identity source that samePacketListener relies on below; without it the
  // hook set further down would not be asked.
  InstallCoreHooks();
  ClientConfig cfg;
  auto built = cfg.New("", "transport: ss://aes-128-gcm:pw@127.0.0.1:8388\n");
  ASSERT_FALSE(built.Error) << built.Error->Error();
  ClientPtr a = built.Client;
  // A rebuilt client over the same packet listener, and one over another.
  auto sameRecord = std::make_shared<Client>(a->StreamDialer(), a->PacketListener());
  auto other = cfg.New("", "transport: ss://aes-128-gcm:pw@127.0.0.1:8388\n").Client;
  ASSERT_TRUE(other);

  // The path is the listener inside the record (a core switch in a running
  // tunnel; the record's own listener here).
  ClientRouteHooks h;
  h.udpPath = [](const config::PacketListenerPtr& l) -> std::optional<connectivity::UDPPathIdentity> {
    // The address of the inner listener tells the paths apart, while the type is the same for all
    // of them.
    return connectivity::UDPPathIdentity{typeid(config::PacketSocketListener), l->Listener.get()};
  };
  SetClientRouteHooks(h);
  EXPECT_TRUE(connectivity::samePacketListener(a, sameRecord));
  // This goes through the second branch of recordOf, where the listener is the record itself and
  // not a client.
  EXPECT_TRUE(connectivity::samePacketListener(a, a->PacketListener())) << "a client and its own listener record";
  EXPECT_FALSE(connectivity::samePacketListener(a, other));

  // Nothing to say without the hook.
  SetClientRouteHooks({});
  EXPECT_FALSE(connectivity::samePacketListener(a, sameRecord));
  // One object still equals itself without any identity, so the check above fails to match only
  // because the two clients are separate objects.
  EXPECT_TRUE(connectivity::samePacketListener(a, a));
}

}  // namespace
}  // namespace vestrel
