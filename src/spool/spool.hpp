// The local spool: the on-disk store of everything that still has to reach the
// cloud. Under its root, raw/ holds capture files (every datagram exactly as
// received, with its receive time, one file per session name and capture
// period) and batches/ holds batch files (sampled live state, one JSON document
// each, see batch.hpp). A file takes its final name (".f1cap", ".json") only
// once it is complete and on stable storage; the uploader picks up nothing else.
//
// The intake never waits for storage: it queues each datagram in memory
// (Enqueue), and the capture writer (recorder.hpp) records it on a thread of
// its own, flushing the open capture once a second so that a power cut costs
// at most about the last second. A finished capture is handed to the closing
// task (closer.hpp), which flushes, closes and renames it while the writer
// goes on in the next file.
//
// One service per spool: the root's lock file is held for the spool's life
// (a second NewSpool on the same root fails and touches nothing), and every
// open capture holds an flock of its own. At start, captures left open by a
// crash or a power cut are cut back to their last complete record and given
// their final name, and temporary batch files are removed (recovery.cpp).
//
// A reserve of free space is kept (SpoolOptions::MinFreeBytes): below it no
// capture or batch is written, and recording resumes by itself once there is
// room again. Nothing is ever deleted to make room.
//
// Threads: the intake loop calls Enqueue for every datagram, in arrival
// order; the capture writer alone writes captures: RecordRun, RecordPacket and
// SyncCapture for them, and EndCaptureIfDue when no datagram comes to end a
// capture that is due; the batch writer calls SaveBatch; HTTP handlers call
// Counts; the service lifecycle calls Close after serving.
// Lock: Spool::mu guards the capture being written (capture, capturePath,
// captureSession, captureStarted, captureEnd, writebackFrom, syncedTo,
// unsynced, nameSynced) and the space check's bookkeeping; it is held for no
// file work but the writer's own writes and flushes and the start of a new
// file, and only the writer and the stop take it (the stop only tries). A
// capture let go of is numbered for the closing task under mu and submitted
// after mu is released (closer.hpp): a closing task at its bound holds up
// the writer, never the lock. The writer submits the old capture before it
// starts the next, so the closing task's bound stays a bound on open
// captures. SaveBatch takes no lock; Counts takes only the counter's own
// (waiting_counter.hpp).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file_ops.hpp"
#include "base/fs.hpp"
#include "base/histogram.hpp"
#include "base/time.hpp"
#include "spool/capture_format.hpp"
#include "spool/closer.hpp"
#include "spool/recorder.hpp"
#include "spool/stats.hpp"
#include "telemetry/live_state.hpp"

namespace rozi::spool {

class Spool;
class WaitingCounter;

// Reduces any text to ASCII letters, digits, "-" and "_" for use in a file
// name; "unknown" when nothing is left.
std::string safeName(std::string_view text);

// Files waiting for upload (layout.hpp): batch files ("*.json") and closed
// capture files ("*.f1cap"). Files still being written never match.
struct SpoolCounts {
  int64_t Batches = 0;
  int64_t Raw = 0;
  friend bool operator==(const SpoolCounts&, const SpoolCounts&) = default;
};

struct SpoolOptions {
  base::FileOps* Ops = nullptr;  // nullptr: the system's
  // The wall clock read once per batch for its name, id and sequence; empty:
  // the system's.
  std::function<base::WallTime()> WallNow;
  // Free space the spool leaves on its file system; 0 keeps no reserve.
  uint64_t MinFreeBytes = 0;
  // Captures waiting for the closing task; at the bound the intake waits.
  size_t CloseQueueBound = 64;
  // Memory for datagrams waiting for the capture writer; 0: kRecordQueueBytes.
  size_t RecordQueueBytes = 0;
  // Counts kept by watching the directories (waiting_counter.hpp); false: a
  // listing per Counts, as where inotify is not to be had.
  bool WatchCounts = true;
  // Told of every datagram once it is recorded; it must outlive the spool.
  RecordObserver* Observer = nullptr;
};

// Bytes waiting for upload, by kind.
struct SpoolWaiting {
  int64_t BatchBytes = 0;
  int64_t RawBytes = 0;
};

// Takes the root's lock, creates root/raw and root/batches (and missing
// parents) with mode 0700, and recovers what an earlier run left unfinished.
// Another process holding the lock: "spool DIR is in use by another process",
// and nothing is created or changed.
base::Result<std::unique_ptr<Spool>> NewSpool(std::string root, int64_t captureSeconds, SpoolOptions options = {});

// Removes the temporary batch files ("*.json.tmp") a failed write left in
// batchesDir: at start, and once writing works again after a failure.
void RemoveBatchTemporaries(base::FileOps& ops, const std::string& batchesDir);

class Spool final : private CaptureSink {
 public:
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  // Closes every capture still open or waiting to be closed.
  ~Spool();

