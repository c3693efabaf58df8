// The lap history's feeder: the laps the player drives, read off the
// datagrams as the capture writer records them (laps::LapFollower, the same
// rules as rozi-cap's) and kept in the lap history (history::HistoryWriter)
// once each is known in full, so that they outlive the captures the uploader
// deletes.
//
// The capture writer hands each recorded datagram to Recorded, which copies
// it into a queue of its own and returns: the history never holds up the
// recording, and never the intake. A thread of its own reads the queue and
// commits each lap in one transaction. What does not fit the queue (a card so
// slow that a lap's commit takes longer than the queue bridges) is counted as
// skipped, and the laps it touched may then lack a stretch.
//
// Threads: Recorded from the capture writer; Figures from any thread; the
// reading and committing on the history's own thread. Locks: the queue's
// own (record_queue.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "base/histogram.hpp"
#include "base/time.hpp"
#include "history/history.hpp"
#include "laps/laps.hpp"
#include "spool/record_queue.hpp"
#include "spool/recorder.hpp"

namespace rozi::live {

class Hub;

// The file of the lap history below the spool directory: beside raw/ and
// batches/, under the spool's lock.
std::string HistoryPathOf(const std::string& spoolDir);

// About 20 s of the game's traffic: room for a lap's commit on a slow card.
inline constexpr size_t kHistoryQueueBytes = 8 * 1024 * 1024;
// The history yields to recording: with less free space than the spool's
// reserve and this much more (a few captures), it gives back the difference.
inline constexpr uint64_t kHistoryYieldMargin = 32 * 1024 * 1024;

struct HistoryOptions {
  uint64_t MaxBytes = 0;      // the cap; 0 keeps no history
  uint64_t MinFreeBytes = 0;  // the spool's space reserve
  // Free bytes on the history's file system; empty: statvfs of its directory.
  std::function<uint64_t()> FreeBytes;
  // The captures a service of an earlier version left in the spool (its
  // raw/ directory): read into the history once, on a thread of their own.
  // Empty: none.
  std::string ImportFrom;
  // Each lap kept as it is driven (not the imported ones) is broadcast here
  // once committed, as the HTTP API gives it (history/lap_json.hpp) with its
  // session's key, track and type: the live stream of laps. Null: none.
  Hub* LapEvents = nullptr;
};

struct HistoryFigures {
  std::atomic<uint64_t> lapsKept{0};          // laps committed (a lap again after a flashback counts again)
  std::atomic<uint64_t> failures{0};          // commits that failed (the lap is not kept)
  std::atomic<uint64_t> datagramsSkipped{0};  // recorded, but the history's queue was full
  std::atomic<uint64_t> yields{0};            // prunes to make room for recording
  std::atomic<uint64_t> lapsImported{0};      // laps read from captures left by an earlier version
  base::DurationHistogram commits;            // time of each lap's commit (its flushes, its prune)
};

// What a lap of the reader becomes in the history.
history::LapRecord HistoryLapOf(const laps::Lap& lap, std::span<const laps::TracePoint> points);

class LapHistory final : public spool::RecordObserver, private laps::LapSink {
 public:
  // Not yet keeping anything: Recorded queues until Start.
  explicit LapHistory(size_t queueBytes = kHistoryQueueBytes);
  // Reads what is queued, ends every session (the lap in force is kept as
  // cut off), then ends the thread.
  ~LapHistory();
  LapHistory(const LapHistory&) = delete;
  LapHistory& operator=(const LapHistory&) = delete;

  // Starts the history's thread, which opens the history at path (or, with
  // no cap, empties one kept before) and then keeps laps. Its failures are
  // logged; the history then keeps nothing and Recorded drops what it gets.
  void Start(const std::string& path, HistoryOptions options);
  // Reads what is queued, ends every session and ends the thread; the
  // service's call once the capture writer has written its last datagram.
  // False at the deadline (a card whose flushes hang): the thread is left
  // running, and this object must then outlive the process.
  bool Stop(std::chrono::steady_clock::time_point deadline);
  // The thread has ended (Start found nothing to keep, or Stop ran).
  bool Done() const;

  void Recorded(std::span<const spool::QueuedRecord> records) override;

  const HistoryFigures& Figures() const { return figures_; }
  // Bytes of datagrams waiting to be read for laps; 0 once every datagram
  // handed over was read and each lap it ended committed and told.
  size_t QueuedBytes() const { return queue_.Bytes(); }

 private:
  void run(std::stop_token stop, const std::string& path);
  void LapDone(const laps::SessionLaps& s, const laps::Lap& lap, std::span<const laps::TracePoint> points) override;
  void LapsDropped(const laps::SessionLaps& s, int fromNumber) override;
  void failed(const base::Error& err);
  // Tells LapEvents of a lap just committed.
  void publish(const history::SessionInfo& s, const history::LapRecord& lap);
  // The captures of ImportFrom, once; the marker file says it was done.
  void import(std::stop_token stop, const std::string& historyPath);
  // Gives back what recording needs when the disk runs low.
  void yieldSpace();

  HistoryFigures figures_;
  spool::RecordQueue queue_;
  std::atomic<bool> off_{false};  // the history could not be opened: drop what comes
  // The history thread's own.
  std::unique_ptr<history::HistoryWriter> writer_;
  HistoryOptions options_;
  laps::LapFollower follower_;
  base::MonoTime lastFailureLine_{};  // at most one log line a minute
  base::MonoTime nextSpaceCheck_{};
  mutable std::mutex doneMu_;  // guards done_
  std::condition_variable doneCv_;
  bool done_ = false;    // the thread has ended
  std::jthread thread_;  // last: started by Start, once everything above exists
};

}  // namespace rozi::live
