// Shared by the spool tests: a temporary directory, controlled time points,
// datagrams with a valid header, and FaultyOps, a file-operation layer that
// fails the n-th call of an operation and logs what the spool did.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/time.hpp"
#include "spool/capture_reader.hpp"
#include "spool/file_ops.hpp"
#include "telemetry/catalogue.hpp"

namespace rozi::spooltest {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "rozi-spool-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return base::JoinPath({path_, rel}); }

 private:
  std::string path_;
};

// Polls cond until it holds, for 20 s at most.
template <class Cond>
bool WaitFor(Cond cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return cond();
}

// Names of the entries of dir, sorted; empty when dir cannot be read.
inline std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string Read(const std::string& path) {
  auto r = base::ReadWholeFile(path);
  return r ? *r : std::string("<unreadable: ") + r.error().text + ">";
}

inline void Write(const std::string& path, std::string_view data) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid() || !base::WriteAll(fd.get(), data, path)) std::abort();
}

inline constexpr int64_t kBaseNanos = 1'784'000'000'123'456'789;  // 2026-07-14, with every fraction digit set

// A receive time: the monotonic clock at mono from an arbitrary origin, the
// wall clock at wallNanos.
inline base::TimePoint AtWall(std::chrono::nanoseconds mono, int64_t wallNanos) {
  base::TimePoint t;
  t.wall = base::WallTime::FromUnixNanos(wallNanos);
  t.mono = base::MonoTime(std::chrono::hours(1) + mono);
  return t;
}

// Both clocks moved by the same offset from kBaseNanos.
inline base::TimePoint At(std::chrono::nanoseconds offset) { return AtWall(offset, kBaseNanos + offset.count()); }

// A datagram of the accepted size for its packet id, with a valid header and a
// body that differs with seed.
inline std::vector<uint8_t> Datagram(uint8_t id, uint32_t seed = 0) {
  std::vector<uint8_t> d(telemetry::kCatalogue[id].size);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 31 + seed * 7 + id);
  d[0] = 0xEA;  // 2026, little-endian
  d[1] = 0x07;
  d[6] = id;
  return d;
}

