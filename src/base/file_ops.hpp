// The file operations of the configuration store and the spool, gathered
// behind one seam so that tests can make any one of them fail the way a full
// or failing disk does, and the one way a file is published complete:
// AtomicReplace.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace rozi::base {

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

// Flushes the directory that holds path, so that a name given in it survives a
// power cut. Best effort: the data itself is already on stable storage.
void SyncDirOf(const std::string& path);

struct AtomicReplaceOptions {
  mode_t Mode = 0600;  // also forced on a temporary file left behind with other permissions
  // Never over an existing file: a name already taken is reported as EEXIST.
  bool NoReplace = false;
};

// Writes data so that path holds it complete or not at all: into path + ".tmp"
// (created, or truncated), flushed to stable storage, closed, moved to path
// (over a file there unless NoReplace), and the directory flushed. After any
// failure the temporary file is removed: it would only take space a full disk
// does not have. Errors name the operation and the file: "fsync X.tmp: ...".
Status AtomicReplace(const std::string& path, std::string_view data, const AtomicReplaceOptions& options = {},
                     FileOps& ops = SystemFileOps());

// Writes every byte the vector describes, going on after short writes and
// EINTR. Returns 0, or the errno of the write that failed; the vector is used
// up as a cursor. Bytes written before a failure stay written.
int WriteAllv(FileOps& ops, int fd, iovec* iov, int count);

}  // namespace rozi::base
