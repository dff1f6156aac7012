/*
 * Drives the extension manager through a fake activation service and checks the state, the
 * completion messages and the log lines that follow. A test calls activate on the bed, which files
 * a request with the fake, then answers by calling the stored delegate itself. No main-loop
 * function is given, so an answer runs at once on the test's thread and its effects can be checked
 * on the next line. Requests are addressed by index: the first is delegate 0, and a second one
 * exists only after the first has been answered.
 */
#include "app/lifecycle/system_extension_manager.h"

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace applifecycle {
namespace {

using State = SystemExtensionManager::State;

// The system-extension service as a double: it keeps each request's
// delegate for the test to answer.
class DoubleActivation : public sysext::Activation {
 public:
  // Returns without answering, so the request stays in flight until the test calls the delegate;
  // this is what lets several callers join it.
  void submitActivation(const std::string& id, std::shared_ptr<sysext::RequestDelegate> d) override {
    ids.push_back(id);
    delegates.push_back(std::move(d));
  }
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<sysext::RequestDelegate>> delegates;
};

// The manager is declared last and therefore destroyed first, while the log and answer lists its
// callbacks write to still exist.
struct SemBed {
  std::shared_ptr<DoubleActivation> activation = std::make_shared<DoubleActivation>();
  std::vector<std::string> log;
  std::vector<std::string> answers;
  testsupport::TempDir folder;
  std::unique_ptr<SystemExtensionManager> sem;

  explicit SemBed(std::string bundleId = "com.zephlin.macos.native.client") {
    SystemExtensionManager::Options o;
    o.activation = activation;
    o.bundleId = std::move(bundleId);
    // Levels become a one-letter prefix, so one string comparison checks level and text together;
    // a level other than Error or Debug shows as "I ".
    o.log = [this](slog::Level l, const std::string& line) {
      log.push_back(std::string(l == slog::Level::Error ? "E " : l == slog::Level::Debug ? "D " : "I ") + line);
    };
    // extensionsFolder is left empty and falls back to this one, so the diagnostics list the
    // temporary folder and not the test program's.
    o.programFolder = folder.path();
    sem = std::make_unique<SystemExtensionManager>(o);
  }
  void activate(const std::string& tag) {
    sem->activateExtension([this, tag](bool ok, const std::string& m) {
      answers.push_back(tag + (ok ? " yes " : " no ") + m);
    });
  }
  bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
};

TEST(SystemExtensionManager, WaitersJoinOneRequestAndHearItsAnswerInOrder) {
  SemBed bed;
  int activations = 0;
  bed.sem->onActivated = [&] { ++activations; };
  bed.activate("a");
  bed.activate("b");
  bed.activate("c");
  ASSERT_EQ(bed.activation->delegates.size(), 1u);
  EXPECT_EQ(bed.activation->ids[0], "com.zephlin.macos.native.client.Wendrow");
  EXPECT_TRUE(bed.logged("I [sysext] activation requested: com.zephlin.macos.native.client.Wendrow"));
  // The first caller submits and writes no joining line, so the counts start at 2.
  EXPECT_TRUE(bed.logged("I [sysext] activation already in flight — joined as waiter (2 total)"));
  EXPECT_TRUE(bed.logged("I [sysext] activation already in flight — joined as waiter (3 total)"));
  bed.activation->delegates[0]->didFinish(sysext::kCompleted);
  const std::string ok = SystemExtensionManager::kActivatedMessage;
  EXPECT_EQ(bed.answers, (std::vector<std::string>{"a yes " + ok, "b yes " + ok, "c yes " + ok}));
  EXPECT_EQ(bed.sem->state, State::activated);
  EXPECT_EQ(activations, 1);
  EXPECT_TRUE(bed.logged("I [sysext] finished result=0"));
}

TEST(SystemExtensionManager, ApprovalThenALaterFinish) {
  SemBed bed;
  int activations = 0;
  bed.sem->onActivated = [&] { ++activations; };
  bed.activate("a");
  bed.activation->delegates[0]->needsUserApproval();
  EXPECT_EQ(bed.sem->state, State::needsApproval);
  // The waiter hears "no" at approval time and is then forgotten: the later finish does not call
  // it a second time.
  EXPECT_EQ(bed.answers, (std::vector<std::string>{std::string("a no ") + SystemExtensionManager::kNeedsApprovalMessage}));
  EXPECT_EQ(activations, 0);
  // After an approval answer a new call submits a new request.
  bed.activate("b");
  ASSERT_EQ(bed.activation->delegates.size(), 2u);
  // The user allows it: the first request finishes after all.
  bed.activation->delegates[0]->didFinish(sysext::kCompleted);
  EXPECT_EQ(bed.sem->state, State::activated);
  EXPECT_EQ(activations, 1);
  // Delegate 1 was never answered. Caller "b" gets its yes from delegate 0, because waiters belong
  // to the manager and not to a particular request.
  EXPECT_EQ(bed.answers.back(), std::string("b yes ") + SystemExtensionManager::kActivatedMessage);
}

TEST(SystemExtensionManager, RebootAndFailureAnswers) {
  SemBed bed;
  int activations = 0;
  bed.sem->onActivated = [&] { ++activations; };
  bed.activate("a");
  bed.activation->delegates[0]->didFinish(sysext::kWillCompleteAfterReboot);
  EXPECT_EQ(bed.sem->state, State::pendingReboot);
  EXPECT_EQ(activations, 0);
  EXPECT_EQ(bed.answers.back(), std::string("a no ") + SystemExtensionManager::kPendingRebootMessage);
  bed.activate("b");
  // Index 1 exists because the reboot answer closed the first request, so "b" submitted its own
  // instead of joining.
  bed.activation->delegates[1]->didFail("the unit zephlin-vpnd.service is not installed (not-found)");
  EXPECT_EQ(bed.sem->state, State::failed);
  EXPECT_EQ(bed.answers.back(), "b no ❌ Activation FAILED: the unit zephlin-vpnd.service is not installed (not-found)");
  EXPECT_TRUE(bed.logged("E [sysext] FAILED: the unit zephlin-vpnd.service is not installed (not-found)"));
}

TEST(SystemExtensionManager, NamesWithoutABundleIdAndTheDiagnostics) {
  SemBed bed("");
  // The file is empty, so the diagnostics are expected to recognise it without any content.
  bed.folder.Write("Wendrow", "");
  bed.folder.Write("zephlin-vpn", "");
  EXPECT_EQ(bed.sem->extensionId(), "app.Wendrow");
  EXPECT_EQ(bed.sem->logSubsystem(), "app");
  bed.activate("a");
  EXPECT_EQ(bed.activation->ids[0], "app.Wendrow");
  // The whole log is compared, which also fixes the order: diagnostics come before the request
  // line. "Wendrow" precedes "zephlin-vpn" because capitals sort before small letters in a byte
  // comparison.
  std::vector<std::string> want = {
      "D [sysext-diag] program folder = " + bed.folder.path(),
      "D [sysext-diag] app id = <nil>",
      "D [sysext-diag] requesting extension id = app.Wendrow",
      "D [sysext-diag] folder of the Wendrow program " + bed.folder.path() + " exists = YES",
      "D [sysext-diag] the folder holds 2 item(s):",
      "D [sysext-diag]   - Wendrow  ->  the Wendrow program, id=app.Wendrow",
      "D [sysext-diag]   - zephlin-vpn  ->  not Wendrow",
      "I [sysext] activation requested: app.Wendrow"};
  EXPECT_EQ(bed.log, want);
}

TEST(SystemExtensionManager, AnAnswerAfterTheManagerWentIsDropped) {
  auto bed = std::make_unique<SemBed>();
  bed->activate("a");
  // This copy of the pointer stands for a platform that still holds its delegate after the manager
  // is gone.
  auto delegate = bed->activation->delegates[0];
  // Only the manager is destroyed; the bed lives on so that its answer list can be inspected
  // afterwards.
  bed->sem.reset();
  delegate->didFinish(sysext::kCompleted);  // nothing to answer, nothing touched
  EXPECT_TRUE(bed->answers.empty());
}

}  // namespace
}  // namespace applifecycle
