// Catching what the code under test logs: the process's standard error goes
// to a file for the life of a StderrToFile, and is echoed back afterwards so
// that a failing test still shows it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "support/process.hpp"

namespace rozi::testsupport {

class StderrToFile {
 public:
  explicit StderrToFile(std::string path) : path_(std::move(path)), saved_(::dup(STDERR_FILENO)) {
    const int f = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(f, STDERR_FILENO);
    ::close(f);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    const std::string caught = Text();
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, caught.data(), caught.size());
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  std::string Text() const { return ReadFileText(path_); }

 private:
  std::string path_;
  int saved_;
};

// How often part occurs in text, overlapping occurrences included.
inline size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace rozi::testsupport
