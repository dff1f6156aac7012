// Reading a store's ItemTable through a private, stable copy.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "app/common/digest.h"
#include "app/webstore/reader.h"
#include "app/webstore/uuid.h"
#include "platform/base/timer.h"

namespace legacywebstore {
namespace {

namespace fs = std::filesystem;

// A store counts as settled when two copies in a row have the same digests, so at least two are
// needed. Nine pauses of 25 ms make about 225 ms, so small files reach the copy count first and
// large ones the 500 ms window.
constexpr int kMaxCopies = 10;
constexpr auto kCopyWindow = std::chrono::milliseconds(500);
constexpr auto kCopyPause = std::chrono::milliseconds(25);

bool writePrivateFile(const std::string& path, const std::string& bytes) {
  // O_EXCL makes the open fail if something, even a link, already has the name, so the bytes go
  // into a new file, with access for its owner alone.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return close(fd) == 0;
}

// One copy of the store and its companions into `folder`; the digests of
// the three files (nullopt for an absent companion), or a failure reason.
using Digests = std::array<std::optional<appcommon::Digest256>, 3>;
std::optional<std::string> copyOnce(const std::string& store, const std::string& folder, Digests& digests) {
  const std::string name = fs::path(store).filename().string();
  const std::string dir = fs::path(store).parent_path().string();
  // The copies keep the original names because SQLite finds a -wal or -journal by the database's
  // own name. The -shm file is not needed: SQLite rebuilds that index from the -wal.
  const std::string names[3] = {name, name + "-wal", name + "-journal"};
  for (int i = 0; i < 3; ++i) {
    BoundedRead r = readBoundedFile(dir + "/" + names[i], kStoreFileLimit);
    if (r.status == BoundedRead::missing && i > 0) {
      // Absence is a state of its own: a -wal that appears or goes between two copies makes the
      // digests differ. A missing main file does not get here and ends as "cannot be copied".
      digests[i].reset();
      continue;
    }
    if (r.status == BoundedRead::refused) return "is not a plain file of a sane size";
    if (r.status != BoundedRead::ok) return "cannot be copied";
    if (!writePrivateFile(folder + "/" + names[i], r.bytes)) return "cannot be copied";
    digests[i] = appcommon::sha256(r.bytes);
  }
  return std::nullopt;
}

struct Deadline {
  std::chrono::steady_clock::time_point at;
};

// A locked file is tried again for about a second, asleep in the kit's
// sleep (the read runs on a task of the pool; sqlite's own busy timeout
// sleeps in the system, holding its thread).  The connection has no mutex
// of its own that the sleep would hold across threads.
int retryWhileBusy(void*, int tries) {
  constexpr int kTries = 40;
  if (tries >= kTries) return 0;
  base::SleepFor(std::chrono::milliseconds(25));
  return 1;
}

int interruptAfterDeadline(void* arg) {
  return std::chrono::steady_clock::now() >= static_cast<Deadline*>(arg)->at ? 1 : 0;
}

// A column as UTF-16 units; nullopt when it is not readable.
std::optional<std::u16string> columnUnits(sqlite3_stmt* st, int col) {
  int type = sqlite3_column_type(st, col);
  if (type == SQLITE_TEXT) {
    const void* p = sqlite3_column_text16(st, col);
    int n = sqlite3_column_bytes16(st, col);
    if (!p || n <= 0) return std::u16string();
    std::u16string out(static_cast<size_t>(n) / 2, u'\0');
    std::memcpy(out.data(), p, out.size() * 2);
    return out;
  }
  if (type == SQLITE_BLOB) {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, col));
    int n = sqlite3_column_bytes(st, col);
    // Two bytes make one unit, so a three-byte blob is unreadable. Pairs are joined low byte
    // first: 61 00 gives 0x0061, the letter a.
    if (n % 2 != 0) return std::nullopt;
    std::u16string out;
    out.reserve(static_cast<size_t>(n) / 2);
    for (int i = 0; i + 1 < n; i += 2) out.push_back(static_cast<char16_t>(p[i] | (p[i + 1] << 8)));
    return out;
  }
  return std::nullopt;
}

