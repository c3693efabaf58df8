// Reading a log of a disk's writes in the dm-log-writes format that qemu's
// blklogwrites driver writes: a super sector, then one entry per completed
// request in completion order, each a header sector followed by the sectors
// it wrote. The log is mapped, not read: the entries point into it.
//
// Layout (all little-endian): sector 0 holds the super, u64 magic, u64
// version (1), u64 nr_entries, u32 sectorsize; from sector 1 on, each entry
// starts on a sector boundary with u64 sector, u64 nr_sectors, u64 flags,
// u64 data_len (the rest of the sector is padding), then, for a write,
// nr_sectors sectors of data (to sector * sectorsize of the disk), for a
// mark data_len bytes of its text padded to a sector, for a flush or a
// discard nothing.
//
// A log qemu did not close cleanly has a super whose count lags, and may
// end inside an entry or in zeros: reading goes on to the end of the file
// or the first entry that cannot be one, and says which stopped it.
// One thread at a time; a WriteLog is read-only once made.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace rozi::crash {

inline constexpr uint64_t kLogMagic = 0x6a736677736872;
inline constexpr uint64_t kLogVersion = 1;

// An entry's flags.
inline constexpr uint64_t kFlagFlush = 1;
inline constexpr uint64_t kFlagFua = 2;
inline constexpr uint64_t kFlagDiscard = 4;
inline constexpr uint64_t kFlagMark = 8;
inline constexpr uint64_t kFlagMetadata = 16;
inline constexpr uint64_t kKnownFlags = kFlagFlush | kFlagFua | kFlagDiscard | kFlagMark | kFlagMetadata;

struct LogEntry {
  uint64_t Sector = 0;   // first disk sector it covers
  uint64_t Sectors = 0;  // how many
  uint64_t Flags = 0;
  uint64_t DataLen = 0;  // a mark's text; 0 for a write
  uint64_t At = 0;       // byte offset of its header in the log
  uint64_t DataAt = 0;   // byte offset of its data in the log; 0 when it has none

  bool Flush() const { return (Flags & kFlagFlush) != 0; }
  bool Fua() const { return (Flags & kFlagFua) != 0; }
  bool Discard() const { return (Flags & kFlagDiscard) != 0; }
  bool Mark() const { return (Flags & kFlagMark) != 0; }
  // Carries sectors of data for the disk.
  bool Write() const { return DataAt != 0 && !Mark(); }
};

class WriteLog {
 public:
  // Maps and reads the log at path. diskBytes is the size of the disk it
  // logs: an entry beyond it cannot be one. Errors: the file cannot be read,
  // is shorter than a super, or its super is not one of this format
  // ("PATH: not a write log (magic 0x...)", "... version N ...", "...
  // sector size N ...").
  static base::Result<WriteLog> Read(const std::string& path, uint64_t diskBytes);

  uint32_t SectorSize() const { return sectorSize_; }
  // What the super says; may lag behind Entries().size().
  uint64_t DeclaredEntries() const { return declared_; }
  const std::vector<LogEntry>& Entries() const { return entries_; }
  // Why reading stopped: "the end of the log", or where and what the first
  // entry that could not be one was.
  const std::string& Stop() const { return stop_; }
  // The bytes an entry writes (Sectors * SectorSize()); empty for one that
  // writes none.
  std::span<const uint8_t> Data(const LogEntry& e) const;
  uint64_t ByteOffset(const LogEntry& e) const { return e.Sector * sectorSize_; }
  uint64_t ByteLength(const LogEntry& e) const { return e.Sectors * sectorSize_; }

 private:
  struct Mapping;
  WriteLog() = default;

  std::shared_ptr<const Mapping> map_;
  uint32_t sectorSize_ = 0;
  uint64_t declared_ = 0;
  std::vector<LogEntry> entries_;
  std::string stop_;
};

}  // namespace rozi::crash
