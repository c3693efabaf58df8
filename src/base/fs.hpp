// File-system helpers shared by the configuration store, the spool and the
// uploader: path joining and cleaning, directory trees with a mode, reads to
// the end of a file, an owning file descriptor, and a lock across processes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace rozi::base {

// Lexical cleaning: duplicate separators and "." elements removed, ".."
// resolved where possible; "" becomes ".".
std::string CleanPath(std::string_view path);
// Joins the non-empty parts with "/" and cleans the result.
std::string JoinPath(std::initializer_list<std::string_view> parts);
// Everything before the last element ("." for a bare name).
std::string DirName(std::string_view path);

// Creates path and every missing parent with the given mode (before the umask).
// Existing directories are accepted as they are.
Status MkdirAll(const std::string& path, mode_t mode);

Result<std::string> ReadWholeFile(const std::string& path);

// Reads fd from its current position to its end, handing each piece read to
// each (EINTR retried); stops early, without an error, when each returns
// false. A failed read: "read PATH: reason".
Status ReadToEnd(int fd, std::string_view path, const std::function<bool(std::string_view piece)>& each);
// All of fd from its current position to its end.
Result<std::string> ReadAll(int fd, std::string_view path);

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();
  // Gives up ownership without closing, for a caller that closes the fd itself.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports the result (close errors matter before a rename).
  Status Close(std::string_view path);

 private:
  int fd_ = -1;
};

// Opens path (created with mode when missing) and waits for an exclusive
// flock on it, held until the descriptor closes. An flock belongs to the open
// file, not the process: it also excludes another open in this process, and
// the kernel lets go when its holder dies, so a crash leaves no stale lock.
// Never remove the file: a waiter would then lock a file no newcomer opens.
// Errors: "open PATH: reason", "lock PATH: reason" (code ENOLCK or
// EOPNOTSUPP where the file system has no locks).
Result<UniqueFd> LockFile(const std::string& path, mode_t mode);

}  // namespace rozi::base
