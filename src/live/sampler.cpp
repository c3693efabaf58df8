// The sampler's tick handling and its timer loop.
#include "live/sampler.hpp"

#include <algorithm>
#include <utility>

#include "base/threads.hpp"
#include "config/config.hpp"
#include "live/batch_writer.hpp"
#include "live/hub.hpp"
#include "live/live_store.hpp"
#include "spool/spool.hpp"

namespace rozi::live {

namespace {

using Clock = std::chrono::steady_clock;

// Periods beyond this are clamped so that deadline arithmetic cannot overflow;
// nobody samples less than once in 24 days.
constexpr int64_t kLongestPeriodMs = int64_t{1} << 31;

// The next point on the tick grid strictly after now: ticks that fell due
// while the sampler was busy are dropped, never piled up.
Clock::time_point nextTick(Clock::time_point due, std::chrono::milliseconds period, Clock::time_point now) {
  due += period;
  if (due <= now) due += period * ((now - due) / period + 1);
  return due;
}

}  // namespace

Sampler::Sampler(const SamplerLinks& links, BatchWriter& writer) : links_(links), writer_(writer) {
  const config::Config cfg = links_.config.Get();
  period_ = std::chrono::milliseconds(std::min(cfg.SampleIntervalMS, kLongestPeriodMs));
  deviceName_ = cfg.DeviceName;
  pending_.reserve(16);
}

void Sampler::SampleTick(const base::TimePoint& t) {
  telemetry::Sample sample = links_.store.TakeSample(t);
  // Decided from the sample, before the record takes it: the record keeps
  // only its text and session.
  const auto& s = sample.State;
  const bool batched =
      s.Connected && !s.SessionUID.empty() && s.SessionUID != "0" && s.FrameID != 0 && s.FrameID != lastBatchedFrame_;
  if (batched) lastBatchedFrame_ = s.FrameID;
  // Encoded once, outside the store's lock (the intake must not wait for
  // it); the history, the batch and every event stream share this one record.
  const telemetry::SharedSample record = telemetry::MakeSharedSample(std::move(sample));
  links_.store.Keep(record);
  if (batched) pending_.push_back(record);
  links_.hub.Broadcast(record);
}

void Sampler::FlushTick() {
  if (pending_.empty()) return;
  deviceName_ = links_.config.Get().DeviceName;
  handOver();
}

void Sampler::Cancel() {
  if (!pending_.empty()) handOver();
}

void Sampler::handOver() {
  writer_.Submit(deviceName_, std::exchange(pending_, {}));
  pending_.reserve(16);
}

void RunSampler(std::stop_token stop, const SamplerLinks& links) {
  // Declared first, so it is destroyed last: the last batch, handed over by
  // Cancel, is written before the task ends.
  BatchWriter writer(links.spool, links.store, links.figures);
  Sampler sampler(links, writer);
  const auto period = sampler.SamplePeriod();
  const auto start = Clock::now();
  auto nextSample = start + period;
  auto nextFlush = start + kFlushPeriod;
  for (;;) {
    const auto due = std::min(nextSample, nextFlush);
    if (!base::SleepUntil(stop, due)) break;
    if (Clock::now() < due) continue;
    // One event per wake; when both are due the older deadline goes first.
    if (nextSample <= nextFlush) {
      sampler.SampleTick(base::TimePoint::Now());
      const auto next = nextTick(nextSample, period, Clock::now());
      links.figures.lateTicks.fetch_add(static_cast<uint64_t>((next - nextSample) / period - 1),
                                        std::memory_order_relaxed);
      nextSample = next;
    } else {
      sampler.FlushTick();
      nextFlush = nextTick(nextFlush, kFlushPeriod, Clock::now());
    }
  }
  sampler.Cancel();
}

}  // namespace rozi::live