inline std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Little-endian bytes of v, width bytes wide.
inline std::string LE(uint64_t v, int width) {
  std::string s;
  for (int i = 0; i < width; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// One capture record as the format lays it out.
inline std::string Record(int64_t unixMilli, const std::vector<uint8_t>& payload) {
  return LE(static_cast<uint64_t>(unixMilli), 8) + LE(payload.size(), 4) + std::string(payload.begin(), payload.end());
}

struct ReadBack {
  std::vector<int64_t> millis;
  std::vector<std::vector<uint8_t>> payloads;
  spool::CaptureReader::Step end = spool::CaptureReader::Step::kEnd;
  std::string error;
};

// Every record of a capture file, and how the file ended.
inline ReadBack ReadCapture(const std::string& path) {
  ReadBack out;
  auto r = spool::CaptureReader::Open(path);
  if (!r) {
    out.error = r.error().text;
    return out;
  }
  spool::CaptureRecord rec;
  for (;;) {
    auto step = r->Next(rec);
    if (!step) {
      out.error = step.error().text;
      return out;
    }
    if (*step != spool::CaptureReader::Step::kRecord) {
      out.end = *step;
      return out;
    }
    out.millis.push_back(rec.UnixMilli);
    out.payloads.emplace_back(rec.Payload.begin(), rec.Payload.end());
  }
}

enum class Op {
  kOpen,
  kWritev,
  kFsync,
  kClose,
  kFtruncate,
  kRename,
  kRenameNoReplace,
  kLink,
  kUnlink,
  kFreeBytes,
  kSyncfs
};

inline const char* OpName(Op op) {
  static constexpr std::array<const char*, 11> kNames{"open",      "writev",    "fsync",           "close",
                                                      "ftruncate", "rename",    "renameNoReplace", "link",
                                                      "unlink",    "freeBytes", "syncfs"};
  return kNames[static_cast<size_t>(op)];
}

// The real system calls, except where a test asks for a failure. Keeps a log
// of every operation but writev, with file names (no directories), e.g.
// "close s__1.f1cap.open", "renameNoReplace s__1.f1cap.open s__1.f1cap".
// Safe to share between the spool's writers and its closing task.
class FaultyOps : public spool::FileOps {
 public:
  // The n-th call of op from now on (1 = the next) fails with err without
  // being carried out, except close, which releases the descriptor all the
  // same, as close(2) does.
  void FailNth(Op op, int n, int err) {
    std::lock_guard lock(mu_);
    faults_[op][calls_[op] + n] = err;
  }
  // The n-th writev from now on writes only its first `bytes` bytes.
  void ShortWriteNth(int n, size_t bytes) {
    std::lock_guard lock(mu_);
    shortWrites_[calls_[Op::kWritev] + n] = bytes;
  }
  // Every fsync waits while the gate is shut, as on a slow card.
  void ShutFsyncGate() {
    std::lock_guard lock(mu_);
    gateShut_ = true;
  }
  void OpenFsyncGate() {
    {
      std::lock_guard lock(mu_);
      gateShut_ = false;
    }
    gateCv_.notify_all();
  }
  // The free space the spool is told of; unset: the real one.
  void SetFreeBytes(std::optional<uint64_t> bytes) {
    std::lock_guard lock(mu_);
    freeBytes_ = bytes;
  }
  // Runs just before every RenameNoReplace, with its target.
  std::function<void(const std::string&)> beforeClaim;

  std::vector<std::string> Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  // The log entries that name the file, in order.
  std::vector<std::string> LogOf(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& e : Log()) {
      if (e.find(" " + name) != std::string::npos) out.push_back(e);
    }
    return out;
  }
  int Calls(Op op) const {
    std::lock_guard lock(mu_);
    const auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }

  int Open(const char* path, int flags, mode_t mode) override {
    std::lock_guard lock(mu_);
    if (fail(Op::kOpen, base_(path))) return -1;
    const int fd = ::open(path, flags, mode);
    if (fd >= 0) names_[fd] = base_(path);
    return fd;
  }
  ssize_t Writev(int fd, const iovec* iov, int count) override {
    std::unique_lock lock(mu_);
    const int n = ++calls_[Op::kWritev];
    if (const auto f = faults_[Op::kWritev].find(n); f != faults_[Op::kWritev].end()) {
      errno = f->second;
      return -1;
    }
    if (const auto s = shortWrites_.find(n); s != shortWrites_.end()) {
      std::vector<iovec> cut;
      size_t left = s->second;
      for (int i = 0; i < count && left > 0; ++i) {
        cut.push_back(iovec{iov[i].iov_base, std::min(left, iov[i].iov_len)});
        left -= cut.back().iov_len;
      }
      return ::writev(fd, cut.data(), static_cast<int>(cut.size()));
    }
    lock.unlock();
    return ::writev(fd, iov, count);
  }
  // How many flushes wait at the shut gate now.
  int GateWaiters() const {
    std::lock_guard lock(mu_);
    return gateWaiters_;
  }
  int Fsync(int fd) override {
    std::unique_lock lock(mu_);
    waitAtGate(lock);
    return fail(Op::kFsync, names_[fd]) ? -1 : ::fsync(fd);
  }
  int Syncfs(int fd) override {
    std::unique_lock lock(mu_);
    waitAtGate(lock);
    return fail(Op::kSyncfs, names_[fd]) ? -1 : ::syncfs(fd);
  }
  int Close(int fd) override {
    std::lock_guard lock(mu_);
    const bool failed = fail(Op::kClose, names_[fd]);
    const int rc = ::close(fd);
    names_.erase(fd);
    return failed ? -1 : rc;
  }
  int Ftruncate(int fd, off_t length) override {
    std::lock_guard lock(mu_);
    return fail(Op::kFtruncate, names_[fd] + " " + std::to_string(length)) ? -1 : ::ftruncate(fd, length);
  }
  int Rename(const char* from, const char* to) override {
    std::lock_guard lock(mu_);
    return fail(Op::kRename, base_(from) + " " + base_(to)) ? -1 : ::rename(from, to);
  }
  int RenameNoReplace(const char* from, const char* to) override {
    if (beforeClaim) beforeClaim(to);
    std::lock_guard lock(mu_);
    if (fail(Op::kRenameNoReplace, base_(from) + " " + base_(to))) return -1;
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  }
  int Link(const char* from, const char* to) override {
    std::lock_guard lock(mu_);
    return fail(Op::kLink, base_(from) + " " + base_(to)) ? -1 : ::link(from, to);
  }
  int Unlink(const char* path) override {
    std::lock_guard lock(mu_);
    return fail(Op::kUnlink, base_(path)) ? -1 : ::unlink(path);
  }
  int FreeBytes(const char* path, uint64_t& out) override {
    std::unique_lock lock(mu_);
    ++calls_[Op::kFreeBytes];
    if (!freeBytes_) {
      lock.unlock();
      return spool::FileOps::FreeBytes(path, out);
    }
    out = *freeBytes_;
    return 0;
  }

 private:
  static std::string base_(const std::string& p) { return fs::path(p).filename().string(); }
  void waitAtGate(std::unique_lock<std::mutex>& lock) {
    ++gateWaiters_;
    gateCv_.wait(lock, [this] { return !gateShut_; });
    --gateWaiters_;
  }
  // Counts and logs the call; true (with errno set) when it is to fail.
  bool fail(Op op, const std::string& what) {
    const int n = ++calls_[op];
    log_.push_back(std::string(OpName(op)) + " " + what);
    const auto f = faults_[op].find(n);
    if (f == faults_[op].end()) return false;
    log_.back() += " FAILED";
    errno = f->second;
    return true;
  }

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable gateCv_;
  bool gateShut_ = false;
  int gateWaiters_ = 0;
  std::optional<uint64_t> freeBytes_;
  std::vector<std::string> log_;
  std::map<Op, int> calls_;
  std::map<Op, std::map<int, int>> faults_;
  std::map<int, size_t> shortWrites_;
  std::map<int, std::string> names_;
};

}  // namespace rozi::spooltest
