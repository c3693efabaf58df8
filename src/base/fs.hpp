// File-system helpers shared by the configuration store and the spool: path
// joining and cleaning, directory trees with a mode, whole-file reads, and an
// owning file descriptor.
#pragma once

#include <sys/types.h>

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

// Writes all of data, retrying short writes and EINTR.
Status WriteAll(int fd, std::string_view data, std::string_view path);

}  // namespace rozi::base
