/*
 * Exercises the web store reader from the origin file parser up to whole table reads, on files
 * each test builds in its own temporary folder. The fixtures write origin records, SQLite stores
 * and raw bytes, and the tests compare the located path, the status or the exact failure reason.
 * Several tests build up state step by step, so the order of writes and calls inside them matters.
 * The copy test uses the afterCopy callback to alter files at a known moment, and the work area
 * test forks a child to obtain the id of an ended process.
 */
#include "app/webstore/reader.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/webstore/webstore_fixtures.h"
#include "tests/support/support.h"
#include "tests/support/text.h"

namespace legacywebstore {
namespace {

namespace fs = std::filesystem;
using namespace legacywebstore::testing;

TEST(WebStoreReader, OriginFileParsing) {
  auto narrow = parseOriginFile(originRecord("app", "localhost", false));
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->first, (Origin{"app", "localhost", std::nullopt}));
  // Wide and narrow records differ in bytes but must parse to equal origins, because both are
  // turned into UTF-8.
  EXPECT_EQ(parseOriginFile(originRecord("app", "localhost", true)), narrow);
  auto withPort = parseOriginFile(originRecord("app", "localhost", false, 8080));
  ASSERT_TRUE(withPort);
  EXPECT_EQ(withPort->second.port, 8080);
  // Every cut of a good file, a bad width flag, a bad port marker, an
  // oversized length: no parse, and no read past the end.
  std::string good = originRecord("https", "example.org", true, 443);
  // The record is 90 bytes, 45 for each origin, so the cuts run from 0 to 89 and end inside every
  // field of both origins.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(parseOriginFile(good.substr(0, n))) << n;
  std::string badFlag = good;
  // Offset 4 is the width flag of the first string, right after its 4-byte length.
  badFlag[4] = 2;
  EXPECT_FALSE(parseOriginFile(badFlag));
  std::string badMarker = originRecord("app", "localhost", false);
  // The marker follows the scheme record (5 + 3 bytes) and the host record (5 + 9 bytes), at
  // offset 22.
  badMarker[5 + 3 + 5 + 9] = 7;
  EXPECT_FALSE(parseOriginFile(badMarker));
  // The length bytes 01 10 00 00 read as 0x1001, or 4097, one above the cap of 4096. All 4097
  // characters are present, so only the cap can reject it.
  std::string huge = std::string("\x01\x10\x00\x00\x01", 5) + std::string(4097, 'a');
  EXPECT_FALSE(parseOriginFile(huge));
}

// Each stage adds a layout that ranks above the previous one and leaves the older files in place,
// so a changed label proves the precedence: origin file, then salted name, then older file.
TEST(WebStoreReader, LocatingTheStoreOfAnOrigin) {
  testsupport::TempDir d;
  const std::string data = d.File("data");
  const std::string storage = data + "/storage";
  EXPECT_EQ(locateStoreFile(data, "app", "localhost"), std::nullopt);

  // The older file.
  writeBytes(data + "/localstorage/app_localhost_0.localstorage", "x");
  auto older = locateStoreFile(data, "app", "localhost");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->label, "pre-macOS 14 file");

  // The salted name.
  writeBytes(storage + "/salt", "0123456789abcdef");
  std::string h = saltedOriginName("app", "localhost", "0123456789abcdef");
  EXPECT_EQ(h.find_first_of("+/="), std::string::npos);
  // This folder gets no origin file, so the search by origin passes over it and only the salted
  // name can find it.
  writeBytes(storage + "/" + h + "/" + h + "/LocalStorage/localstorage.sqlite3", "x");
  auto salted = locateStoreFile(data, "app", "localhost");
  ASSERT_TRUE(salted);
  EXPECT_EQ(salted->label, "salt hash");
  EXPECT_EQ(salted->path, storage + "/" + h + "/" + h + "/LocalStorage/localstorage.sqlite3");

  // Origin files: a port does not match, 8-bit and 16-bit strings both do,
  // and the path that sorts first wins.
  writeBytes(storage + "/a/1/origin", originRecord("app", "localhost", false, 80));
  writeBytes(storage + "/a/1/LocalStorage/localstorage.sqlite3", "x");
  writeBytes(storage + "/b/2/origin", originRecord("app", "localhost", true));
  writeBytes(storage + "/b/2/LocalStorage/localstorage.sqlite3", "x");
  writeBytes(storage + "/c/3/origin", originRecord("app", "localhost", false));
  writeBytes(storage + "/c/3/LocalStorage/localstorage.sqlite3", "x");
  // b/0 sorts before b/2 but does not parse, so the search has to move on rather than stop. a/1
  // drops out through its port, which leaves b/2 ahead of c/3.
  writeBytes(storage + "/b/0/origin", "garbage");
  writeBytes(storage + "/b/0/LocalStorage/localstorage.sqlite3", "x");
  auto byOrigin = locateStoreFile(data, "app", "localhost");
  ASSERT_TRUE(byOrigin);
  EXPECT_EQ(byOrigin->label, "origin file");
  EXPECT_EQ(byOrigin->path, storage + "/b/2/LocalStorage/localstorage.sqlite3");
}

