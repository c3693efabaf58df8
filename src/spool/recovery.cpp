// Opening a spool: the lock that keeps a second service off it, its
// directories, and the recovery of what an earlier run left unfinished.
//
// A capture left under its ".open" name by a crash, a kill or a power cut
// holds every record written before it; only the last one may be cut off.
// After a power cut the file may also end in bytes that were never written:
// the file system had already grown the file when the cut came, and the gap
// reads back as zeros. The capture is cut back to the end of its last
// complete record that a writer could have made, flushed, and given its
// final name, so the uploader sends it like any other. Temporary batch files
// are never complete batches (the rename is the last step of a batch), so
// they are removed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "spool/capture_format.hpp"
#include "spool/capture_reader.hpp"
#include "spool/layout.hpp"
#include "spool/spool.hpp"

namespace rozi::spool {

namespace {

constexpr mode_t kDirMode = 0700;
constexpr char kLockName[] = "rozi.lock";
// How many following nanoseconds a recovered capture tries when its final
// name is taken.
constexpr int64_t kNameTries = 1000;

std::vector<std::string> namesEndingIn(const std::string& dir, std::string_view suffix) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return names;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name(e->d_name);
    if (name.size() > suffix.size() && name.ends_with(suffix)) names.emplace_back(name);
  }
  return names;
}

base::Result<base::UniqueFd> lockRoot(const std::string& root) {
  const std::string path = base::JoinPath({root, kLockName});
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return base::SysError("open", path, errno);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) return base::Error{"spool " + root + " is in use by another process", err};
    // A file system without locks (some network mounts) cannot tell; go on.
    if (err != ENOLCK && err != EOPNOTSUPP) return base::SysError("lock", path, err);
  }
  return fd;
}

// Walks the records of the capture at path: how many are whole and real, and
// where the last of them ends.
struct Walk {
  uint64_t records = 0;
  uint64_t end = 0;
  const char* notARecord = nullptr;  // why the records end early, if they do
  bool lastDropped = false;          // the last whole record ran into the zeros
};
base::Result<Walk> walkCapture(const std::string& path) {
  auto reader = CaptureReader::Open(path);
  if (!reader) return reader.error();
  Walk w{0, kCaptureMagic.size()};
  uint64_t lastStart = w.end;
  bool lastEndsInZero = false;
  CaptureRecord rec;
  for (;;) {
    auto step = reader->Next(rec);
    if (!step) return step.error();
    if (*step == CaptureReader::Step::kNotARecord) {
      w.notARecord = reader->CutOff().Why;
      // The zeros a power cut leaves start where the data on the card ended,
      // which may be inside a record: a record whose last bytes are zeros
      // running on into a zero-filled header lost its end to the cut.
      if (std::string_view(w.notARecord) == kZeroFilledHeader && lastEndsInZero) {
        --w.records;
        w.end = lastStart;
        w.lastDropped = true;
      }
    }
    if (*step != CaptureReader::Step::kRecord) return w;
    ++w.records;
    lastStart = rec.Offset;
    lastEndsInZero = !rec.Payload.empty() && rec.Payload.back() == 0;
    w.end = rec.Offset + kRecordHeaderSize + rec.Payload.size();
  }
}

// The final name for a recovered capture: its own without ".open", or, when
// that is taken, the next free start time.
int claimRecoveredName(base::FileOps& ops, const std::string& rawDir, const std::string& name, std::string& finalName) {
  finalName = name.substr(0, name.size() - kOpenSuffix.size());
  std::string token;
  int64_t nanos = 0;
  const bool parsed = ParseCaptureName(finalName, token, nanos);
  for (int64_t step = 0;; ++step) {
    if (step > 0) finalName = SpoolName(token, std::to_string(nanos + step), kCaptureExt);
    const int err = base::ClaimName(ops, rawDir + "/" + name, rawDir + "/" + finalName);
    if (err != EEXIST || !parsed || step + 1 >= kNameTries) return err;
  }
}

