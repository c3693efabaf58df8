// The sampler: on a fixed tick it decides whether telemetry is live, copies
// the live state into a Sample, keeps the newest 1200 in the history, collects
// the samples that belong in the cloud into a pending batch and broadcasts
// every sample; on a 500 ms flush tick it closes an over-age capture file and
// hands the pending batch to the batch writer (batch_writer.hpp), or writes it
// itself when it has none (tests that read the batch right after the tick).
//
// Each sample is encoded once, as it is taken, into one shared record (see
// telemetry::EncodedSample) that the history, the pending batch and the hub
// hold by pointer.
//
// Sampler holds the decisions; Runtime::sampleLoop drives it with real timers,
// tests drive it with times they choose. Runs on the sampler task only; it
// takes the runtime lock for the state copy and again for the history update,
// and encodes between the two, never under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "live/batch_writer.hpp"
#include "live/runtime.hpp"
#include "telemetry/live_state.hpp"

namespace rozi::live {

inline constexpr auto kFlushPeriod = std::chrono::milliseconds(500);
// Telemetry counts as live while the last datagram is younger than this.
inline constexpr std::chrono::seconds kConnectedAge{3};

class Sampler {
 public:
  // Reads the sample period and the device name from the configuration once.
  explicit Sampler(Runtime& rt);

  std::chrono::milliseconds SamplePeriod() const { return period_; }

  // Batches go to writer from now on; it must outlive the sampler.
  void WriteBatchesWith(BatchWriter* writer) { writer_ = writer; }

  void SampleTick(const base::TimePoint& t);
  void FlushTick(const base::TimePoint& now);
  // The last batch, when samples are pending: handed to the writer, or written
  // here without recording the result.
  void Cancel();

  const std::vector<telemetry::SharedSample>& Pending() const { return pending_; }

 private:
  void handOver();

  Runtime& rt_;
  std::chrono::milliseconds period_;
  std::vector<telemetry::SharedSample> pending_;
  uint32_t lastBatchedFrame_ = 0;
  std::string deviceName_;
  BatchWriter* writer_ = nullptr;
};

}  // namespace rozi::live