  // The intake's call: queues the datagram for the capture writer, which
  // records it (RecordRun, RecordPacket) in the order queued. Never waits for storage.
  // Fails when the queue is full: the datagram is given up (counted as
  // NotRecordedBehind and logged at most once a minute); and while the space
  // reserve is reached, with the "spool full" error the writer's refusal of
  // it will carry.
  base::Status Enqueue(std::string_view session, std::span<const uint8_t> datagram, const base::TimePoint& receivedAt);
  // Why nothing is recorded now ("spool full: ..." while the space reserve
  // is reached), or empty.
  std::string Refusal() const;
  // Where the failures of the capture writer and the closing task go as
  // they happen (the live state's last error); empty: they wait for
  // TakeError and Close. Returns once a call of the previous sink has ended.
  void SetRecordingErrorSink(std::function<void(const base::Error&)> sink);

  // Appends the datagram, stamped with its receive time, to the capture file of
  // the session (named by CaptureSessionOf, layout.hpp). Hands the current
  // capture to the closing task and starts the next file first when the name
  // changed or the capture is one capture period old (monotonic readings).
  // The datagram is not kept.
  //
  // Errors: the space reserve is reached (LastRecordRefused): the datagram is
  // refused and no capture is held. Creating the next file fails: the
  // datagram is not recorded. A record that cannot be written ends the
  // capture: the closing task cuts it back to its last complete record and
  // closes it like any other once the card allows, so it stays readable to
  // its end and is uploaded (a capture with no complete record is removed);
  // the next datagram starts a new capture. On both the caller keeps the
  // datagram and tries again later (recorder.hpp). Failures of the closing
  // task go where SetRecordingErrorSink says.
  base::Status RecordPacket(std::string_view session, std::span<const uint8_t> datagram,
                            const base::TimePoint& receivedAt) override;
  // Appends the longest leading part of records that can go into the open
  // capture as it stands, in one gathered write, and says in recorded how
  // many: records of its session, received before it falls due, while the
  // free space last read leaves room for them above the reserve (no reading
  // is due). None when the first of them needs RecordPacket: no capture is
  // open, its session or period begins the next one, or the free space is
  // to be read. The same bytes on disk as a RecordPacket for each, for one
  // system call. A failed write records none of them and ends the capture,
  // which the closing task cuts back to its last complete record before
  // them, as for RecordPacket. The capture writer's call.
  base::Status RecordRun(std::span<const QueuedRecord> records, size_t& recorded) override;
  // Whether the last RecordPacket that failed was refused for the space
  // reserve rather than failed by the storage. The capture writer's call.
  bool LastRecordRefused() const override { return lastRefused; }

  // Makes what was recorded in the current capture durable: its data, and its
  // name the first time. The capture writer's call, once a second. A failed
  // flush of the data ends the capture, which the closing task finishes
  // (closer.hpp); the next datagram starts a new one.
  base::Status SyncCapture() override;

  // When the open capture is one capture period old (monotonic readings of
  // its datagrams), or none when none is open.
  std::optional<base::MonoTime> CaptureDueAt() override;
  // Hands the current capture to the closing task when it is at least one
  // period old at now, so a capture ends on time even when datagrams stop.
  // The capture writer's call while it has nothing queued (recorder.hpp);
  // waits for a place with the closing task.
  void EndCaptureIfDue(base::MonoTime now) override;

  // The first failure of the capture writer or the closing task since the
  // last call, or none; none ever while a sink is set.
  base::Status TakeError();

