// Crash states of a disk from its write log: which states to make (a plan)
// and making them (a builder). A state is the disk as it may be found after
// a power cut:
//   - at a flush point: the disk at the start plus every write logged before
//     the flush (all of them completed before it, so the flush made them
//     durable);
//   - between two flush points (a window): a random crash point in the
//     window, and of the window's writes before it every FUA write and a
//     random subset of the others, applied in a random order, since a
//     volatile write cache may have kept any of them, in any order. A FUA
//     write is durable when it completes, so it is applied after every
//     earlier write kept that overlaps it: nothing older may land on it
//     later;
//   - the final state: every write of the log, the disk as the logged run
//     left it.
// A flush entry that carries data (a write with a preflush) is a flush
// point before its own data; its data belongs to the window it opens.
//
// The builder keeps one cursor image that only moves forward through the
// log; each state is a copy of the cursor plus its random writes, so no
// state costs a replay from the start.
// One thread: the plan is data; a builder belongs to the thread that builds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "crash/write_log.hpp"

namespace rozi::crash {

// A disk image in memory, in an anonymous mapping so that a large, mostly
// empty disk costs only the pages written. It knows which of its chunks hold
// anything but zeros, so a copy to a file writes only those.
class DiskImage {
 public:
  static constexpr uint64_t kChunk = 4096;

  // The image in the file at path (its size is the disk's).
  static base::Result<DiskImage> Load(const std::string& path);
  DiskImage(DiskImage&&) noexcept;
  DiskImage& operator=(DiskImage&&) noexcept;
  DiskImage(const DiskImage&) = delete;
  DiskImage& operator=(const DiskImage&) = delete;
  ~DiskImage();

  uint64_t Size() const { return size_; }
  std::span<const uint8_t> Bytes() const { return {bytes_, static_cast<size_t>(size_)}; }
  // offset + data.size() must lie within the disk (the log's reader sees to it).
  void Write(uint64_t offset, std::span<const uint8_t> data);
  void Zero(uint64_t offset, uint64_t length);
  // Writes the image to a new file at path, sparse: chunks of zeros stay holes.
  base::Status Save(const std::string& path) const;

 private:
  DiskImage(uint8_t* bytes, uint64_t size);
  void noteChunks(uint64_t offset, uint64_t length);

  uint8_t* bytes_ = nullptr;
  uint64_t size_ = 0;
  std::vector<uint8_t> used_;  // per chunk: 1 when it holds anything but zeros
};

enum class StateKind { kFlush, kRandom, kFinal };

struct StateSpec {
  StateKind Kind = StateKind::kFlush;
  std::string Id;     // flush-W, rand-W-K, final
  size_t Window = 0;  // flush-W ends window W; rand-W-K crashes inside it
  // Every write of the entries before Upto is on the disk.
  size_t Upto = 0;
  // A random state's crash point: the entries [Upto, CrashAt) were in
  // flight, and of them Extra are on the disk, applied in this order.
  size_t CrashAt = 0;
  std::vector<size_t> Extra;
};

struct PlanOptions {
  uint64_t Seed = 1;
  int RandomPerWindow = 2;
  size_t MaxStates = 0;  // 0: every candidate; the final state is always planned beyond it
  // A discard zeroes what it covers; otherwise it changes nothing (qemu's
  // default, discard=ignore, never passes one on to the image).
  bool DiscardZeroes = false;
};

struct Plan {
  std::vector<StateSpec> States;  // in log order (Upto never decreasing), the final state last
  size_t FlushPoints = 0;         // flush entries in the log
  size_t EmptyFlushPoints = 0;    // with no write since the one before: the same disk, not planned
  size_t Windows = 0;             // windows holding at least one write
  size_t FlushCandidates = 0;
  size_t RandomCandidates = 0;
};

// Whether the entry changes the disk under these options.
bool Changes(const LogEntry& e, bool discardZeroes);

// The states to check: the candidates (flush states, RandomPerWindow random
// states per window), evenly thinned to MaxStates when there are more, then
// the final state. A random state depends only on the seed, its window and
// its number, not on the other options.
Plan PlanStates(const WriteLog& log, const PlanOptions& options);

class StateBuilder {
 public:
  StateBuilder(const WriteLog& log, DiskImage base, bool discardZeroes);

  // Writes the disk of the state to a new file at path. States come in the
  // plan's order: the cursor never goes back.
  base::Status Build(const StateSpec& state, const std::string& path);
  // The cursor: the disk with every entry before Position() applied.
  const DiskImage& Cursor() const { return cursor_; }
  size_t Position() const { return at_; }

 private:
  const WriteLog& log_;
  DiskImage cursor_;
  bool discardZeroes_;
  size_t at_ = 0;
};

}  // namespace rozi::crash
