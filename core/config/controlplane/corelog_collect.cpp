/*
 * Collects the log text of the core and of the extension in pulls that carry on where the previous
 * one stopped. For the core log and its ".prev" file a process-wide state remembers which file was
 * read and up to what offset, so a pull can continue after a rotation. File sizes noted at launch,
 * before the first pull, divide the bytes: what lies within them is history, what follows is
 * fresh. SingboxLogs joins the history, the fresh core and route lines, the pending liveness line
 * and the extension's lines in that order.
 */
#include "core/config/controlplane/corelog_collect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include "core/config/controlplane/corelog_shape.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/liveness_pending.h"
#include "core/config/supervision/statefile.h"

namespace config {
namespace {

// The first bytes help tell apart a new file that was given the inode number of a deleted one.
constexpr size_t kHeadLen = 64;
constexpr int64_t kLongLine = 65536;

struct fileID {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string head;
  bool valid = false;
  // The same file as `o`: same device and inode, and this head begins
  // with o's head (the file only grew).
  bool is(const fileID& o) const {
    // The test has a direction: call it on the newer identity with the older one as argument. A
    // file first seen with 10 bytes still matches when its head has grown to 64, but not the other
    // way round.
    return valid && o.valid && dev == o.dev && ino == o.ino && head.compare(0, o.head.size(), o.head) == 0;
  }
};

struct openFile {
  FileHandle fh;
  fileID id;
  int64_t size = 0;
  std::time_t mtime = 0;
};

std::string preadAll(int fd, int64_t off, int64_t len) {
  std::string out(static_cast<size_t>(len), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, off + static_cast<off_t>(got));
    // End of file or an error ends the loop with the bytes read so far, so callers must go by the
    // size of the result and not by len.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

std::optional<openFile> openLog(const std::string& path) {
  auto fh = openStateLogNoFollow(path, O_RDONLY, false, 0);
  if (!fh) return std::nullopt;
  struct stat st {};
  // The checks use the open descriptor, so they describe the very file that is read even if the
  // path is renamed meanwhile.
  if (::fstat(fh->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  openFile f;
  f.id.dev = st.st_dev;
  f.id.ino = st.st_ino;
  f.id.valid = true;
  f.size = st.st_size;
  f.mtime = st.st_mtime;
  f.id.head = preadAll(fh->get(), 0, std::min<int64_t>(kHeadLen, st.st_size));
  f.fh = std::move(*fh);
  return f;
}

// Whole lines between `start` and `end`; the new offset.
std::pair<std::string, int64_t> readWholeLines(int fd, int64_t start, int64_t end) {
  if (start < 0 || start >= end) return {"", start};
  std::string b = preadAll(fd, start, end - start);
  size_t nl = b.rfind('\n');
  // From offset 100 with "ab\ncd" this returns "ab\n" and 103; "cd" waits for a later pull, when
  // its line is complete.
  if (nl != std::string::npos) {
    b.resize(nl + 1);
    return {b, start + static_cast<int64_t>(b.size())};
  }
  // A line that reaches 64 KiB without a newline is handed out unfinished, so it cannot hold back
  // the log for good.
  if (static_cast<int64_t>(b.size()) >= kLongLine) return {b, start + static_cast<int64_t>(b.size())};
  return {"", start};
}

struct snapshotPart {
  fileID id;
  int64_t size = 0;
  std::time_t mtime = 0;
  bool present = false;
};

// mu guards the rest. An offset means something only for the file named by the matching ID, so the
// two must change together.
struct pullState {
  std::mutex mu;
  std::string snapPath;
  snapshotPart snapCur, snapPrev;
  bool pulled = false;
  fileID curID, prevID;
  int64_t curOff = 0, prevOff = 0;
};
pullState& ps() {
  static auto* s = new pullState();
  return *s;
}

snapshotPart partOf(const std::string& path) {
  snapshotPart p;
  if (auto f = openLog(path)) {
    p.id = f->id;
    p.size = f->size;
    p.mtime = f->mtime;
    p.present = true;
  }
  return p;
}

// The history section and the fresh bytes of the core log.
std::pair<std::string, std::string> readSingboxFileParts() {
  auto& s = ps();
  std::lock_guard lk(s.mu);
  s.pulled = true;
  const std::string path = singboxLogPath();
  if (path.empty()) return {"", ""};
  snapshotPart snapCur, snapPrev;
  if (s.snapPath == path) {
    snapCur = s.snapCur;
    snapPrev = s.snapPrev;
  }
  std::string A, B, C;
  // Splits bytes at the size noted at launch: with a size of 300 and a read of 250 bytes from 200,
  // the first 100 go to history and the other 150 to C. Both snapshots are tried because the file
  // that was current at launch may have become ".prev" since.
  auto route = [&](const fileID& id, int64_t start, const std::string& bytes) {
    int64_t limit = 0;
    std::string* target = nullptr;
    if (snapCur.present && id.is(snapCur.id)) {
      limit = snapCur.size;
      target = &A;
    } else if (snapPrev.present && id.is(snapPrev.id)) {
      limit = snapPrev.size;
      target = &B;
    }
    int64_t k = limit - start;
    if (target && k > 0) {
      size_t n = std::min<size_t>(static_cast<size_t>(k), bytes.size());
      target->append(bytes, 0, n);
      C.append(bytes, n);
    } else {
      C += bytes;
    }
  };
  auto cur = openLog(path);
  // True on the first pull, when curID is not yet valid, and after a rotation. If ".prev" is the
  // file read until now, reading goes on at curOff; if it is the ".prev" already known, at
  // prevOff; otherwise from its start.
  if (!cur || !cur->id.is(s.curID)) {
    if (auto prev = openLog(path + ".prev")) {
      int64_t start = 0;
      if (prev->id.is(s.curID)) {
        start = s.curOff;
      } else if (prev->id.is(s.prevID)) {
        start = s.prevOff;
      }
      auto [bytes, off] = readWholeLines(prev->fh.get(), start, prev->size);
      if (!bytes.empty()) route(prev->id, start, bytes);
      s.prevID = prev->id;
      s.prevOff = off;
    }
    s.curID = cur ? cur->id : fileID{};
    s.curOff = 0;
  }
  if (cur) {
    // The file is shorter than what was already read, so it was cut in place and is read again
    // from the start.
    if (cur->size < s.curOff) s.curOff = 0;
    int64_t start = s.curOff;
    auto [bytes, off] = readWholeLines(cur->fh.get(), start, cur->size);
    if (!bytes.empty()) {
      route(cur->id, start, bytes);
      s.curOff = off;
    }
    // The remembered identity follows the file as it grows.
    s.curID = cur->id;
  }
  std::optional<std::time_t> mtime;
  if (snapCur.present) mtime = snapCur.mtime;
  return {sbHistoryBlock(B, A, mtime), C};
}

// A range of a regular file outside the state folder.
std::string readFileRange(const std::string& path, int64_t from) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && from >= 0 && from < st.st_size) {
    out = preadAll(fd, from, st.st_size - from);
  }
  ::close(fd);
  return out;
}

}  // namespace

void resetSingboxLogPulls() {
  auto& s = ps();
  std::lock_guard lk(s.mu);
  s.snapPath.clear();
  s.snapCur = s.snapPrev = {};
  s.pulled = false;
  s.curID = s.prevID = {};
  s.curOff = s.prevOff = 0;
}

void snapshotSingboxLogAtLaunch() {
  auto& s = ps();
  std::lock_guard lk(s.mu);
  // After a pull a new snapshot would turn lines written since launch into history, so the first
  // one stands until resetSingboxLogPulls.
  if (s.pulled) return;
  s.snapPath = singboxLogPath();
  s.snapCur = s.snapPrev = {};
  if (s.snapPath.empty()) return;
  s.snapCur = partOf(s.snapPath);
  s.snapPrev = partOf(s.snapPath + ".prev");
}

std::string readNELogs() {
  std::string folder = neLogsDirFor(singboxLogDirGet());
  std::string newest = newestExtensionLogFile(folder);
  if (newest.empty()) return "";
  std::string bytes;
  withExtensionLogAnchor([&](ExtensionLogAnchor& a) {
    if (newest != a.path) {
      if (!a.path.empty()) {
        // Before moving to the newer file, the unread rest of the old one is fetched. The added
        // newline keeps its last line from running into the first line of the new file.
        bytes = readFileRange(a.path, a.size);
        if (!bytes.empty() && bytes.back() != '\n') bytes += '\n';
      }
      a.path = newest;
      a.size = 0;
    }
    int fd = ::open(newest.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      if (st.st_size < a.size) a.size = 0;
      if (a.size < st.st_size) {
        std::string more = preadAll(fd, a.size, st.st_size - a.size);
        // Advances by the bytes really read and not to the file's size, so what a short read
        // missed comes with the next pull.
        a.size += static_cast<int64_t>(more.size());
        bytes += more;
      }
    }
    ::close(fd);
  });
  if (bytes.empty()) return "";
  return neLogLines(bytes);
}

std::string SingboxLogs() {
  auto [history, fresh] = readSingboxFileParts();
  // Route lines are added before compacting and capping, so those steps and their limits cover
  // both sources together.
  fresh += drainRouteLog();
  std::string core = capCoreLines(compactCoreLog(fresh));
  return history + core + livenessPendingLine() + readNELogs();
}

}  // namespace config