  // Waits until the capture writer has recorded everything queued, closes
  // the current capture and waits until every capture handed to the closing
  // task is closed, or until the deadline; a capture still open then keeps
  // its ".open" name and is recovered at the next start, and datagrams still
  // queued are counted as NotRecordedBehind and logged. The spool stays
  // usable. Returns the first failure of the closing task or the writer
  // since the last call.
  base::Status Close(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

  // Waits until the capture writer and the closing task have nothing left to
  // do (or the deadline); false on the deadline.
  bool WaitClosed(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

  // Never fails: an unreadable directory counts as empty. Exact at the call,
  // also for files added or removed by others, without listing the
  // directories each time (waiting_counter.hpp).
  SpoolCounts Counts() const;

  // Writes the samples as one batch file (batch.hpp); nothing for no samples.
  // Refused while the space reserve is reached.
  base::Status SaveBatch(std::string_view deviceName, std::span<const telemetry::SharedSample> samples);

  // What Stats keeps of the files waiting for upload; lists no directory.
  SpoolWaiting Waiting() const;
  // The uploader has deleted an accepted file of bytes (raw: a capture,
  // otherwise a batch).
  void NoteUploaded(bool raw, uint64_t bytes);
  // The uploader has moved a file of bytes that the cloud refuses for good
  // out of the waiting files, into rejected/.
  void NoteSetAside(bool raw, uint64_t bytes);

  // Bytes of datagrams queued for the capture writer and not yet written.
  size_t QueuedBytes() const;

  const std::string& Root() const { return root; }
  const SpoolStats& Stats() const { return stats; }
  // Where the spool's writers, and the batch writer beside it, count failures.
  FailureCounts& Failures() { return stats.Failures; }

 private:
  friend base::Result<std::unique_ptr<Spool>> NewSpool(std::string, int64_t, SpoolOptions);
  Spool(std::string rootDir, int64_t captureSecs, SpoolOptions options, base::UniqueFd rootLock);

  // Runs step under mu with a handoff to fill, then submits what it closed
  // once mu is released.
  template <class Step>
  base::Status underLock(Step&& step);
  bool captureDueLocked(base::MonoTime t) const;
  base::Status startCaptureLocked(std::string_view session, const base::TimePoint& receivedAt,
                                  CaptureCloser::Handoff& closed);
  // A failed write ends the capture: closed then holds it.
  base::Status appendRecordLocked(std::span<const uint8_t> datagram, const base::TimePoint& receivedAt,
                                  CaptureCloser::Handoff& closed);
  // Lets go of the current capture, numbered for the closing task; the
  // caller submits it once mu is released. Empty when none is open. failed:
  // a write or a flush of it failed, and the closing task finishes it from
  // what the spool kept in memory (closer.hpp).
  [[nodiscard]] CaptureCloser::Handoff closeCaptureLocked(bool failed = false);
  void hintWritebackLocked();
  void forgetCaptureLocked();
  // Whether the reserve allows writing bytes more; reads the file system's
  // free space at most once a second, sooner once the writes since the last
  // reading may have used up the margin above the reserve. The reserve
  // reached ends the current capture: closed then holds it.
  bool roomLocked(const base::TimePoint& now, size_t bytes, CaptureCloser::Handoff& closed);
  // Whether the last reading of the free space, still current at now,
  // leaves room for bytes more; false also where a reading is due.
  bool roomKnownLocked(const base::TimePoint& now, uint64_t bytes) const;
  base::Error fullError() const;

  const std::string root;
  const std::string rawDir;
  const std::string batchesDir;
  const std::chrono::seconds captureSeconds;
  base::FileOps& ops;
  const std::function<base::WallTime()> wallNow;
  const uint64_t minFreeBytes;
  const base::UniqueFd rootLock;  // flock held for the spool's life
  SpoolStats stats;
  const base::UniqueFd rawDirFd;  // flushed once for each new capture, so its name survives a power cut
  ErrorOutlet errors;             // where the writer's and the closer's failures go
  std::unique_ptr<CaptureCloser> closer;
  std::unique_ptr<WaitingCounter> counter;  // has a lock of its own

  std::mutex mu;  // guards the capture fields and the space bookkeeping below
  base::UniqueFd capture;
  std::string capturePath;     // ends in ".f1cap.open"
  std::string captureSession;  // after the "unknown" substitution, not reduced by safeName
  base::TimePoint captureStarted;
  off_t captureEnd = 0;     // end of the last complete record: where a failed write is cut back to
  off_t writebackFrom = 0;  // start of the bytes not yet handed to writeback
  off_t syncedTo = 0;       // end of the bytes flushed to stable storage
  // The capture's bytes from syncedTo to captureEnd: what a failed flush may
  // have lost, written again by the closing task. About a second of play.
  CaptureBytes unsynced;
  bool nameSynced = false;   // the capture's name is on stable storage
  bool lastRefused = false;  // the capture writer's: see LastRecordRefused
  base::MonoTime spaceCheckedAt{};
  bool spaceChecked = false;
  uint64_t spaceMargin = 0;  // bytes above the reserve at the last reading
  // SaveBatch's own (one writer): a write failed, and the temporary file
  // it may have left is removed once one works again.
  bool batchFailed = false;
  // RecordRun's headers and gathered write, the writer's own (under mu).
  std::vector<std::array<uint8_t, kRecordHeaderSize>> runHeaders;
  std::vector<iovec> runIov;
  // Free bytes at the last reading; read by SaveBatch for its refusal.
  std::atomic<uint64_t> spaceFree{0};
  // Bytes written since the last reading of the free space; batches add theirs.
  std::atomic<uint64_t> writtenSinceCheck{0};

  // Last: its thread records into everything above. Has a lock of its own.
  std::unique_ptr<CaptureRecorder> recorder;
};

}  // namespace rozi::spool
