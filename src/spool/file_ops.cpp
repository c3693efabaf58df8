// The system's side of the file-operation seam.
#include "spool/file_ops.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace rozi::spool {

int FileOps::FreeBytes(const char* path, uint64_t& out) {
  struct statvfs sv {};
  if (::statvfs(path, &sv) != 0) return -1;
  // Both factors are widened before they are multiplied, so the product is formed in 64 bits even
  // where the system's own types are narrower. A failed statvfs returns earlier and leaves out
  // untouched.
  out = static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
  return 0;
}

namespace {

// Forwards straight to the system, so errno reaches the caller as the call left it; FreeBytes is
// inherited from the base.
class SystemOps final : public FileOps {
 public:
  int Open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  ssize_t Writev(int fd, const iovec* iov, int count) override { return ::writev(fd, iov, count); }
  int Fsync(int fd) override { return ::fsync(fd); }
  int Syncfs(int fd) override { return ::syncfs(fd); }
  int Close(int fd) override { return ::close(fd); }
  int Ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
  int Rename(const char* from, const char* to) override { return ::rename(from, to); }
  int RenameNoReplace(const char* from, const char* to) override {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  }
  int Link(const char* from, const char* to) override { return ::link(from, to); }
  int Unlink(const char* path) override { return ::unlink(path); }
};

}  // namespace

FileOps& SystemFileOps() {
  // Constructed once, on the first call, even when several threads arrive together.
  static SystemOps ops;
  return ops;
}

int ClaimName(FileOps& ops, const std::string& from, const std::string& to) {
  if (ops.RenameNoReplace(from.c_str(), to.c_str()) == 0) return 0;
  const int err = errno;
  // Only these errors lead to the link; others, EEXIST among them, go back at once.
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  // link refuses an existing target too, so the fallback never replaces a file either.
  if (ops.Link(from.c_str(), to.c_str()) != 0) return errno;
  // The file is complete under its new name; a leftover old name is harmless.
  (void)ops.Unlink(from.c_str());
  return 0;
}

int WriteAllv(FileOps& ops, int fd, iovec* iov, int count) {
  for (;;) {
    // Empty entries go first: a vector of nothing else would make Writev return 0, which counts as
    // EIO below.
    while (count > 0 && iov->iov_len == 0) {
      ++iov;
      --count;
    }
    if (count == 0) return 0;
    const ssize_t n = ops.Writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A regular file never takes zero bytes of a non-empty write; do not spin.
    if (n == 0) return EIO;
    auto done = static_cast<size_t>(n);
    // Steps over entries written whole, then trims the one cut short: with entries of 10 and 20
    // bytes and n = 14, the first is passed, done drops to 4, and the second starts 4 bytes
    // further on with 16 left.
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
}

}  // namespace rozi::spool
