// Runs of one byte written short, so that a fuzz input of a few bytes can
// stand for a request at the server's 64 KiB and 1 MiB limits: 0xFF 0xFE, a
// count (16 bits, little-endian) and a byte stand for that many copies of the
// byte. Shared by the targets that read runs and the seeds that write them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace rozi::fuzz {

// Past the largest request the server reads (1 MiB body, 64 KiB head), with
// room to spare; expansion stops there.
inline constexpr size_t kMaxExpanded = (1 << 20) + (256 << 10);

// Expands in into out, whose memory is reused from one input to the next:
// fresh megabytes for every input would make fuzzing crawl.
inline void Expand(std::span<const uint8_t> in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size() && out.size() < kMaxExpanded;) {
    if (i + 4 < in.size() && in[i] == 0xFF && in[i + 1] == 0xFE) {
      const size_t n = in[i + 2] | (size_t{in[i + 3]} << 8);
      out.append(std::min(n, kMaxExpanded - out.size()), static_cast<char>(in[i + 4]));
      i += 5;
    } else {
      out.push_back(static_cast<char>(in[i++]));
    }
  }
}

// Appends n copies of b in the short form.
inline void AppendRun(std::string& out, size_t n, char b) {
  while (n > 0) {
    const size_t k = std::min<size_t>(n, 0xFFFF);
    out += "\xFF\xFE";
    out.push_back(static_cast<char>(k & 0xFF));
    out.push_back(static_cast<char>(k >> 8));
    out.push_back(b);
    n -= k;
  }
}

}  // namespace rozi::fuzz