// Recovers one leftover capture; true when it now has a final name.
bool recoverCapture(base::FileOps& ops, const std::string& rawDir, const std::string& name) {
  const std::string path = rawDir + "/" + name;
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;  // not ours to touch
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;   // being written
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size < kCaptureMagic.size()) {
    (void)ops.Unlink(path.c_str());
    base::LogLine("removed capture " + name + ": " + std::to_string(size) + " bytes, too short for a capture file");
    return false;
  }
  auto walk = walkCapture(path);
  if (!walk) {
    // Not a capture file (another magic), or unreadable: leave it as it is.
    base::LogLine("left " + name + " alone: " + walk.error().text);
    return false;
  }
  if (walk->records == 0) {
    (void)ops.Unlink(path.c_str());
    base::LogLine("removed capture " + name + ": no complete record" +
                  (walk->notARecord != nullptr ? std::string(" (") + walk->notARecord + " after the magic)" : ""));
    return false;
  }
  if (walk->end < size && ::ftruncate(fd.get(), static_cast<off_t>(walk->end)) != 0) {
    base::LogLine("could not recover capture " + name + ": " + base::SysError("truncate", path, errno).text);
    return false;
  }
  if (::fsync(fd.get()) != 0) {
    base::LogLine("could not recover capture " + name + ": " + base::SysError("fsync", path, errno).text);
    return false;
  }
  std::string finalName;
  if (const int err = claimRecoveredName(ops, rawDir, name, finalName); err != 0) {
    base::LogLine("could not recover capture " + name + ": " + base::SysError("rename", path, err).text);
    return false;
  }
  std::string line = "recovered capture " + finalName + ": " + std::to_string(walk->records) + " records kept, " +
                     std::to_string(size - walk->end) + " bytes cut";
  if (walk->notARecord != nullptr) {
    line += std::string(" (from offset ") + std::to_string(walk->end) + ": " +
            (walk->lastDropped ? "a record running into zeros, then " : "") + walk->notARecord + ")";
  }
  base::LogLine(line);
  return true;
}

}  // namespace

void RemoveBatchTemporaries(base::FileOps& ops, const std::string& batchesDir) {
  for (const auto& name : namesEndingIn(batchesDir, std::string(kBatchExt) + std::string(kTempSuffix))) {
    (void)ops.Unlink((batchesDir + "/" + name).c_str());
  }
}

base::Result<std::unique_ptr<Spool>> NewSpool(std::string root, int64_t captureSeconds, SpoolOptions options) {
  if (auto st = base::MkdirAll(root, kDirMode); !st) return st.error();
  auto lock = lockRoot(root);
  if (!lock) return lock.error();
  const std::string rawDir = RawDirOf(root);
  const std::string batchesDir = BatchesDirOf(root);
  for (const auto& dir : {rawDir, batchesDir}) {
    if (auto st = base::MkdirAll(dir, kDirMode); !st) return st.error();
  }

  base::FileOps& ops = options.Ops != nullptr ? *options.Ops : base::SystemFileOps();
  uint64_t recovered = 0;
  const std::string openSuffix = std::string(kCaptureExt) + std::string(kOpenSuffix);
  for (const auto& name : namesEndingIn(rawDir, openSuffix)) {
    if (recoverCapture(ops, rawDir, name)) ++recovered;
  }
  if (recovered > 0) {
    base::UniqueFd dir(::open(rawDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) (void)::fsync(dir.get());
  }
  RemoveBatchTemporaries(ops, batchesDir);

  std::unique_ptr<Spool> spool(new Spool(std::move(root), captureSeconds, std::move(options), std::move(*lock)));
  spool->stats.CapturesRecovered.store(recovered, std::memory_order_relaxed);
  // The one listing of what waits; from here on the bytes follow the files.
  for (const bool raw : {false, true}) {
    const std::string& dir = raw ? rawDir : batchesDir;
    int64_t bytes = 0;
    const std::string_view ext = raw ? kCaptureExt : kBatchExt;
    (void)ScanWaiting(dir, ext, [&](std::string_view name) {
      struct stat st {};
      const std::string path = std::string(dir).append("/").append(name);
      if (::lstat(path.c_str(), &st) == 0 && IsWaitingFile(name, st.st_mode, ext)) bytes += st.st_size;
    });
    (raw ? spool->stats.WaitingRawBytes : spool->stats.WaitingBatchBytes).store(bytes, std::memory_order_relaxed);
  }
  return spool;
}

}  // namespace rozi::spool
