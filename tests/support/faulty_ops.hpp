// File-operation layers that make the code under test meet failures. FaultyOps
// fails the n-th call of an operation, holds flushes at a gate, reports a
// chosen free space, and logs what the code did (the spool and configuration
// tests); HookOps lets a test decide each open and unlink by its path (the
// upload tests).
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/file_ops.hpp"

namespace rozi::testsupport {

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
class FaultyOps : public base::FileOps {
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
  // A card that has failed: from now on every call but close and the free
  // space fails with err, until CardWorks.
  void CardFails(int err) {
    std::lock_guard lock(mu_);
    down_ = err;
  }
  void CardWorks() {
    std::lock_guard lock(mu_);
    down_ = 0;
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
    if (down_ != 0) {
      errno = down_;
      return -1;
    }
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
      return base::FileOps::FreeBytes(path, out);
    }
    out = *freeBytes_;
    return 0;
  }

 private:
  static std::string base_(const std::string& p) { return std::filesystem::path(p).filename().string(); }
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
    const int err = down_ != 0 && op != Op::kClose ? down_ : f != faults_[op].end() ? f->second : 0;
    if (err == 0) return false;
    log_.back() += " FAILED";
    errno = err;
    return true;
  }

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable gateCv_;
  bool gateShut_ = false;
  int gateWaiters_ = 0;
  int down_ = 0;  // CardFails' errno, or 0
  std::optional<uint64_t> freeBytes_;
  std::vector<std::string> log_;
  std::map<Op, int> calls_;
  std::map<Op, std::map<int, int>> faults_;
  std::map<int, size_t> shortWrites_;
  std::map<int, std::string> names_;
};

// Forwards to the system's calls; a hook, when set, runs first and may fail
// the call by returning an errno value.
class HookOps : public base::FileOps {
 public:
  std::function<int(const std::string& path)> onOpen;
  std::function<int(const std::string& path)> onUnlink;

  int Open(const char* path, int flags, mode_t mode) override {
    if (onOpen) {
      if (const int err = onOpen(path); err != 0) return fail(err);
    }
    return sys().Open(path, flags, mode);
  }
  int Unlink(const char* path) override {
    if (onUnlink) {
      if (const int err = onUnlink(path); err != 0) return fail(err);
    }
    return sys().Unlink(path);
  }
  ssize_t Writev(int fd, const iovec* iov, int count) override { return sys().Writev(fd, iov, count); }
  int Fsync(int fd) override { return sys().Fsync(fd); }
  int Syncfs(int fd) override { return sys().Syncfs(fd); }
  int Close(int fd) override { return sys().Close(fd); }
  int Ftruncate(int fd, off_t length) override { return sys().Ftruncate(fd, length); }
  int Rename(const char* from, const char* to) override { return sys().Rename(from, to); }
  int RenameNoReplace(const char* from, const char* to) override { return sys().RenameNoReplace(from, to); }
  int Link(const char* from, const char* to) override { return sys().Link(from, to); }

 private:
  static base::FileOps& sys() { return base::SystemFileOps(); }
  static int fail(int err) {
    errno = err;
    return -1;
  }
};

}  // namespace rozi::testsupport
