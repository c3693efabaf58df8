// The write log's reader; see write_log.hpp.
#include "crash/write_log.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fs.hpp"

namespace rozi::crash {

namespace {

constexpr size_t kSuperBytes = 8 * 3 + 4;
constexpr size_t kEntryHeaderBytes = 8 * 4;

// Builds the value from the highest byte down, so neither the host's byte order nor the alignment
// of p matters: bytes 00 02 give 0x200. At most 8 bytes fit.
uint64_t le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

// Owns the mapped bytes. It can't be copied, as a second owner would unmap them twice; copies of a
// WriteLog share one through map_, and spans from Data() hold only while one of them lives.
struct WriteLog::Mapping {
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (bytes != nullptr) ::munmap(const_cast<uint8_t*>(bytes), size);
  }
};

base::Result<WriteLog> WriteLog::Read(const std::string& path, uint64_t diskBytes) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::SysError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::SysError("stat", path, errno);
  const auto size = static_cast<uint64_t>(st.st_size);
  // Covers the super's reads below, which reach byte 28, and keeps an empty file from mmap, which
  // refuses a length of 0.
  if (size < kSuperBytes) return base::Error{path + ": not a write log (" + std::to_string(size) + " bytes)"};

  auto map = std::make_shared<Mapping>();
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (p == MAP_FAILED) return base::SysError("mmap", path, errno);
  map->bytes = static_cast<const uint8_t*>(p);
  map->size = size;
  const uint8_t* b = map->bytes;

  WriteLog log;
  if (const uint64_t magic = le(b, 8); magic != kLogMagic) {
    return base::Error{path + ": not a write log (magic " + hex(magic) + ")"};
  }
  if (const uint64_t version = le(b + 8, 8); version != kLogVersion) {
    return base::Error{path + ": write log of version " + std::to_string(version) + ", not 1"};
  }
  log.declared_ = le(b + 16, 8);
  const uint64_t ss = le(b + 24, 4);
  // The lower bound also keeps 0 out of the divisions below. A power of two shares no bit with its
  // predecessor: 512 & 511 is 0, 1000 & 999 is 992.
  if (ss < 512 || ss > 65536 || (ss & (ss - 1)) != 0) {
    return base::Error{path + ": write log with a sector size of " + std::to_string(ss)};
  }
  log.sectorSize_ = static_cast<uint32_t>(ss);
  const uint64_t diskSectors = diskBytes / ss;

  uint64_t at = ss;
  for (;;) {
    const std::string where = "entry " + std::to_string(log.entries_.size()) + " at byte " + std::to_string(at);
    // A file shorter than one sector ends here at entry 0, as a log without entries and not as an
    // error.
    if (at + kEntryHeaderBytes > size) {
      log.stop_ = at == size ? "the end of the log" : where + ": the log ends inside its header";
      break;
    }
    LogEntry e;
    e.At = at;
    e.Sector = le(b + at, 8);
    e.Sectors = le(b + at + 8, 8);
    e.Flags = le(b + at + 16, 8);
    e.DataLen = le(b + at + 24, 8);
    // Each test names a way a torn or stale tail shows itself.
    if (e.Flags == 0 && e.Sectors == 0) {
      log.stop_ = where + ": writes nothing and has no flag (zeros)";
      break;
    }
    if ((e.Flags & ~kKnownFlags) != 0) {
      log.stop_ = where + ": unknown flags " + hex(e.Flags);
      break;
    }
    // Subtracts because Sector + Sectors could wrap; the first test keeps the difference from
    // going below 0. On 256 sectors, one sector at 256 fails, as 256 > 255.
    if (e.Sectors > diskSectors || e.Sector > diskSectors - e.Sectors) {
      log.stop_ = where + ": sectors " + std::to_string(e.Sector) + "+" + std::to_string(e.Sectors) +
                  " beyond the disk's " + std::to_string(diskSectors);
      break;
    }
    uint64_t dataBytes = 0;
    if (e.Mark()) {
      if (e.DataLen > ss * 64) {
        log.stop_ = where + ": a mark of " + std::to_string(e.DataLen) + " bytes";
        break;
      }
      // Rounds up to whole sectors: 9 bytes take 512 when ss is 512. The cap above keeps the sum
      // from wrapping.
      dataBytes = (e.DataLen + ss - 1) / ss * ss;
    } else if (!e.Discard()) {
      // A flush without sectors gets 0 here, while a write that also carries the flush flag keeps
      // its data.
      dataBytes = e.Sectors * ss;
    }
    const uint64_t next = at + ss + dataBytes;
    if (next > size) {
      log.stop_ = where + ": cut short, " + std::to_string(size - at) + " of its " + std::to_string(ss + dataBytes) +
                  " bytes in the log";
      break;
    }
    // Write() takes a DataAt of 0 as no data, which no real offset can be, since the super lies
    // there.
    if (dataBytes > 0) e.DataAt = at + ss;
    log.entries_.push_back(e);
    at = next;
  }
  log.map_ = std::move(map);
  return log;
}

std::span<const uint8_t> WriteLog::Data(const LogEntry& e) const {
  if (!e.Write()) return {};
  return {map_->bytes + e.DataAt, static_cast<size_t>(e.Sectors * sectorSize_)};
}

}  // namespace rozi::crash
