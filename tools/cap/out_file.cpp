// OutFile; see out_file.hpp.
#include "cap/out_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.hpp"

namespace rozi::cap {

// Opens, drains and closes an output file whose text is gathered in memory first. A failure in any
// step is kept by fail(), stops later writes, and comes out as the result of Close().
bool OutFile::Open(const std::string& path, bool append) {
  Close();
  path_ = path;
  error_.clear();
  buf_.clear();
  size_ = 0;
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  fd_ = base::UniqueFd(::open(path.c_str(), flags, 0666));
  if (!fd_.valid()) {
    fail(base::SysError("open", path, errno).text);
    return false;
  }
  struct stat st {};
  // Appending counts from the bytes already there, so Size() is the file's length including what
  // is still buffered.
  if (append && ::fstat(fd_.get(), &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

void OutFile::flush() {
  size_t done = 0;
  while (fd_.valid() && error_.empty() && done < buf_.size()) {
    const ssize_t n = ::write(fd_.get(), buf_.data() + done, buf_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fail(base::SysError("write", path_, errno).text);
      break;
    }
    // write may take only part of the buffer, so the loop goes on from there.
    done += static_cast<size_t>(n);
  }
  buf_.clear();
}

bool OutFile::Close() {
  if (!fd_.valid()) return error_.empty();
  flush();
  if (auto st = fd_.Close(path_); !st) fail(st.error().text);
  return error_.empty();
}

std::string CutFile(const std::string& path, uint64_t size) {
  if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) return base::SysError("truncate", path, errno).text;
  return "";
}

}  // namespace rozi::cap
