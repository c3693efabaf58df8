// The closing task of the capture spool: finished capture files are handed to
// it and it flushes each to stable storage, closes it and gives it its final
// name, in the order they were handed over, while the intake goes on writing
// the next file. What waits when it turns to the queue is closed as one batch
// with one flush of the file system. A flush on an SD card can take a second; the intake must not
// wait for it, or the socket overflows.
//
// It also finishes captures whose writing failed. A capture comes with the
// bytes written since its last successful flush (Handoff::unsynced): after a
// failed flush Linux may have dropped those pages without writing them, so a
// later flush that succeeds proves nothing about them. They are written again
// from memory at the same place, the file is cut back to its last complete
// record, and only a flush after that makes the capture final. Whatever step
// fails is tried again with a growing pause (failure_report.hpp) until the
// card works again; the captures behind it keep their places. Only at the
// stop is a capture that still cannot be finished left under ".open", for
// recovery at the next start, and that is said in the log.
//
// A capture is handed over in two steps: HandOver, under the spool's lock,
// numbers it in the order the spool let go of it; Submit, after that lock is
// released, queues it once every capture numbered before it is queued, and
// waits while the bound is reached. So a full queue holds up only the thread
// that submits, never the spool's lock, and the order of closing stays the
// order of hand-over whichever thread submits first.
//
// Threads: HandOver from the spool's writers under the spool's lock; Submit
// from the same thread once it is released; WaitIdle from any thread; the work runs on the closer's own thread, and its
// failures go to the spool's ErrorOutlet. Lock: CaptureCloser::mu guards queue, nextQueued and closing; handedOver is
// an atomic, read without it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/file_ops.hpp"
#include "base/fs.hpp"
#include "base/mapped_allocator.hpp"
#include "spool/failure_report.hpp"
#include "spool/stats.hpp"

namespace rozi::spool {

// A capture's bytes kept in memory until they are flushed: about a second
// of play, in memory that leaves the process once the capture is finished.
using CaptureBytes = std::vector<uint8_t, base::MappedAllocator<uint8_t>>;

class CaptureCloser {
 public:
  // bound: captures waiting or being closed at most; each holds a descriptor.
  CaptureCloser(base::FileOps& ops, const std::string& rawDir, size_t bound, SpoolStats& stats, ErrorOutlet& errors);
  // Closes everything still waiting, then ends the thread.
  ~CaptureCloser();
  CaptureCloser(const CaptureCloser&) = delete;
  CaptureCloser& operator=(const CaptureCloser&) = delete;

  // What the writer knows of a capture it lets go of.
  struct Capture {
    base::UniqueFd fd;
    std::string path;       // ends in ".open"
    off_t syncedTo = 0;     // bytes known to be on stable storage
    off_t end = 0;          // end of its last complete record
    CaptureBytes unsynced;  // the file's bytes from syncedTo to end
    bool failed = false;    // a write or flush failed: rewrite unsynced, cut back to end
  };
  // An open capture on its way to the closing task; empty: none.
  struct Handoff {
    Capture capture;
    uint64_t ticket = 0;
  };
  // Numbers the open capture for Submit. Called under the spool's lock, so
  // that the numbers follow the order in which the spool let go of its
  // captures. Every handoff made must be submitted: the ones after it wait
  // for it.
  [[nodiscard]] Handoff HandOver(Capture capture);
  // Takes over the capture once every capture handed over before it is
  // queued. Waits only while bound captures are already handed over and not
  // yet closed. Nothing for an empty handoff.
  void Submit(Handoff handoff);
  // Waits until nothing handed over is waiting or being closed; false at the
  // deadline.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);

 private:
  struct Job {
    Capture capture;
    bool durable = false;  // flushed since its last write: only the close and the name are left
  };
  void run(std::stop_token stop);
  // Finishes what it can of each; the jobs that failed stay in batch, in
  // order, and the first failure is returned.
  base::Status closeBatch(std::vector<Job>& batch);
  // synced: the file's data is on stable storage already.
  base::Status closeOne(Job& job, bool synced);
  base::Status makeDurable(Job& job, bool synced);
  // At the stop: leaves the captures that could not be finished under their
  // ".open" names for recovery, and says so.
  void abandon(std::vector<Job>& jobs);

  base::FileOps& ops_;
  base::UniqueFd rawDir_;  // flushed after each rename, so the final name survives a power cut
  const size_t bound_;
  SpoolStats& stats_;

  std::atomic<uint64_t> handedOver{0};  // tickets given out; the next one

  ErrorOutlet& errors_;
  std::mutex mu;  // guards queue, nextQueued, closing
  std::condition_variable_any cv;
  std::deque<Job> queue;
  uint64_t nextQueued = 0;  // the ticket whose turn it is to be queued
  size_t closing = 0;       // captures taken off the queue and being closed or waiting to be tried again

  // The closer's own thread's.
  FailureReport report_;
  RetryPause pause_;

  std::jthread worker_;  // last: started once everything above exists
};

}  // namespace rozi::spool
