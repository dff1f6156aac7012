/*
 * Runs the state-file operations against real directories under /tmp: name building, the check of
 * the directory, bounded reads, replacing writes, log opens, removal and rename. The fixture gives
 * its tests a fresh state directory inside a private parent. Many cases plant an entry first, run
 * one operation, then look both at the kind of error and at what is left on disk. An error
 * converts to true, so ASSERT_FALSE around a write, removal or rename means that it succeeded.
 */
#include "core/config/supervision/statefile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace config {
namespace {

namespace fs = std::filesystem;

// Follows links, unlike the reader under test, so it shows what a path finally leads to. A file
// that cannot be opened reads as an empty string.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes through the stream library, so starting content does not depend on the functions under
// test. An existing file is cut and refilled in place and keeps its inode.
void spit(const std::string& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zstatefile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    dir_ = top_ + "/state";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  }
  void TearDown() override {
    // With an error code the removal reports failure without throwing out of the teardown. Links
    // inside the tree are removed themselves, not their targets.
    std::error_code ec;
    fs::remove_all(top_, ec);
  }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }

  // Holds what must lie outside the state directory, such as link targets and badly permissioned
  // siblings; tests that count the entries of dir_ then see state files alone.
  std::string top_;
  std::string dir_;
};

// The suffix is a hyphen and the brand in lower case, put before the last dot of the final path
// component: "a.b.c" gives "a.b-quolt.c", while the dot in "dir.d/name" belongs to a directory and
// does not count. The name stays as it is when a log directory is set, or when the brand is empty,
// is roska in either case, holds a hyphen or is longer than 16 characters.
TEST(BrandStateName, InsertsSuffixBeforeExtension) {
  struct Case {
    std::string logDir, brand, name, want;
  } cases[] = {
      {"", "QUOLT", "roska-reconnect-state", "roska-reconnect-state-quolt"},
      {"", "QUOLT", "roska-singbox.log", "roska-singbox-quolt.log"},
      {"", "QUOLT", "roska-mirror-lkg.txt", "roska-mirror-lkg-quolt.txt"},
      {"", "QUOLT", "a.b.c", "a.b-quolt.c"},
      {"", "QUOLT", ".hidden", ".hidden-quolt"},  // a leading dot is no extension
      {"", "QUOLT", "dir.d/name", "dir.d/name-quolt"},
      {"", "QUOLT", "dir/.x", "dir/.x-quolt"},
      {"/var/state", "QUOLT", "roska-singbox.log", "roska-singbox.log"},
      {"", "", "roska-traffic", "roska-traffic"},
      {"", "roska", "roska-traffic", "roska-traffic"},
      {"", "ROSKA", "roska-traffic", "roska-traffic"},
      {"", "bad-brand", "roska-traffic", "roska-traffic"},
      {"", "abcdefghijklmnopq", "roska-traffic", "roska-traffic"},  // 17 characters
      {"", "abcdefghijklmnop", "roska-traffic", "roska-traffic-abcdefghijklmnop"},
      {"", "Br4nd", "f.log", "f-br4nd.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(brandStateName(c.logDir, c.brand, c.name), c.want) << c.brand << " " << c.name;
  }
}

// A log directory wins and leaves the name without suffix. Otherwise TMPDIR is used with the
// suffixed name, and an empty TMPDIR falls back to /tmp.
TEST(StateFilePathFor, UsesLogDirElseTmpdirElseTmp) {
  const char* old = std::getenv("TMPDIR");
  // Copied now because a later setenv may invalidate the pointer that getenv returned; after this,
  // old is only compared with null.
  std::string saved = old ? old : "";

  EXPECT_EQ(stateFilePathFor("/var/st", "QUOLT", "roska-reconnect-state"), "/var/st/roska-reconnect-state");
  ::setenv("TMPDIR", "/some/tmp", 1);
  EXPECT_EQ(stateFilePathFor("", "QUOLT", "roska-reconnect-state"), "/some/tmp/roska-reconnect-state-quolt");
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(stateFilePathFor("", "QUOLT", "roska-reconnect-state"), "/tmp/roska-reconnect-state-quolt");

  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST_F(StateFileTest, WriteThenReadRoundTrips) {
  ASSERT_FALSE(writeStateFileNoFollow(at("s"), "hello", stateFileMode));
  auto r = readStateFileNoFollow(at("s"), 4096);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "hello");
  // Replacing keeps no trace of the old content and leaves no temporary file.
  ASSERT_FALSE(writeStateFileNoFollow(at("s"), "x", stateFileMode));
  EXPECT_EQ(*readStateFileNoFollow(at("s"), 4096), "x");
  // Counting the entries, not looking for a certain name, finds a leftover temporary file whatever
  // it is called.
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(StateFileTest, WriteUsesCallersModeUnderUmask) {
  // The umask belongs to the whole process, so the previous value is put back before the checks. A
  // umask of 022 clears just the write bits of group and others, so 0600 has to arrive whole.
  mode_t old = ::umask(022);
  ASSERT_FALSE(writeStateFileNoFollow(at("m"), "x", 0600));
  ASSERT_FALSE(writeStateFileNoFollow(at("n"), "x", stateFileMode));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(at("m").c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps the permission bits alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(at("n").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(StateFileTest, DirectoryChecks) {
  // A link to a good directory, a directory others can write, a file and a
  // missing path are refused; group write is accepted.
  ASSERT_EQ(::symlink(dir_.c_str(), (top_ + "/link").c_str()), 0);
  std::string open = top_ + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // A separate chmod is needed because mkdir filters its mode through the umask: 0777 under 022
  // would become 0755, and the directory would not be writable by others at all.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  std::string group = top_ + "/group";
  ASSERT_EQ(::mkdir(group.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(group.c_str(), 0775), 0);
  // The sticky bit, as /tmp has it, does not make a directory that others can write acceptable.
  std::string sticky = top_ + "/sticky";
  ASSERT_EQ(::mkdir(sticky.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  spit(top_ + "/plain", "x");

  // The form with a trailing slash is a case of its own: the slash makes the system resolve the
  // link, so refusing to follow the last component is not enough by itself. The empty string
  // stands for no directory given.
  for (const std::string& bad : {top_ + "/link", top_ + "/link/", open, sticky, top_ + "/plain", std::string()}) {
    auto r = openReconnectStateRoot(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(base::errors::Is(r.error(), ErrNoPrivateDir())) << bad << ": " << r.error().Text();
    EXPECT_EQ(r.error().Text(), "reconnect verdict: no private directory");
  }
  // A directory that does not exist is reported as such and not as a refused one, so callers can
  // tell the two apart.
  auto missing = openReconnectStateRoot(top_ + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));

  EXPECT_TRUE(openReconnectStateRoot(group).ok());
  EXPECT_TRUE(openReconnectStateRoot(dir_).ok());

  // Every operation goes through the same check.
  EXPECT_TRUE(base::errors::Is(writeStateFileNoFollow(top_ + "/link/s", "x", 0644), ErrNoPrivateDir()));
  EXPECT_TRUE(base::errors::Is(writeStateFileNoFollow(open + "/s", "x", 0644), ErrNoPrivateDir()));
  // The refusal has to come before anything is created: the file may appear neither in the open
  // directory nor in the one behind the link.
  EXPECT_FALSE(fs::exists(open + "/s"));
  EXPECT_FALSE(fs::exists(dir_ + "/s"));
  // The file really exists, so the refusals through the link below come from the directory check
  // and not from a missing file.
  spit(dir_ + "/r", "x");
  EXPECT_TRUE(base::errors::Is(readStateFileNoFollow(top_ + "/link/r", 10).error(), ErrNoPrivateDir()));
  EXPECT_TRUE(base::errors::Is(openStateLogNoFollow(top_ + "/link/r", O_RDONLY, false, 0644).error(),
                               ErrNoPrivateDir()));
  EXPECT_TRUE(base::errors::Is(openStateLogNoFollow(open + "/l", O_WRONLY | O_APPEND, true, 0644).error(),
                               ErrNoPrivateDir()));
  EXPECT_FALSE(fs::exists(open + "/l"));
}

// These paths leave no usable file name: nothing, a trailing slash, and the components "." and
// "..". Write, read and log open refuse them alike, although dir_ itself passes the directory
// check.
TEST_F(StateFileTest, BadPathsAreRefused) {
  for (const std::string& p : {std::string(), dir_ + "/", dir_ + "/..", dir_ + "/."}) {
    EXPECT_TRUE(base::errors::Is(writeStateFileNoFollow(p, "x", 0644), ErrNoPrivateDir())) << p;
    EXPECT_TRUE(base::errors::Is(readStateFileNoFollow(p, 10).error(), ErrNoPrivateDir())) << p;
    EXPECT_TRUE(base::errors::Is(openStateLogNoFollow(p, O_WRONLY, true, 0644).error(), ErrNoPrivateDir())) << p;
  }
}

// A symbolic link and then a hard link to a file outside the state directory take the state name.
// Reading through the symbolic link is refused, while writing swaps the directory entry, so the
// outside file keeps its content.
TEST_F(StateFileTest, LinkUnderNameIsReplacedAndNeverRead) {
  std::string victim = top_ + "/victim";
  spit(victim, "secret");
  ASSERT_EQ(::symlink(victim.c_str(), at("s").c_str()), 0);

  auto r = readStateFileNoFollow(at("s"), 100);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::errors::Is(r.error(), ErrNoPrivateDir()));

  ASSERT_FALSE(writeStateFileNoFollow(at("s"), "new", stateFileMode));
  struct stat st {};
  // lstat describes the entry itself. stat would follow a link that was still there and report the
  // regular file behind it.
  ASSERT_EQ(::lstat(at("s").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(slurp(at("s")), "new");
  EXPECT_EQ(slurp(victim), "secret");  // never written through

  // A hard link under the name is replaced too, not written through.
  ASSERT_EQ(::link(victim.c_str(), at("h").c_str()), 0);
  // Both names share one inode, so a write in place would also change the victim. Replacing the
  // entry gives "h" an inode of its own.
  ASSERT_FALSE(writeStateFileNoFollow(at("h"), "other", stateFileMode));
  EXPECT_EQ(slurp(victim), "secret");
  EXPECT_EQ(slurp(at("h")), "other");
}

TEST_F(StateFileTest, ReadRefusesSpecialFiles) {
  // Nothing opens the writing end, so an ordinary blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(at("sub").c_str(), 0700), 0);
  for (const char* n : {"fifo", "sub"}) {
    auto r = readStateFileNoFollow(at(n), 100);  // must not block on the FIFO
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_TRUE(base::errors::Is(r.error(), ErrNoPrivateDir())) << n;
  }
  // A missing name gives a not-exist error and not the refusal, so a caller can tell "no record
  // yet" from an entry it must not use.
  auto missing = readStateFileNoFollow(at("nothing"), 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Text();
  EXPECT_FALSE(base::errors::Is(missing.error(), ErrNoPrivateDir()));
}

// The limit cuts and does not refuse: of 5000 bytes, a limit of 4096 returns the first 4096, a
// limit of 0 returns a successful empty text, and 1 MiB returns the whole file.
TEST_F(StateFileTest, ReadIsBounded) {
  std::string big(5000, 'a');
  // The running alphabet makes positions visible. As 4096 is no multiple of 26, a block read twice
  // or from the wrong offset would not match, which equal letters would hide.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  spit(at("big"), big);
  auto r = readStateFileNoFollow(at("big"), 4096);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, big.substr(0, 4096));
  EXPECT_EQ(*readStateFileNoFollow(at("big"), 0), "");
  EXPECT_EQ(*readStateFileNoFollow(at("big"), 1 << 20), big);
}

// A temporary name that is already taken must fail the write: it may neither follow nor reuse the
// entry, and the state file keeps "old". Once the planted entries are gone the same write goes
// through.
TEST_F(StateFileTest, ExistingTemporaryNameFailsWriteAndKeepsOldContent) {
  ASSERT_FALSE(writeStateFileNoFollow(at("s"), "old", stateFileMode));
  // The next write's temporary name uses the next counter value; plant an
  // entry (a link) under each plausible next name.
  std::vector<std::string> planted;
  // The test does not know how many writes this process has made before, so it covers a whole
  // range of counter values. In process 77 with 2 as the next value, the name that blocks the
  // write is ".s.77.2.tmp".
  for (int n = 1; n <= 5000; ++n) {
    std::string t = at(".s." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp");
    // The link leads nowhere on purpose: an open that followed it would try to create the target
    // instead of finding the name taken.
    if (::symlink("/nonexistent-target", t.c_str()) == 0) planted.push_back(t);
  }
  base::Error err = writeStateFileNoFollow(at("s"), "new", stateFileMode);
  EXPECT_TRUE(bool(err));
  EXPECT_EQ(slurp(at("s")), "old");
  for (auto& t : planted) {
    struct stat st {};
    ASSERT_EQ(::lstat(t.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << t;  // the planted entries are untouched
    ::unlink(t.c_str());
  }
  ASSERT_FALSE(writeStateFileNoFollow(at("s"), "new", stateFileMode));
  EXPECT_EQ(slurp(at("s")), "new");
}

// Four writers replace one file 150 times each, with 64 KiB of their own letter, while a reader
// loops over it. A whole file is therefore 65536 equal bytes, and a mixture or a short file shows
// up as a second letter or a wrong size.
TEST_F(StateFileTest, ConcurrentWritersNeverExposeAPartialFile) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 150;
  constexpr size_t kSize = 64 * 1024;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> reads{0};
  // Written by the reader thread alone and looked at after it has been joined, so it needs no
  // lock.
  std::string bad;

  std::thread reader([&] {
    while (!done.load()) {
      // Twice the expected size, so that a file that is too long shows as a wrong size and is not
      // cut to the right one.
      auto r = readStateFileNoFollow(at("s"), kSize * 2);
      if (!r.ok()) {
        // Before the first write the file is missing; a file replaced
        // between look-up and open is refused.  Anything else is a fault.
        if (!IsNotExist(r.error()) && !base::errors::Is(r.error(), ErrNoPrivateDir())) {
          // The increment returns the old value, so the text of the first failure is kept and
          // later ones only count.
          if (failures++ == 0) bad = r.error().Text();
        }
        continue;
      }
      reads++;
      const std::string& s = *r;
      // The size comparison comes first, so s[0] is looked at only in a text of the full 65536
      // bytes.
      if (s.size() != kSize || s.find_first_not_of(s[0]) != std::string::npos) {
        if (failures++ == 0) bad = s.substr(0, 32) + " size " + std::to_string(s.size());
      }
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> writeErrors{0};
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference and outlives the threads, which are joined below.
    writers.emplace_back([&, w] {
      std::string content(kSize, char('A' + w));
      for (int i = 0; i < kRounds; ++i) {
        if (writeStateFileNoFollow(at("s"), content, stateFileMode)) writeErrors++;
      }
    });
  }
  // After the joins nothing replaces the file any more, so the reader's next look-up finds it
  // complete and the wait below can end.
  for (auto& t : writers) t.join();
  // Make sure the reader has seen the file at least once.
  while (reads.load() == 0) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(writeErrors.load(), 0);
  EXPECT_EQ(failures.load(), 0) << bad;
  // Nothing but the final file is left.
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// The second open passes O_TRUNC, which has to be dropped: otherwise "one" would be gone and the
// file would hold just "two".
TEST_F(StateFileTest, LogOpenCreatesAppendsAndNeverTruncates) {
  auto f = openStateLogNoFollow(at("l.log"), O_WRONLY | O_APPEND, true, stateFileMode);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  ASSERT_EQ(::write(f->get(), "one\n", 4), 4);
  f->reset();
  auto g = openStateLogNoFollow(at("l.log"), O_WRONLY | O_APPEND | O_TRUNC | O_CREAT, true, stateFileMode);
  ASSERT_TRUE(g.ok()) << g.error().Text();
  // Close-on-exec is a flag of the descriptor and read with F_GETFD, while O_NONBLOCK is a status
  // flag of the open file and read with F_GETFL.
  EXPECT_TRUE(::fcntl(g->get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(::fcntl(g->get(), F_GETFL) & O_NONBLOCK);
  ASSERT_EQ(::write(g->get(), "two\n", 4), 4);
  g->reset();
  EXPECT_EQ(slurp(at("l.log")), "one\ntwo\n");

  // Without the create switch, or when reading, a missing file is an error.
  EXPECT_TRUE(IsNotExist(openStateLogNoFollow(at("none.log"), O_WRONLY | O_APPEND, false, 0644).error()));
  EXPECT_TRUE(IsNotExist(openStateLogNoFollow(at("none.log"), O_RDONLY, true, 0644).error()));
  EXPECT_FALSE(fs::exists(at("none.log")));
}

// Four kinds of entry must not be opened as a log: a file with a second hard link, a symbolic
// link, a FIFO and a directory. Reading and appending are both tried because the system treats
// them differently: it opens a directory for reading without complaint, so the type has to be
// checked as well.
TEST_F(StateFileTest, LogOpenRefusesUntrustedEntries) {
  std::string victim = top_ + "/victim";
  spit(victim, "v");
  spit(at("two.log"), "x");
  // The other name lies outside the state directory and raises the link count of two.log to 2,
  // which is reason enough for refusal.
  ASSERT_EQ(::link(at("two.log").c_str(), (top_ + "/second").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), at("sym.log").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("fifo.log").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(at("dir.log").c_str(), 0700), 0);

  for (const char* n : {"two.log", "sym.log", "fifo.log", "dir.log"}) {
    for (int flags : {O_RDONLY, O_WRONLY | O_APPEND}) {
      // The create switch is on, so an unsuitable entry has to be refused and not replaced by a
      // new file.
      auto r = openStateLogNoFollow(at(n), flags, true, stateFileMode);
      ASSERT_FALSE(r.ok()) << n;
      EXPECT_TRUE(base::errors::Is(r.error(), ErrStateLogUntrusted())) << n << ": " << r.error().Text();
    }
  }
  EXPECT_EQ(slurp(victim), "v");
}

TEST_F(StateFileTest, LogOwnershipTrust) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing file owners needs the superuser";
  // Directory owned by the console user (1000); files owned by a third user
  // are refused, files of the superuser or the directory's owner accepted.
  ASSERT_EQ(::chown(dir_.c_str(), 1000, 1000), 0);
  spit(at("third.log"), "x");
  ASSERT_EQ(::chown(at("third.log").c_str(), 2000, 2000), 0);
  spit(at("owner.log"), "x");
  ASSERT_EQ(::chown(at("owner.log").c_str(), 1000, 1000), 0);
  // No chown here: the file stays with the effective user, which is the superuser once the skip
  // above has been passed.
  spit(at("root.log"), "x");

  auto third = openStateLogNoFollow(at("third.log"), O_RDONLY, false, 0644);
  ASSERT_FALSE(third.ok());
  EXPECT_TRUE(base::errors::Is(third.error(), ErrStateLogUntrusted()));
  EXPECT_TRUE(openStateLogNoFollow(at("owner.log"), O_RDONLY, false, 0644).ok());
  EXPECT_TRUE(openStateLogNoFollow(at("root.log"), O_WRONLY | O_APPEND, false, 0644).ok());
}

// Removal acts on the entry and not on what it points to. Rename takes a bare new name, which
// lands in the directory of the source.
TEST_F(StateFileTest, RemoveAndRenameGoThroughTheDirectoryHandle) {
  std::string victim = top_ + "/victim";
  spit(victim, "v");
  ASSERT_EQ(::symlink(victim.c_str(), at("link").c_str()), 0);
  ASSERT_FALSE(removeStateFileNoFollow(at("link")));
  // symlink_status looks at the entry itself, so the result does not depend on whether the victim
  // still exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("link"))));
  EXPECT_EQ(slurp(victim), "v");  // the target stays
  EXPECT_TRUE(IsNotExist(removeStateFileNoFollow(at("link"))));
  ASSERT_EQ(::mkdir(at("sub").c_str(), 0700), 0);
  EXPECT_TRUE(bool(removeStateFileNoFollow(at("sub"))));
  EXPECT_TRUE(fs::is_directory(at("sub")));

  spit(at("a"), "A");
  spit(at("b"), "B");
  // The second argument is a name and not a path: "a" becomes "b" in the same directory, and the
  // "b" already there is replaced.
  ASSERT_FALSE(renameStateFileNoFollow(at("a"), "b"));
  EXPECT_EQ(slurp(at("b")), "A");
  EXPECT_FALSE(fs::exists(at("a")));
  // An empty name, ".." and a name with a slash do not denote an entry of this directory, so they
  // are refused before anything moves.
  for (const std::string& bad : {std::string(), std::string(".."), std::string("x/y")}) {
    EXPECT_TRUE(base::errors::Is(renameStateFileNoFollow(at("b"), bad), ErrNoPrivateDir())) << bad;
  }
  // Through a linked directory nothing is touched.
  ASSERT_EQ(::symlink(dir_.c_str(), (top_ + "/dirlink").c_str()), 0);
  EXPECT_TRUE(base::errors::Is(removeStateFileNoFollow(top_ + "/dirlink/b"), ErrNoPrivateDir()));
  EXPECT_TRUE(base::errors::Is(renameStateFileNoFollow(top_ + "/dirlink/b", "c"), ErrNoPrivateDir()));
  EXPECT_TRUE(fs::exists(at("b")));
}

// A file passes with exactly one link and an owner who is the process's user, the superuser or the
// directory's owner. The row for 4343 expects me == 4343, so the table also holds when the test
// runs as that user. Link counts of 2 and 0 fail even for an accepted owner.
TEST(StateLogFileTrusted, Table) {
  uid_t me = ::geteuid();
  struct Case {
    uid_t uid;
    nlink_t links;
    uid_t dirOwner;
    bool want;
  } cases[] = {
      {me, 1, 4242, true},  {0, 1, 4242, true},     {4242, 1, 4242, true},
      {4343, 1, 4242, me == 4343}, {me, 2, 4242, false}, {0, 0, 4242, false},
  };
  for (const auto& c : cases) {
    // Owner and link count are the only fields set, so the rows that pass show that the verdict
    // does not ask for a file type or mode.
    struct stat st {};
    st.st_uid = c.uid;
    st.st_nlink = c.links;
    EXPECT_EQ(stateLogFileTrusted(st, c.dirOwner), c.want) << c.uid << " " << c.links;
  }
}

// A task still writing a state file while the process exits (the route
// decision a re-dial leaves running) is refused with sentinels that exit has
// not destroyed.  The child registers its exit handler before it first
// touches them, so the handler runs after their destruction would have.
TEST(StateFileAtExit, RefusalsOutliveTheStaticsOfExit) {
  // This style starts the test program anew for the child instead of only forking. In a plain
  // fork, earlier tests could have touched the sentinels already, and the handler would no longer
  // be registered before their first use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] {
          const base::Error refused = writeStateFileNoFollow("", "x", 0600);
          const base::Error untrusted = ErrStateLogUntrusted();
          const bool ok = base::errors::Is(refused, ErrNoPrivateDir()) &&
                          refused.Text() == "reconnect verdict: no private directory" &&
                          untrusted.Text().starts_with("state log: ");
          // Ends the process from inside the handler with the verdict as its status, since
          // std::exit must not be called again during exit. A mismatch gives 3 and fails the
          // expected code 0.
          std::_Exit(ok ? 0 : 3);
        });
        (void)ErrNoPrivateDir();
        (void)ErrStateLogUntrusted();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ReconnectDialControl, Succeeds) { EXPECT_FALSE(reconnectDialControl("tcp", "127.0.0.1:1", 3)); }

}  // namespace
}  // namespace config