TEST(WebStoreReader, BoundedReads) {
  testsupport::TempDir d;
  d.Write("small", "12345");
  fs::create_symlink(d.File("small"), d.File("link"));
  fs::create_directories(d.File("dir"));
  struct Case {
    std::string path;
    uint64_t limit;
    BoundedRead::Status status;
  };
  // "small" holds 5 bytes, so limits 5 and 4 test both sides of the boundary. "small/x" goes
  // through a plain file, which gives ENOTDIR and counts as missing just like an absent name.
  for (const auto& c : std::vector<Case>{{d.File("small"), 5, BoundedRead::ok},
                                         {d.File("small"), 4, BoundedRead::refused},
                                         {d.File("link"), 100, BoundedRead::refused},
                                         {d.File("dir"), 100, BoundedRead::refused},
                                         {d.File("none"), 100, BoundedRead::missing},
                                         {d.File("small/x"), 100, BoundedRead::missing}}) {
    EXPECT_EQ(readBoundedFile(c.path, c.limit).status, c.status) << c.path;
  }
  EXPECT_EQ(readBoundedFile(d.File("small"), 5).bytes, "12345");
}

TEST(WebStoreReader, ItemTableThroughAStableCopy) {
  testsupport::TempDir d;
  const std::string store = d.File("s/localstorage.sqlite3");
  // The untyped schema stores each value as given. The fixture's default one would turn the
  // integer key 7 into text and reject the null value, so those rows could not be tested.
  makeStore(store, {{std::string("token"), std::u16string(u"tok\u00e9n")},
                    {std::string("settings"), std::string("{\"a\":1}")},
                    {std::string("empty"), std::u16string()},
                    {std::string("odd"), Blob{"abc"}},
                    {int64_t{7}, std::u16string(u"x")},
                    {std::string("null"), Null{}}},
            "CREATE TABLE ItemTable (key, value)");
  TableRead t = readItemTable(store, d.path(), 3);
  ASSERT_TRUE(t.ok) << t.reason;
  // Six rows go in: three come back as items and three are counted as unreadable. The empty value
  // is a zero-length blob, not a null, so it stays an item. The text value of "settings" is
  // accepted as well as the blobs.
  ASSERT_EQ(t.items.size(), 3u);
  EXPECT_EQ(t.items[0].key, u"token");
  EXPECT_EQ(t.items[0].value, u"tok\u00e9n");
  EXPECT_EQ(t.items[1].value, u"{\"a\":1}");
  EXPECT_EQ(t.items[2].value, u"");
  EXPECT_EQ(t.unreadable, 3);  // the odd blob, the integer key, the null value
  // No trace is left in the work area, and the store was not touched.
  EXPECT_TRUE(fs::is_empty(d.File("qx-legacy-store")));
  EXPECT_FALSE(fs::exists(store + "-journal"));
}

TEST(WebStoreReader, FailureReasons) {
  testsupport::TempDir d;
  const std::string good = d.File("good/localstorage.sqlite3");
  makeStore(good, {{std::string("k"), std::u16string(u"v")}});
  fs::create_directories(d.File("link"));
  // The target is a good store, so the refusal can only come from the link itself.
  fs::create_symlink(good, d.File("link/localstorage.sqlite3"));
  // ItemTable exists here, but as a view, and must be reported like a missing table.
  makeStore(d.File("view/localstorage.sqlite3"), {}, "CREATE TABLE t(key, value); CREATE VIEW ItemTable AS SELECT * FROM t");
  makeStore(d.File("other/localstorage.sqlite3"), {}, "CREATE TABLE Items(key, value)");
  writeBytes(d.File("garbage/localstorage.sqlite3"), std::string(4096, 'G'));
  std::string bytes = testsupport::ReadFile(good);
  // A valid header on a cut file.
  makeStore(d.File("big/localstorage.sqlite3"), [] {
    std::vector<std::pair<Value, Value>> rows;
    // Each value takes 400 bytes, about 160,000 in total, so the store spans many pages and half
    // of it still has a valid start.
    for (int i = 0; i < 400; ++i) rows.push_back({std::string("k") + std::to_string(i), std::u16string(200, u'v')});
    return rows;
  }());
  std::string big = testsupport::ReadFile(d.File("big/localstorage.sqlite3"));
  writeBytes(d.File("cut/localstorage.sqlite3"), big.substr(0, big.size() / 2));
  struct Case {
    std::string path;
    double budget;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{
           {d.File("none/localstorage.sqlite3"), 3, "cannot be copied"},
           {d.File("link/localstorage.sqlite3"), 3, "is not a plain file of a sane size"},
           {d.File("view/localstorage.sqlite3"), 3, "has no ItemTable table"},
           {d.File("other/localstorage.sqlite3"), 3, "has no ItemTable table"},
           {d.File("garbage/localstorage.sqlite3"), 3, "fails quick_check"},
           {d.File("cut/localstorage.sqlite3"), 3, "fails quick_check"},
           {d.File("big/localstorage.sqlite3"), 0, "took too long to read"},
       }) {
    TableRead t = readItemTable(c.path, d.path(), c.budget);
    EXPECT_FALSE(t.ok) << c.path;
    EXPECT_EQ(t.reason, c.reason) << c.path;
  }
  // The same store reads well with 3 seconds, so the failure above came from the zero budget and
  // not from its contents.
  EXPECT_TRUE(readItemTable(d.File("big/localstorage.sqlite3"), d.path(), 3).ok);
}

