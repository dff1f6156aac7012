/*
 * Checks the order, deduplication, nesting and room limit of deferred work by having callbacks
 * append to one shared string that the tests compare. The callbacks are plain function pointers
 * and cannot capture, so the log is a global, and each test clears it first to stay independent of
 * the others.
 */
#include "platform/base/deferred.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace base {
namespace {

std::string deferLog;
void logA(void*) { deferLog += "a"; }
void logB(void*) { deferLog += "b"; }
void logArg(void* arg) { deferLog += *static_cast<const char*>(arg); }
// Called while the section is draining, when Defer refuses before looking at keys, so it logs n; a
// ? would mean work had queued more work.
void deferFromWork(void*) {
  deferLog += Defer(&deferLog, logA, nullptr) == Deferred::No ? "n" : "?";
}

TEST(Deferred, OutsideASectionNothingIsPutOff) {
  deferLog.clear();
  EXPECT_EQ(Defer(&deferLog, logA, nullptr), Deferred::No);
  { DeferSection s; }
  EXPECT_EQ(deferLog, "");
}

TEST(Deferred, WorkRunsOnceAtTheSectionsEndInOrder) {
  deferLog.clear();
  int ka = 0, kb = 0;
  {
    DeferSection s;
    EXPECT_EQ(Defer(&ka, logA, nullptr), Deferred::Added);
    EXPECT_EQ(Defer(&kb, logB, nullptr), Deferred::Added);
    EXPECT_EQ(Defer(&ka, logA, nullptr), Deferred::Already);
    EXPECT_EQ(deferLog, "");
  }
  EXPECT_EQ(deferLog, "ab");
}

TEST(Deferred, RunBeforeTheEndAndDeferAgainAfterIt) {
  deferLog.clear();
  int k = 0;
  {
    DeferSection s;
    EXPECT_EQ(Defer(&k, logA, nullptr), Deferred::Added);
    s.Run();
    EXPECT_EQ(deferLog, "a");
    EXPECT_EQ(Defer(&k, logB, nullptr), Deferred::Added);  // the key is free again
  }
  EXPECT_EQ(deferLog, "ab");
}

TEST(Deferred, NestedSectionsAndWorkThatDefers) {
  deferLog.clear();
  int k1 = 0, k2 = 0;
  {
    DeferSection outer;
    EXPECT_EQ(Defer(&k1, deferFromWork, nullptr), Deferred::Added);
    {
      DeferSection inner;
      EXPECT_EQ(Defer(&k2, logB, nullptr), Deferred::Added);
    }
    EXPECT_EQ(deferLog, "nb");  // the inner end ran everything; the work's own Defer was refused
  }
  EXPECT_EQ(deferLog, "nb");
}

TEST(Deferred, BeyondItsRoomAThreadDoesTheWorkItself) {
  deferLog.clear();
  const char names[] = "0123456789";
  int added = 0;
  {
    DeferSection s;
    for (int i = 0; i < 10; ++i) {
      // Each character has its own address, so no key repeats. With room for four pieces, 0 to 3
      // are added and 4 to 9 refused, leaving 0123 in the log.
      const Deferred d = Defer(&names[i], logArg, const_cast<char*>(&names[i]));
      if (d == Deferred::Added) {
        ++added;
      } else {
        EXPECT_EQ(d, Deferred::No);
        EXPECT_GT(added, 0);
      }
    }
  }
  ASSERT_GT(added, 0);
  ASSERT_LT(added, 10);
  EXPECT_EQ(deferLog, std::string(names, static_cast<size_t>(added)));
}

TEST(Deferred, ASectionIsItsThreadsAlone) {
  deferLog.clear();
  int k = 0;
  DeferSection s;
  // Starts as Added so the check below passes only if the other thread stored No.
  Deferred other = Deferred::Added;
  std::thread([&] { other = Defer(&k, logA, nullptr); }).join();
  EXPECT_EQ(other, Deferred::No);
  EXPECT_EQ(deferLog, "");
}

}  // namespace
}  // namespace base
