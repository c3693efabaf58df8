// An output file of rozi-cap's: written through a buffer, its first error
// kept (and said once) rather than each write checked by the caller, and cut
// back to an earlier size when a flashback voids what was written after it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/fs.hpp"

namespace rozi::cap {

class OutFile {
 public:
  OutFile() = default;
  ~OutFile() { Close(); }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  // Creates (or empties) path; append: opens it as it is, to add at its end.
  bool Open(const std::string& path, bool append = false);
  bool IsOpen() const { return fd_.valid(); }
  void Append(std::string_view text) {
    buf_.append(text);
    size_ += text.size();
    if (buf_.size() >= kFlushAt) flush();
  }
  uint64_t Size() const { return size_; }
  // Writes what is buffered and closes; false when anything failed.
  bool Close();
  // The first failure, "write PATH: reason"; empty when none.
  const std::string& Error() const { return error_; }

 private:
  static constexpr size_t kFlushAt = 256 * 1024;
  void flush();
  void fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
  }

  std::string path_;
  base::UniqueFd fd_;
  std::string buf_;
  uint64_t size_ = 0;
  std::string error_;
};

// Cuts the file at path back to size bytes; an error text, or empty.
std::string CutFile(const std::string& path, uint64_t size);

}  // namespace rozi::cap
