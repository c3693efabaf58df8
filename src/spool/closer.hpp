// The closing task of the capture spool: finished capture files are handed to
// it and it flushes each to stable storage, closes it and gives it its final
// name, in the order they were handed over, while the intake goes on writing
// the next file. What waits when it turns to the queue is closed as one batch
// with one flush of the file system. A flush on an SD card can take a second; the intake must not
// wait for it, or the socket overflows.
//
// Threads: Submit from the spool's writers (under the spool's lock), WaitIdle
// and TakeError from any thread; the work runs on the closer's own thread.
// Lock: CaptureCloser::mu guards queue, closing and firstError.
#pragma once

#include <chrono>
#include <condition_variable>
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

namespace rozi::spool {

struct SpoolStats;

class CaptureCloser {
 public:
  // bound: captures waiting or being closed at most; each holds a descriptor.
  CaptureCloser(base::FileOps& ops, const std::string& rawDir, size_t bound, SpoolStats& stats);
  // Closes everything still waiting, then ends the thread.
  ~CaptureCloser();
  CaptureCloser(const CaptureCloser&) = delete;
  CaptureCloser& operator=(const CaptureCloser&) = delete;

  // Takes over the open capture at path (its name ends in ".open"). Waits only
  // while bound captures are already waiting or being closed.
  void Submit(base::UniqueFd fd, std::string path);
  // Waits until nothing is waiting or being closed; false at the deadline.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);
  // The first failure since the last call, or none.
  base::Status TakeError();

 private:
  struct Job {
    base::UniqueFd fd;
    std::string path;
  };
  void run(std::stop_token stop);
  // Flushes, closes and renames each; the first failure.
  base::Status closeBatch(std::vector<Job>& batch);
  // synced: the file's data is on stable storage already.
  base::Status closeOne(Job& job, bool synced);

  base::FileOps& ops_;
  base::UniqueFd rawDir_;  // flushed after each rename, so the final name survives a power cut
  const size_t bound_;
  SpoolStats& stats_;

  std::mutex mu;  // guards queue, closing, firstError
  std::condition_variable_any cv;
  std::deque<Job> queue;
  size_t closing = 0;  // captures taken off the queue and being closed
  std::optional<base::Error> firstError;

  std::jthread worker_;  // last: started once everything above exists
};

}  // namespace rozi::spool
