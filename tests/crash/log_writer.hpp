// For the crash replayer's tests: writes a disk's write log in the
// dm-log-writes format (write_log.hpp), the way qemu's blklogwrites does,
// entry by entry, so that a test can also cut, pad or damage it.
#pragma once

#include <cstdint>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crash/write_log.hpp"

namespace rozi::crashtest {

class LogWriter {
 public:
  explicit LogWriter(uint32_t sectorSize = 512) : ss_(sectorSize) { bytes_.assign(ss_, '\0'); }

  // data: a whole number of sectors, for the disk at sector.
  void Write(uint64_t sector, std::span<const uint8_t> data, uint64_t flags = 0) {
    entry(sector, data.size() / ss_, flags, 0);
    bytes_.append(reinterpret_cast<const char*>(data.data()), data.size());
  }
  void Write(uint64_t sector, const std::vector<uint8_t>& data, uint64_t flags = 0) {
    Write(sector, std::span<const uint8_t>(data), flags);
  }
  void Flush() { entry(0, 0, crash::kFlagFlush, 0); }
  void Discard(uint64_t sector, uint64_t sectors) { entry(sector, sectors, crash::kFlagDiscard, 0); }
  void Mark(std::string_view text) {
    entry(0, 0, crash::kFlagMark, text.size());
    bytes_.append(text);
    pad();
  }
  size_t Entries() const { return entries_; }
  // The super's count: the number of entries unless set.
  void Declare(uint64_t n) { declared_ = n; }

  std::string Bytes() const {
    std::string b = bytes_;
    put(b, 0, crash::kLogMagic);
    put(b, 8, crash::kLogVersion);
    put(b, 16, declared_ != ~uint64_t{0} ? declared_ : entries_);
    put(b, 24, ss_, 4);
    return b;
  }
  void Save(const std::string& path) const { SaveBytes(path, Bytes()); }
  static void SaveBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static void put(std::string& b, size_t at, uint64_t v, int n = 8) {
    for (int i = 0; i < n; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  }

 private:
  void entry(uint64_t sector, uint64_t sectors, uint64_t flags, uint64_t dataLen) {
    const size_t at = bytes_.size();
    bytes_.append(ss_, '\0');
    put(bytes_, at, sector);
    put(bytes_, at + 8, sectors);
    put(bytes_, at + 16, flags);
    put(bytes_, at + 24, dataLen);
    ++entries_;
  }
  void pad() { bytes_.append((ss_ - bytes_.size() % ss_) % ss_, '\0'); }

  uint32_t ss_;
  std::string bytes_;
  size_t entries_ = 0;
  uint64_t declared_ = ~uint64_t{0};
};

}  // namespace rozi::crashtest
