// The system's side of the file-operation seam.
#include "base/file_ops.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.hpp"

namespace rozi::base {

// Counts the blocks open to unprivileged users (f_bavail), not the reserve kept for root: 1000
// blocks of 4096 bytes give 4096000. On failure out is left untouched and errno tells why.
int FileOps::FreeBytes(const char* path, uint64_t& out) {
  struct statvfs sv {};
  if (::statvfs(path, &sv) != 0) return -1;
  out = static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize);
  return 0;
}

namespace {

// Passes each call straight to the system and keeps its convention of -1 with errno set. Nothing
// is retried here; interrupted or short writes are the business of WriteAllv.
class SystemOps final : public FileOps {
 public:
  int Open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  ssize_t Writev(int fd, const iovec* iov, int count) override { return ::writev(fd, iov, count); }
  int Fsync(int fd) override { return ::fsync(fd); }
  int Syncfs(int fd) override { return ::syncfs(fd); }
  int Close(int fd) override { return ::close(fd); }
  int Ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
  int Rename(const char* from, const char* to) override { return ::rename(from, to); }
  // The kernel checks for an existing target and renames in one step, so no other process can
  // create the name in between; a taken name fails with EEXIST.
  int RenameNoReplace(const char* from, const char* to) override {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  }
  int Link(const char* from, const char* to) override { return ::link(from, to); }
  int Unlink(const char* path) override { return ::unlink(path); }
};

}  // namespace

// Built on first use, which the language makes safe across threads, and shared by all callers
// since it holds no state.
FileOps& SystemFileOps() {
  static SystemOps ops;
  return ops;
}

// Gives from the name to without ever overwriting an existing file. Returns 0 or the errno of the
// step that failed.
int ClaimName(FileOps& ops, const std::string& from, const std::string& to) {
  if (ops.RenameNoReplace(from.c_str(), to.c_str()) == 0) return 0;
  const int err = errno;
  // These three codes can mean that the kernel or file system lacks the no-replace rename, so a
  // hard link is tried instead. Others, such as EEXIST, are the final answer. link also refuses a
  // taken name, which keeps the promise.
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  if (ops.Link(from.c_str(), to.c_str()) != 0) return errno;
  // The file is complete under its new name; a leftover old name is harmless.
  (void)ops.Unlink(from.c_str());
  return 0;
}

// A rename survives a power cut only once the directory itself is flushed. This is best effort: a
// failure is not reported, as the file is already in place.
void SyncDirOf(const std::string& path) {
  UniqueFd dir(::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
}

// Writes a temporary file beside the target, flushes it, then renames it, so a reader of path sees
// the old content or the new, never a part. The flush must precede the rename, or a crash could
// leave the new name on missing data. Calls for one path must not overlap, as they share the
// temporary name.
Status AtomicReplace(const std::string& path, std::string_view data, const AtomicReplaceOptions& options,
                     FileOps& ops) {
  const std::string tmp = path + ".tmp";
  // O_TRUNC clears what an interrupted earlier call may have left under this name.
  UniqueFd fd(ops.Open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.Mode));
  if (!fd.valid()) return SysError("open", tmp, errno);
  Status result;
  iovec iov{const_cast<char*>(data.data()), data.size()};
  // The mode given to open is cut by the umask and ignored for an existing file, so it is set
  // again here.
  if (::fchmod(fd.get(), options.Mode) != 0) {
    // errno is saved before Close can change it. release gives up ownership first, so that
    // UniqueFd does not close the descriptor a second time.
    const int err = errno;
    (void)ops.Close(fd.release());
    result = SysError("chmod", tmp, err);
  } else if (const int werr = WriteAllv(ops, fd.get(), &iov, 1); werr != 0) {
    (void)ops.Close(fd.release());
    result = SysError("write", tmp, werr);
  } else if (ops.Fsync(fd.get()) != 0) {
    const int ferr = errno;
    (void)ops.Close(fd.release());
    result = SysError("fsync", tmp, ferr);
  } else if (ops.Close(fd.release()) != 0) {
    result = SysError("close", tmp, errno);
  } else {
    const int rerr =
        options.NoReplace ? ClaimName(ops, tmp, path) : (ops.Rename(tmp.c_str(), path.c_str()) == 0 ? 0 : errno);
    if (rerr == 0) {
      SyncDirOf(path);
      return Ok();
    }
    result = SysError("rename", tmp + " " + path, rerr);
  }
  (void)ops.Unlink(tmp.c_str());
  return result;
}

// Writes all buffers in order, resuming after short writes; returns 0 or an errno. The caller's
// iov array is altered on the way and cannot be reused.
int WriteAllv(FileOps& ops, int fd, iovec* iov, int count) {
  for (;;) {
    // Empty buffers are skipped first, so that a result of 0 from Writev can only mean no
    // progress.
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
    // With buffers of 5 and 3 bytes and 6 written, the first is dropped and done falls to 1; the
    // second then starts one byte further on with 2 bytes left.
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

}  // namespace rozi::base
