// The sampler: on a fixed tick it takes a sample of the live store (which
// decides whether telemetry is live), keeps the newest 1200 in the history,
// collects the samples that belong in the cloud into a pending batch and
// broadcasts every sample; on a 500 ms flush tick it hands the pending batch
// to the batch writer (batch_writer.hpp). Captures are none of its business:
// the spool's capture writer records, rotates and flushes them.
//
// Each sample is encoded once, as it is taken, into one shared record (see
// telemetry::EncodedSample) that the history, the pending batch and the hub
// hold by pointer.
//
// Sampler holds the decisions; RunSampler drives it with real timers, tests
// drive it with times they choose. Runs on the sampler task only; the store
// is locked for the copy and again for the history, and the encoding happens
// between the two, never under its lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "telemetry/live_state.hpp"

namespace rozi::config {
class ConfigStore;
}
namespace rozi::spool {
class Spool;
}

namespace rozi::live {

class BatchWriter;
class Hub;
class LiveStore;

inline constexpr auto kFlushPeriod = std::chrono::milliseconds(500);

// What the sampler and its batch writer count, for the metrics: relaxed
// atomics they write and anyone reads.
struct SamplerFigures {
  // Sample ticks that fell due while the sampler was busy and were dropped.
  std::atomic<uint64_t> lateTicks{0};
  // Samples whose batch file the batch writer gave up, too far behind a slow
  // storage (the datagrams they came from stay in the captures).
  std::atomic<uint64_t> samplesNotBatched{0};
};

// What the sampler works with; each must outlive it.
struct SamplerLinks {
  LiveStore& store;
  Hub& hub;
  spool::Spool& spool;          // batches written
  config::ConfigStore& config;  // the sample period and the device name
  SamplerFigures& figures;
};

class Sampler {
 public:
  // Reads the sample period and the device name from the configuration once.
  Sampler(const SamplerLinks& links, BatchWriter& writer);

  std::chrono::milliseconds SamplePeriod() const { return period_; }

  void SampleTick(const base::TimePoint& t);
  void FlushTick();
  // Hands the last batch, when samples are pending, to the writer.
  void Cancel();

  const std::vector<telemetry::SharedSample>& Pending() const { return pending_; }

 private:
  void handOver();

  SamplerLinks links_;
  BatchWriter& writer_;
  std::chrono::milliseconds period_;
  std::vector<telemetry::SharedSample> pending_;
  uint32_t lastBatchedFrame_ = 0;
  std::string deviceName_;
};

// The sampler task: samples, batches and broadcasts until stop, then writes
// the last batch before it returns.
void RunSampler(std::stop_token stop, const SamplerLinks& links);

}  // namespace rozi::live
