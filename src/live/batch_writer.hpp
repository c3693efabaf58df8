// The batch writer: writes the sampler's batch files on a thread of its own.
// A batch write flushes twice (the file, then its directory), and on an SD
// card one flush can take a second; written on the sampler's thread, every
// tick meanwhile was dropped and the dashboard and the event streams stood
// still. Handed over here, the sampler keeps its pace and batches are written
// one after another in the order they were made.
//
// While the writer is behind, batches wait in memory. What waits is bounded
// by samples, not batches: at most kMostWaitingSamples, the history's length,
// so the records that wait are ones the history holds anyway. Beyond that the
// oldest waiting batch is given up (storage stalled for minutes), counted in
// the sampler's samplesNotBatched and logged at most once a minute.
//
// A batch that cannot be written (a failing card) stays first in the queue
// and is tried again after a pause that grows from 100 ms to 5 s, within the
// same bound; a write works again, and the temporary file a failure may have
// left is removed (spool.hpp). At the stop each batch has one more try.
//
// Threads: Submit on the sampler's task; the writer's own thread writes.
// Lock: mu guards queue, waitingSamples and the count of what was given up.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/loss_log.hpp"
#include "live/live_store.hpp"
#include "live/sampler.hpp"
#include "spool/failure_report.hpp"
#include "telemetry/live_state.hpp"

namespace rozi::live {

class BatchWriter {
 public:
  static constexpr size_t kMostWaitingSamples = kHistoryLimit;

  // Writes to spool; reports a failed write to store and what it gives up in
  // figures.samplesNotBatched. Each must outlive the writer.
  BatchWriter(spool::Spool& spool, LiveStore& store, SamplerFigures& figures);
  // Writes every batch still waiting, then ends its thread.
  ~BatchWriter();
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Queues one batch and returns at once. A write that fails sets the
  // live state's lastError and is tried again (see above); one refused for
  // the space reserve is not (its samples stay in the captures).
  void Submit(std::string deviceName, std::vector<telemetry::SharedSample> samples);

 private:
  struct Job {
    std::string deviceName;
    std::vector<telemetry::SharedSample> samples;
  };
  void run(std::stop_token stop);
  // Counts and logs samples whose batch is given up.
  void giveUp(size_t samples);

  spool::Spool& spool_;
  LiveStore& store_;
  SamplerFigures& figures_;
  std::mutex mu;  // guards queue, waitingSamples, givenUp, givenUpLog
  std::condition_variable_any cv;
  std::deque<Job> queue;
  size_t waitingSamples = 0;
  uint64_t givenUp = 0;
  base::LossLog givenUpLog;
  spool::FailureReport report_;  // the writer thread's own
  std::jthread thread_;          // last: started once the rest is ready, joined first
};

}  // namespace rozi::live
