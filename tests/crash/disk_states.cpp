// The disk image, the plan of crash states and their builder; see
// disk_states.hpp.
#include "crash/disk_states.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "base/fs.hpp"

namespace rozi::crash {

namespace {

// Compares in blocks of up to kChunk bytes against a static block of zeros. An empty range counts
// as zero.
bool allZero(const uint8_t* p, size_t n) {
  static const uint8_t kZeros[DiskImage::kChunk] = {};
  while (n > 0) {
    const size_t k = std::min(n, sizeof kZeros);
    if (std::memcmp(p, kZeros, k) != 0) return false;
    p += k;
    n -= k;
  }
  return true;
}

// pwrite may take fewer bytes than asked, so the loop advances pointer and offset by what was
// written and retries after EINTR. Giving the offset explicitly lets callers skip over holes.
base::Status writeAll(int fd, const uint8_t* p, size_t n, uint64_t offset, const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::SysError("write", path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return base::Ok();
}

// The SplitMix64 step: every input bit spreads over the whole result, so neighbouring windows and
// numbers give unrelated generator seeds. The unsigned arithmetic is meant to wrap.
uint64_t splitmix(uint64_t x) {
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

// A number in [0, n): the same for a seed on every platform, unlike the
// standard distributions; n is far below 2^64, so the bias is nothing.
uint64_t below(std::mt19937_64& rng, uint64_t n) { return rng() % n; }

// Both ranges are half-open, so writes that only touch do not overlap: sectors 0-3 and 4-7 fail
// the second test, 4 < 4.
bool overlaps(const LogEntry& a, const LogEntry& b) {
  return a.Sector < b.Sector + b.Sectors && b.Sector < a.Sector + a.Sectors;
}

// Pads 7 to "0007" at width 4; a longer number is kept whole, never cut.
std::string padded(size_t n, int width) {
  std::string s = std::to_string(n);
  if (s.size() < static_cast<size_t>(width)) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
  return s;
}

// One random state of a window whose writes (entry indexes, in log order)
// are given.
StateSpec randomState(const WriteLog& log, const std::vector<size_t>& writes, size_t window, int k, size_t windowStart,
                      uint64_t seed) {
  // Each state gets its own generator, so leaving out or adding other states cannot shift its
  // draws. The shift keeps window and k apart as long as k stays below 65536.
  std::mt19937_64 rng(splitmix(seed ^ splitmix((uint64_t{window} << 16) ^ static_cast<uint64_t>(k))));
  const auto& entries = log.Entries();
  // Between 1 and writes.size(), so at least one write is in flight. The list must not be empty,
  // or the modulo would divide by zero.
  const size_t crash = 1 + below(rng, writes.size());  // writes before the crash point
  StateSpec s;
  s.Kind = StateKind::kRandom;
  s.Id = "rand-" + padded(window, 4) + "-" + std::to_string(k);
  s.Window = window;
  s.Upto = windowStart;
  s.CrashAt = writes[crash - 1] + 1;
  std::vector<size_t> kept;
  for (size_t i = 0; i < crash; ++i) {
    if (entries[writes[i]].Fua() || (rng() & 1) != 0) kept.push_back(writes[i]);
  }
  // Nothing kept would be the flush state before the window again.
  if (kept.empty()) kept.push_back(writes[crash - 1]);
  // A random order, but a FUA write after every earlier kept write it
  // overlaps; keys stay far below the top so that the chains cannot wrap.
  std::vector<uint64_t> key(kept.size());
  // Example: an earlier kept write has key 50 and an overlapping FUA write draws 20; the FUA write
  // is raised to 51 and sorts after it. Going in log order means key[j] is already final when it
  // is used.
  for (size_t i = 0; i < kept.size(); ++i) {
    key[i] = rng() >> 2;
    if (!entries[kept[i]].Fua()) continue;
    for (size_t j = 0; j < i; ++j) {
      if (overlaps(entries[kept[j]], entries[kept[i]])) key[i] = std::max(key[i], key[j] + 1);
    }
  }
  std::vector<size_t> order(kept.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key[a] < key[b]; });
  // The sort ordered positions in kept; Extra needs the log's entry indexes.
  for (size_t i : order) s.Extra.push_back(kept[i]);
  return s;
}

}  // namespace

// Takes over the mapping. The flags start at 0, which is right only while the mapping still holds
// nothing but zeros.
DiskImage::DiskImage(uint8_t* bytes, uint64_t size)
    : bytes_(bytes), size_(size), used_(static_cast<size_t>((size + kChunk - 1) / kChunk), 0) {}

// The source is left with a null pointer, so its destructor does not unmap the memory a second
// time.
DiskImage::DiskImage(DiskImage&& o) noexcept
    : bytes_(std::exchange(o.bytes_, nullptr)), size_(std::exchange(o.size_, 0)), used_(std::move(o.used_)) {}

DiskImage& DiskImage::operator=(DiskImage&& o) noexcept {
  if (this != &o) {
    // The length is rounded up to whole chunks exactly as Load did when mapping; size_ alone may
    // be smaller.
    if (bytes_ != nullptr) ::munmap(bytes_, (size_ + kChunk - 1) / kChunk * kChunk);
    bytes_ = std::exchange(o.bytes_, nullptr);
    size_ = std::exchange(o.size_, 0);
    used_ = std::move(o.used_);
  }
  return *this;
}

DiskImage::~DiskImage() {
  if (bytes_ != nullptr) ::munmap(bytes_, (size_ + kChunk - 1) / kChunk * kChunk);
}

base::Result<DiskImage> DiskImage::Load(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::SysError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::SysError("stat", path, errno);
  const auto size = static_cast<uint64_t>(st.st_size);
  // Refused here because mmap fails on a length of zero.
  if (size == 0) return base::Error{path + ": an empty disk image"};
  const uint64_t mapped = (size + kChunk - 1) / kChunk * kChunk;
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return base::SysError("mmap", path, errno);
  // From here on img owns the mapping, so the error returns below release it.
  DiskImage img(static_cast<uint8_t*>(p), size);
  // Read through a buffer so that the image's pages of zeros are never touched.
  std::vector<uint8_t> buf(1 << 20);
  uint64_t at = 0;
  while (at < size) {
    const ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError("read", path, errno);
    }
    if (n == 0) return base::Error{"read " + path + ": the file ended early"};
    for (size_t off = 0; off < static_cast<size_t>(n); off += kChunk) {
      const size_t len = std::min<size_t>(kChunk, static_cast<size_t>(n) - off);
      // Skipping is enough: fresh anonymous memory already reads as zeros and the chunk's flag is
      // still 0.
      if (allZero(buf.data() + off, len)) continue;
      std::memcpy(img.bytes_ + at + off, buf.data() + off, len);
      img.used_[static_cast<size_t>((at + off) / kChunk)] = 1;
    }
    at += static_cast<uint64_t>(n);
  }
  return img;
}

// Rescans each touched chunk whole, since bytes outside the range may still hold data; a chunk
// that has become all zeros turns back into a hole. Offset 4000 with length 200 touches chunks 0
// and 1. Length 0 must return early, or offset + length - 1 would wrap at offset 0.
void DiskImage::noteChunks(uint64_t offset, uint64_t length) {
  if (length == 0) return;
  for (uint64_t c = offset / kChunk; c <= (offset + length - 1) / kChunk; ++c) {
    const uint64_t from = c * kChunk;
    used_[static_cast<size_t>(c)] = allZero(bytes_ + from, static_cast<size_t>(std::min(kChunk, size_ - from))) ? 0 : 1;
  }
}

void DiskImage::Write(uint64_t offset, std::span<const uint8_t> data) {
  std::memcpy(bytes_ + offset, data.data(), data.size());
  noteChunks(offset, data.size());
}

void DiskImage::Zero(uint64_t offset, uint64_t length) {
  std::memset(bytes_ + offset, 0, static_cast<size_t>(length));
  noteChunks(offset, length);
}

base::Status DiskImage::Save(const std::string& path) const {
  // O_EXCL makes an existing file an error; its old bytes would otherwise show through the chunks
  // that are not written.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::SysError("create", path, errno);
  // Sets the full length first, so skipped chunks read as zeros and zeros at the end of the disk
  // do not shorten the file.
  if (::ftruncate(fd.get(), static_cast<off_t>(size_)) != 0) return base::SysError("truncate", path, errno);
  size_t c = 0;
  while (c < used_.size()) {
    if (used_[c] == 0) {
      ++c;
      continue;
    }
    // Joins neighbouring used chunks into one write: chunks 2 to 4 give end = 5 and the bytes from
    // 8192 up to 20480, cut at size_ for a partial last chunk.
    size_t end = c;
    while (end < used_.size() && used_[end] != 0) ++end;
    const uint64_t from = c * kChunk;
    const uint64_t to = std::min<uint64_t>(end * kChunk, size_);
    if (auto st = writeAll(fd.get(), bytes_ + from, static_cast<size_t>(to - from), from, path); !st) return st;
    c = end;
  }
  return fd.Close(path);
}

bool Changes(const LogEntry& e, bool discardZeroes) { return e.Write() || (discardZeroes && e.Discard()); }

Plan PlanStates(const WriteLog& log, const PlanOptions& options) {
  const auto& entries = log.Entries();
  Plan plan;
  std::vector<StateSpec> candidates;
  // The windows: [start, end) between flush points, the last one open to
  // the end of the log.
  size_t start = 0;
  size_t window = 0;
  std::vector<size_t> writes;
  // Plans the window [start, end). Its random states go in before its flush state, since they
  // build on start and the flush state on end; that keeps Upto from decreasing, as the builder
  // requires.
  auto closeWindow = [&](size_t end, bool atFlush) {
    writes.clear();
    for (size_t i = start; i < end; ++i) {
      if (Changes(entries[i], options.DiscardZeroes)) writes.push_back(i);
    }
    if (!writes.empty()) {
      ++plan.Windows;
      for (int k = 0; k < options.RandomPerWindow; ++k) {
        candidates.push_back(randomState(log, writes, window, k, start, options.Seed));
        ++plan.RandomCandidates;
      }
    }
    if (atFlush) {
      ++plan.FlushPoints;
      if (writes.empty()) {
        ++plan.EmptyFlushPoints;
      } else {
        StateSpec f;
        f.Kind = StateKind::kFlush;
        f.Id = "flush-" + padded(window, 4);
        f.Window = window;
        f.Upto = end;
        candidates.push_back(std::move(f));
        ++plan.FlushCandidates;
      }
    }
    // A flush entry with data at index end falls into the next window, because the closed range
    // stopped before it.
    start = end;
    // Empty windows are numbered too, so a window's number equals the count of flush entries
    // before it.
    ++window;
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].Flush()) closeWindow(i, true);
  }
  closeWindow(entries.size(), false);

  if (options.MaxStates == 0 || candidates.size() <= options.MaxStates) {
    plan.States = std::move(candidates);
  } else {
    // Evenly over the run: the middle of each of MaxStates equal stretches.
    const size_t n = candidates.size(), m = options.MaxStates;
    // With n = 10 and m = 3 this picks candidates 1, 5 and 8. As n > m here, the indexes strictly
    // increase and no candidate is moved from twice.
    for (size_t i = 0; i < m; ++i) plan.States.push_back(std::move(candidates[(2 * i + 1) * n / (2 * m)]));
  }
  StateSpec last;
  last.Kind = StateKind::kFinal;
  last.Id = "final";
  last.Window = window > 0 ? window - 1 : 0;
  last.Upto = entries.size();
  plan.States.push_back(std::move(last));
  return plan;
}

