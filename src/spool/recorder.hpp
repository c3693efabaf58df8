// The capture writer: the intake queues each datagram in memory (Enqueue,
// record_queue.hpp) and goes straight back to its socket; this writer's own
// thread records them, in arrival order, a run at a time: what gathered in
// one write (Spool::RecordRun), and on its own with Spool::RecordPacket the
// datagram that starts a capture or is due a reading of the free space. It
// makes the open capture durable once a second (Spool::SyncCapture), so a power cut
// costs at most about the last second of play. A stalled card stalls only
// this thread: the queue holds kRecordQueueBytes, about 75 s of the game's
// traffic, before anything is given up, and what is given up is counted and
// logged.
//
// A capture that cannot be created, written or flushed never costs a datagram
// that memory can keep: the datagram that met the failure and every one
// behind it stay queued, and the writer tries again after a pause that grows
// from 100 ms to 5 s, so a card that fails for less time than the queue
// bridges loses nothing. The capture that met the failure is finished by the
// closing task (closer.hpp). Failures are counted and logged, rationed
// (failure_report.hpp).
//
// The writer also ends a capture one capture period old when no datagram
// comes to end it (the game paused or stopped): while idle it wakes when the
// open capture falls due. The period is measured on the datagrams' own
// clock, carried on by the real one since the last datagram.
//
// A failure of the writer (a capture that cannot be created or written, the
// space reserve reached) goes to the spool's ErrorOutlet at once, so the
// live state shows it while the datagrams keep coming.
//
// Threads: Enqueue from the intake; WaitIdle and QueuedRecords from
// any thread; the writing on the recorder's own thread.
// Locks: CaptureRecorder::mu serves the wake-ups of WaitIdle. The queue and
// the error outlet have locks of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "base/time.hpp"
#include "spool/failure_report.hpp"
#include "spool/record_queue.hpp"
#include "spool/stats.hpp"

namespace rozi::spool {

// What the writer records into: the spool's current capture (spool.hpp),
// which the writer's thread alone writes.
class CaptureSink {
 public:
  // Appends the datagram to the capture of its session (see Spool).
  virtual base::Status RecordPacket(std::string_view session, std::span<const uint8_t> datagram,
                                    const base::TimePoint& receivedAt) = 0;
  // Appends the longest leading part of records that can go into the open
  // capture as it stands, in one write; recorded says how many. None when
  // the first needs RecordPacket (see Spool::RecordRun). A failure records
  // none of them.
  virtual base::Status RecordRun(std::span<const QueuedRecord> records, size_t& recorded) = 0;
  // Whether the last failed RecordPacket was a refusal for the space
  // reserve rather than a failure of the storage.
  virtual bool LastRecordRefused() const = 0;
  // Makes what was recorded durable; the writer's call once a second.
  virtual base::Status SyncCapture() = 0;
  // When the open capture falls due, on the datagrams' clock; none when no
  // capture is open.
  virtual std::optional<base::MonoTime> CaptureDueAt() = 0;
  // Ends the open capture when it is due at now (the datagrams' clock).
  virtual void EndCaptureIfDue(base::MonoTime now) = 0;

 protected:
  ~CaptureSink() = default;
};

// Hears the datagrams once they stand in their capture, on the writer's
// thread, in the order recorded, a run at a time (the service's lap history
// reads laps off them). It must not wait: the writer's pace is the
// recording's. The views are valid for the call only.
class RecordObserver {
 public:
  virtual void Recorded(std::span<const QueuedRecord> records) = 0;

 protected:
  ~RecordObserver() = default;
};

// The game sends about 420 kB a second; 32 MiB hold 75 s of it.
inline constexpr size_t kRecordQueueBytes = 32 * 1024 * 1024;
// How often the open capture is flushed to stable storage while it grows.
inline constexpr std::chrono::seconds kCaptureSyncPeriod{1};
// After writing, the writer waits this long for more datagrams to gather.
inline constexpr std::chrono::milliseconds kGatherPeriod{50};
// At most one log line about datagrams given up per this interval.
inline constexpr std::chrono::seconds kGivenUpLogInterval{60};

class CaptureRecorder {
 public:
  // observer: told of each datagram recorded; may be null.
  CaptureRecorder(CaptureSink& sink, SpoolStats& stats, ErrorOutlet& errors, size_t boundBytes,
                  RecordObserver* observer = nullptr);
  // Records everything still queued, then ends the thread.
  ~CaptureRecorder();
  CaptureRecorder(const CaptureRecorder&) = delete;
  CaptureRecorder& operator=(const CaptureRecorder&) = delete;

  // Queues the datagram for recording; never waits for storage. Fails only
  // when the queue is full: the datagram is given up (counted in the stats).
  base::Status Enqueue(std::string_view session, std::span<const uint8_t> datagram, const base::TimePoint& receivedAt);

  // Waits until everything queued so far is written (or the deadline); false
  // at the deadline.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);
  size_t QueuedBytes() const { return queue_.Bytes(); }
  size_t QueuedRecords() const { return queue_.Records(); }

 private:
  void run(std::stop_token stop);
  void noteRoomAgain();

  CaptureSink& spool_;
  SpoolStats& stats_;
  ErrorOutlet& errors_;
  const size_t boundBytes_;
  RecordObserver* const observer_;
  RecordQueue queue_;

  std::mutex mu;  // WaitIdle waits on it
  std::condition_variable_any cv_;

  // The intake's own: datagrams given up, and when that was last logged.
  uint64_t givenUpLogged_ = 0;
  base::MonoTime givenUpLineAt_{};
  bool givenUpLined_ = false;

  // The writer's own: datagrams given up as of its last "room again" line,
  // its account of failures and its pause before the next try.
  uint64_t givenUpClosed_ = 0;
  FailureReport report_;
  RetryPause pause_;

  std::jthread worker_;  // last: started once everything above exists
};

}  // namespace rozi::spool
