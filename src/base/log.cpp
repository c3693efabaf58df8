// One write per line, so lines from different threads never interleave.
#include "base/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/time.hpp"

namespace rozi::base {

void LogLine(std::string_view message) {
  std::string line = LocalLogStamp();
  line.push_back(' ');
  line.append(message);
  // The stamp and space already make the line non-empty, so back() is valid even for an empty
  // message.
  if (line.back() != '\n') line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  // A short write is continued from where it stopped; an error drops the rest of the line.
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Fatal(std::string_view message) {
  LogLine(message);
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace rozi::base
