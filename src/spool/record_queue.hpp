// The datagrams received and not yet written to a capture file, in memory, in
// arrival order. It lets the intake go on receiving while the writer waits for
// a stalled card: the socket's receive buffer bridges about ten seconds, this
// queue a minute and more.
//
// Memory is taken in chunks as records arrive and given back to the system as
// the writer empties them; an idle queue keeps one chunk. A record is copied
// once, into the chunk; the writer reads it in place.
//
// Threads: one producer (Push), one consumer (Drain, WaitUntilQueued); Bytes
// from any thread. Lock: RecordQueue::mu guards chunks_, readPos_, bytes_, records_
// and consumerWaiting_; the bytes of a record are written before it is published
// under the lock and read after it was taken under the lock, so neither side
// touches them locked.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <stop_token>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/time.hpp"

namespace rozi::spool {

// One record as the writer gets it back; its views are valid until Drain
// returns.
struct QueuedRecord {
  std::string_view Session;
  std::span<const uint8_t> Datagram;
  base::TimePoint ReceivedAt;
};

class RecordQueue {
 public:
  // Memory is taken in chunks of this size: one mapping per 256 KiB of
  // telemetry (about 0.6 s of the game's traffic).
  static constexpr size_t kChunkBytes = 256 * 1024;

  // boundBytes: the most memory the queue may hold, in whole chunks (at least
  // one).
  explicit RecordQueue(size_t boundBytes);
  ~RecordQueue();
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  // Copies the record in. False, and nothing queued, when it would take the
  // queue past its bound (or a record is larger than a chunk).
  bool Push(std::string_view session, std::span<const uint8_t> datagram, const base::TimePoint& receivedAt);
  // Push for each record, in order, under one taking of the lock; returns
  // how many were queued.
  size_t PushRun(std::span<const QueuedRecord> records);

  // Hands every record queued so far to each, oldest first, then gives back
  // the memory they took. Returns how many were taken. When each returns a
  // bool, false stops there: that record and the ones after it stay queued,
  // to be handed out again by the next Drain.
  template <class Each>
  size_t Drain(Each&& each) {
    takeRanges();
    size_t n = 0;
    for (size_t i = 0; i < ranges_.size(); ++i) {
      Range& r = ranges_[i];
      for (size_t at = r.from; at < r.to; ++n) {
        size_t size = 0;
        const QueuedRecord record = recordAt(r.data + at, size);
        if constexpr (std::is_same_v<std::invoke_result_t<Each&, const QueuedRecord&>, bool>) {
          if (!each(record)) {
            r.to = at;
            ranges_.resize(i + 1);
            releaseRanges(n);
            return n;
          }
        } else {
          each(record);
        }
        at += size;
      }
    }
    releaseRanges(n);
    return n;
  }

  // As Drain, but hands the records out in runs of at most kRunRecords, so
  // that the consumer can treat many at once (the game's traffic of a
  // gathering period is about 20; more are there only after a stall). each returns how many of the
  // run it took; fewer than all stops there: the first one not taken and the
  // ones after it stay queued, to be handed out again by the next drain.
  static constexpr size_t kRunRecords = 128;
  template <class Each>
  size_t DrainRuns(Each&& each) {
    takeRanges();
    if (run_.empty()) {
      // Taken by the first drain of this kind: a queue drained otherwise needs none.
      run_.resize(kRunRecords);
      runAt_.resize(kRunRecords);
    }
    size_t n = 0;
    size_t inRun = 0;
    // Hands out what gathered in run_; false when the consumer stopped.
    const auto handOut = [&]() -> bool {
      const size_t took = std::min(each(std::span<const QueuedRecord>(run_.data(), inRun)), inRun);
      n += took;
      if (took < inRun) {
        const RunAt stopAt = runAt_[took];
        ranges_[stopAt.range].to = stopAt.offset;
        ranges_.resize(stopAt.range + 1);
        return false;
      }
      inRun = 0;
      return true;
    };
    for (size_t i = 0; i < ranges_.size(); ++i) {
      const Range& r = ranges_[i];
      for (size_t at = r.from; at < r.to;) {
        size_t size = 0;
        run_[inRun] = recordAt(r.data + at, size);
        runAt_[inRun] = RunAt{i, at};
        at += size;
        if (++inRun == kRunRecords && !handOut()) {
          releaseRanges(n);
          return n;
        }
      }
    }
    if (inRun > 0) (void)handOut();
    releaseRanges(n);
    return n;
  }

  // Waits until a record is queued, the deadline passes or stop is requested.
  // True when records are queued.
  bool WaitUntilQueued(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

  // Bytes of records queued and not yet drained (with their bookkeeping).
  size_t Bytes() const { return bytesOut_.load(std::memory_order_relaxed); }
  // Records queued and not yet drained.
  size_t Records() const { return recordsOut_.load(std::memory_order_relaxed); }
  // Chunks held now, the one kept while idle included.
  size_t Chunks() const;

 private:
  struct Chunk {
    uint8_t* data = nullptr;
    size_t used = 0;  // bytes of published records from the start
  };
  // What the consumer reads of one chunk, taken under the lock.
  struct Range {
    const uint8_t* data;
    size_t from, to;
  };
  struct Head;  // a record's fixed part, in the chunk before its session and datagram
  // Where a record of the current run starts: its range and offset.
  struct RunAt {
    size_t range, offset;
  };

  static uint8_t* mapChunk();
  static void unmapChunk(uint8_t* data);
  void takeRanges();
  void releaseRanges(size_t records);
  static QueuedRecord recordAt(const uint8_t* at, size_t& size);
  // Push's copy, under mu.
  bool pushLocked(std::string_view session, std::span<const uint8_t> datagram, const base::TimePoint& receivedAt);

  const size_t boundChunks_;

  mutable std::mutex mu;  // guards chunks_, readPos_, bytes_, records_, consumerWaiting_
  std::condition_variable_any cv_;
  std::deque<Chunk> chunks_;  // oldest first; the producer fills the last
  size_t readPos_ = 0;        // the consumer's offset in chunks_.front()
  size_t bytes_ = 0;
  bool consumerWaiting_ = false;
  size_t records_ = 0;
  // bytes_ and records_, for readers without the lock
  std::atomic<size_t> bytesOut_{0};
  std::atomic<size_t> recordsOut_{0};

  // The consumer's own: what the current drain reads, and DrainRuns' run.
  std::vector<Range> ranges_;
  std::vector<QueuedRecord> run_;
  std::vector<RunAt> runAt_;
};

}  // namespace rozi::spool
