// The file operations of the spool, gathered behind one seam so that tests can
// make any one of them fail the way a full or failing disk does.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <string>

namespace rozi::spool {

// Each member behaves like the system call it is named after: it returns what
// that call returns and leaves errno set on failure. The indirect call costs
// nothing measurable next to the system call behind it (bench/spool_bench.cpp
// compares RecordPacket with a bare writev).
class FileOps {
 public:
  virtual ~FileOps() = default;

  virtual int Open(const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t Writev(int fd, const iovec* iov, int count) = 0;
  virtual int Fsync(int fd) = 0;
  // Flushes every file of fd's file system to stable storage in one go.
  virtual int Syncfs(int fd) = 0;
  // Like close(2), the descriptor is gone afterwards even when this fails.
  virtual int Close(int fd) = 0;
  virtual int Ftruncate(int fd, off_t length) = 0;
  virtual int Rename(const char* from, const char* to) = 0;
  // A rename that fails with EEXIST rather than replace an existing target;
  // EINVAL where the file system cannot make that promise.
  virtual int RenameNoReplace(const char* from, const char* to) = 0;
  virtual int Link(const char* from, const char* to) = 0;
  virtual int Unlink(const char* path) = 0;
  // The bytes an unprivileged writer may still use on path's file system
  // (statvfs: available blocks times the fragment size).
  virtual int FreeBytes(const char* path, uint64_t& out);
};

// The real system calls. Stateless; shared by every spool.
FileOps& SystemFileOps();

// Moves from to to without ever replacing a file already named to: a rename
// that refuses an existing target, or where the file system cannot promise
// that (NFS, some FUSE), a hard link and the removal of the old name. Returns
// 0, or the errno of the call that failed (EEXIST: the name is taken).
int ClaimName(FileOps& ops, const std::string& from, const std::string& to);

// Writes every byte the vector describes, going on after short writes and
// EINTR. Returns 0, or the errno of the write that failed; the vector is used
// up as a cursor. Bytes written before a failure stay written.
int WriteAllv(FileOps& ops, int fd, iovec* iov, int count);

}  // namespace rozi::spool