TEST(WebStoreReader, AStoreChangingWhileCopiedIsCopiedAgain) {
  testsupport::TempDir d;
  const std::string store = d.File("s/localstorage.sqlite3");
  makeStore(store, {{std::string("k"), std::u16string(u"v")}});
  // Rewritten between the first two copies: a third copy, 25 ms later, matches the second.
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> attempts;
  TableRead t = readItemTable(store, d.path(), 3, [&](int n) {
    attempts.emplace_back(n, std::chrono::steady_clock::now());
    // Only the file beside the store changes, which shows that a change there also makes the copy
    // count as unstable. Attempt numbers start at 0.
    if (n == 0) writeBytes(store + "-journal", "changed");
  });
  EXPECT_TRUE(t.ok) << t.reason;
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_GE(attempts[2].second - attempts[1].second, std::chrono::milliseconds(25));
  // Still changing after every copy: given up after at most 10 copies and about 0.5 s.
  attempts.clear();
  t = readItemTable(store, d.path(), 3, [&](int n) {
    attempts.emplace_back(n, std::chrono::steady_clock::now());
    // The attempt number is the content, so the file differs after every copy and no two copies in
    // a row can agree.
    writeBytes(store + "-wal", std::to_string(n));
  });
  EXPECT_EQ(t.reason, "kept changing while copied");
  EXPECT_LE(attempts.size(), 10u);
  EXPECT_GE(attempts.size(), 3u);
}

TEST(WebStoreReader, WorkAreaSweepsRunFoldersOfEndedProcessesOnly) {
  testsupport::TempDir d;
  fs::create_directories(d.File("real"));
  fs::create_symlink(d.File("real"), d.File("tmp"));  // a temporary folder reached through a link
  auto area = privateTempRoot(d.File("tmp"));
  ASSERT_TRUE(area);
  // The returned path is the resolved one, without the link "tmp".
  EXPECT_EQ(*area, fs::canonical(d.File("real")).string() + "/qx-legacy-store");
  EXPECT_EQ(fs::status(*area).permissions() & fs::perms::all, fs::perms::owner_all);
  pid_t ended = fork();
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // process.
  if (ended == 0) _exit(0);
  // Until it is reaped, an ended child still holds its process id and could pass for a live one.
  waitpid(ended, nullptr, 0);
  // Process 1 and this test's own process are running; the other names do not begin with a usable
  // process id, as 0 names no single process. None of them may be swept.
  const std::vector<std::string> kept = {"1-live", std::to_string(getpid()) + "-self", "nonumber", "-x", "0-zero"};
  for (const auto& n : kept) fs::create_directories(*area + "/" + n);
  // The inner folder makes the sweep delete a tree, not just an empty folder.
  fs::create_directories(*area + "/" + std::to_string(ended) + "-ABC/0");
  // The folders were created after the first call, so this second call is the one that sweeps.
  ASSERT_TRUE(privateTempRoot(d.File("tmp")));
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(*area + "/" + n)) << n;
  EXPECT_FALSE(fs::exists(*area + "/" + std::to_string(ended) + "-ABC"));
  // A store read through the linked temporary folder works.
  makeStore(d.File("s/localstorage.sqlite3"), {{std::string("k"), std::u16string(u"v")}});
  EXPECT_TRUE(readItemTable(d.File("s/localstorage.sqlite3"), d.File("tmp"), 3).ok);
}

}  // namespace
}  // namespace legacywebstore