// The table read on an open copy.
TableRead readOpenCopy(sqlite3* db, double budgetSeconds) {
  TableRead out;
  // clamp does not bring NaN into range, so non-finite values are replaced first. A negative
  // budget becomes 0, which stops the read at the handler's first check.
  if (!std::isfinite(budgetSeconds)) budgetSeconds = 3;
  budgetSeconds = std::clamp(budgetSeconds, 0.0, 60.0);
  Deadline deadline{std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(budgetSeconds))};
  // The file is outside input: nothing in it may run code of its own.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(kStoreFileLimit));
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_progress_handler(db, 256, interruptAfterDeadline, &deadline);
  sqlite3_busy_handler(db, retryWhileBusy, nullptr);
  sqlite3_stmt* st = nullptr;
  // The progress handler points at deadline, a local of this function, so each return goes through
  // finish, which takes the handler off before deadline is gone.
  auto finish = [&](TableRead r) {
    sqlite3_finalize(st);
    st = nullptr;
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    return r;
  };
  auto fail = [&](std::string reason) {
    TableRead r;
    r.reason = std::move(reason);
    return finish(std::move(r));
  };
  auto interrupted = [&] { return sqlite3_errcode(db) == SQLITE_INTERRUPT; };

  // A good file gives the single row "ok", a damaged one a description of its fault. The type is
  // checked before the text is used, since std::string must not be built from a null pointer.
  bool ok = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_TEXT &&
            std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "ok";
  if (!ok) return fail(interrupted() ? "took too long to read" : "fails quick_check");
  sqlite3_finalize(st);
  // finish finalizes st again, so it is cleared here; finalizing null does nothing.
  st = nullptr;

  ok = sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1", -1, &st, nullptr) ==
           SQLITE_OK &&
       sqlite3_bind_text(st, 1, "ItemTable", -1, SQLITE_STATIC) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
       sqlite3_column_type(st, 0) == SQLITE_TEXT;
  if (ok) {
    std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    for (auto& c : sql) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Virtual tables are also listed with type table, but their text begins with CREATE VIRTUAL
    // TABLE. The prefix keeps them out, and with them the module code that reading one would run.
    ok = sql.rfind("CREATE TABLE", 0) == 0;
  }
  if (!ok) return fail(interrupted() ? "took too long to read" : "has no ItemTable table");
  sqlite3_finalize(st);
  st = nullptr;

  if (sqlite3_prepare_v2(db, "SELECT key, value FROM ItemTable", -1, &st, nullptr) != SQLITE_OK)
    return fail(interrupted() ? "took too long to read" : "has no ItemTable table");
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      auto k = columnUnits(st, 0), v = columnUnits(st, 1);
      // A row that cannot be decoded is counted and passed over. An error of the read itself drops
      // the rows gathered so far, since fail builds a new TableRead.
      if (k && v) out.items.push_back(Item{std::move(*k), std::move(*v)});
      else ++out.unreadable;
      continue;
    }
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_INTERRUPT) return fail("took too long to read");
    return fail("stopped reading (" + std::to_string(rc) + ")");
  }
  out.ok = true;
  return finish(std::move(out));
}

}  // namespace

std::optional<std::string> privateTempRoot(const std::string& tempRoot) {
  // SQLITE_OPEN_NOFOLLOW refuses a database path with a symbolic link in it, so links are resolved
  // here, before the copy's path is built from the result.
  char* real = realpath(tempRoot.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string area = std::string(real) + "/qx-legacy-store";
  free(real);
  std::error_code ec;
  fs::create_directories(area, ec);
  chmod(area.c_str(), 0700);
  struct stat st {};
  if (lstat(area.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return std::nullopt;
  // Sweep run folders of processes that have ended.
  for (fs::directory_iterator it(area, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    size_t dash = name.find('-');
    if (dash == std::string::npos || dash == 0) continue;
    const std::string digits = name.substr(0, dash);
    char* endp = nullptr;
    errno = 0;
    long pid = std::strtol(digits.c_str(), &endp, 10);
    // Names start with a pid, as in 4321-uuid. Values below 2 are skipped because kill reads 0 and
    // negative numbers as groups, and this process's own folders because another read may be using
    // them.
    if (errno || *endp != '\0' || pid < 2 || pid > INT_MAX || pid == getpid()) continue;
    // Success or EPERM means that the process exists; ESRCH is the answer that proves it has
    // ended.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat es {};
    if (lstat(it->path().c_str(), &es) != 0 || S_ISLNK(es.st_mode) || !S_ISDIR(es.st_mode)) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
  return area;
}

TableRead readItemTable(const std::string& storePath, const std::string& tempRoot, double budgetSeconds,
                        const std::function<void(int)>& afterCopy) {
  TableRead failure;
  auto area = privateTempRoot(tempRoot);
  if (!area) {
    failure.reason = "no private temp dir";
    return failure;
  }
  // The pid in front is what the sweep above goes by, should this process end before its cleanup.
  // The uuid keeps reads within one process apart.
  const std::string run = *area + "/" + std::to_string(getpid()) + "-" + newUuidText();
  if (mkdir(run.c_str(), 0700) != 0) {
    failure.reason = "no private temp dir";
    return failure;
  }
  // Removes the copies on each return below. The database is closed explicitly before the function
  // returns, so it is no longer open when the folder goes.
  struct RunFolder {
    std::string path;
    ~RunFolder() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{run};

  const auto start = std::chrono::steady_clock::now();
  std::optional<Digests> previous;
  std::optional<std::string> stable;
  for (int attempt = 0; attempt < kMaxCopies; ++attempt) {
    std::string folder = run + "/" + std::to_string(attempt);
    if (mkdir(folder.c_str(), 0700) != 0) {
      failure.reason = "no private temp dir";
      return failure;
    }
    Digests digests;
    if (auto err = copyOnce(storePath, folder, digests)) {
      failure.reason = *err;
      return failure;
    }
    if (afterCopy) afterCopy(attempt);
    if (previous && *previous == digests) {
      stable = folder;
      break;
    }
    previous = digests;
    // The first copy has nothing to be compared with, so the second follows at once, even when the
    // first took longer than the window.
    if (attempt == 0) continue;
    if (std::chrono::steady_clock::now() - start >= kCopyWindow) break;
    base::SleepFor(kCopyPause);  // the import's check runs on a task
  }
  if (!stable) {
    failure.reason = "kept changing while copied";
    return failure;
  }
  sqlite3* db = nullptr;
  std::string copy = *stable + "/" + fs::path(storePath).filename().string();
  // Opened for writing because recovery from a copied -wal or -journal may write to the database;
  // that changes the copy and not the store.
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    failure.reason = "cannot be opened";
    return failure;
  }
  TableRead out = readOpenCopy(db, budgetSeconds);
  sqlite3_close_v2(db);
  return out;
}

}  // namespace legacywebstore
