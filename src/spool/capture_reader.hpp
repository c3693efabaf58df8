// Reading capture files back: the other half of the format in
// capture_format.hpp. Used by recovery at start, by rozi-cap (inspect,
// replay) and by the tests.
// A reader belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace rozi::spool {

struct CaptureRecord {
  uint64_t Offset = 0;  // of the record's header in the file
  int64_t UnixMilli = 0;
  std::span<const uint8_t> Payload;  // valid until the reader's next call
};

class CaptureReader {
 public:
  // Opens the file and checks its magic: a file that does not start with it
  // (shorter ones included) is not a capture file and an error, and so is
  // anything but a regular file ("PATH: not a regular file"), without waiting
  // on it.
  static base::Result<CaptureReader> Open(const std::string& path);

  enum class Step {
    kRecord,  // rec holds the next record
    kEnd,     // the file ended cleanly after its last record
    kCutOff,  // the file ends inside a record; see CutOff()
    // A record header no writer makes (ImpossibleRecord in capture_format.hpp),
    // as a power cut leaves behind; the file's records end before it. See
    // CutOff(), whose Why says what is wrong.
    kNotARecord,
  };
  // Reads the next record. After kEnd, kCutOff or kNotARecord, every further
  // call gives the same. Errors are read errors.
  base::Result<Step> Next(CaptureRecord& rec);

  struct Cut {
    uint64_t Offset = 0;        // where the incomplete record starts
    uint64_t Have = 0;          // bytes of it in the file
    uint64_t Need = 0;          // bytes it would take: 12, or 12 + its length once the header is whole
    const char* Why = nullptr;  // kNotARecord: what is wrong with the header
  };
  const Cut& CutOff() const { return cut_; }
  const std::string& Path() const { return path_; }

 private:
  CaptureReader(std::string path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  // Makes n bytes available at buf_[start_], fewer only at the end of the file.
  base::Result<size_t> fill(size_t n);

  std::string path_;
  base::UniqueFd fd_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;     // first unread byte in buf_
  size_t end_ = 0;       // one past the last byte read into buf_
  uint64_t offset_ = 0;  // file offset of buf_[start_]
  bool done_ = false;
  Step last_ = Step::kEnd;
  Cut cut_;
};

// Session token and start time (Unix nanoseconds) from a capture file's name,
// "%s__%d.f1cap" with or without ".open" and any directory in front, split as
// the uploader splits it (layout.hpp).
bool ParseCaptureName(std::string_view path, std::string& token, int64_t& startNanos);

}  // namespace rozi::spool