// The log is held by reference and must outlive the builder; the image is taken over as the
// cursor.
StateBuilder::StateBuilder(const WriteLog& log, DiskImage base, bool discardZeroes)
    : log_(log), cursor_(std::move(base)), discardZeroes_(discardZeroes) {}

base::Status StateBuilder::Build(const StateSpec& state, const std::string& path) {
  const auto& entries = log_.Entries();
  // Applied writes cannot be undone. An equal Upto is fine: a window's random states share theirs.
  if (state.Upto < at_) {
    return base::Error{"state " + state.Id + " lies before the cursor (entry " + std::to_string(at_) + ")"};
  }
  for (; at_ < state.Upto; ++at_) {
    const LogEntry& e = entries[at_];
    if (e.Write()) {
      cursor_.Write(log_.ByteOffset(e), log_.Data(e));
    } else if (discardZeroes_ && e.Discard()) {
      cursor_.Zero(log_.ByteOffset(e), log_.ByteLength(e));
    }
  }
  // The extra writes go to the saved file, not to cursor_, so the next state does not inherit
  // them.
  if (auto st = cursor_.Save(path); !st) return st;
  if (state.Extra.empty()) return base::Ok();
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return base::SysError("open", path, errno);
  std::vector<uint8_t> zeros;
  for (size_t i : state.Extra) {
    const LogEntry& e = entries[i];
    std::span<const uint8_t> data = log_.Data(e);
    // An entry without write data here is a discard, which the plan includes only with
    // DiscardZeroes set; plan and builder must therefore be given the same choice.
    if (!e.Write()) {
      zeros.assign(static_cast<size_t>(log_.ByteLength(e)), 0);
      data = zeros;
    }
    if (auto st = writeAll(fd.get(), data.data(), data.size(), log_.ByteOffset(e), path); !st) return st;
  }
  return fd.Close(path);
}

}  // namespace rozi::crash
