// The sampler's tick handling and its timer loop.
#include "live/sampler.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "live/hub.hpp"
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

Sampler::Sampler(Runtime& rt) : rt_(rt) {
  const config::Config cfg = rt.config.Get();
  period_ = std::chrono::milliseconds(std::min(cfg.SampleIntervalMS, kLongestPeriodMs));
  deviceName_ = cfg.DeviceName;
  pending_.reserve(16);
}

void Sampler::SampleTick(const base::TimePoint& t) {
  telemetry::Sample sample;
  {
    std::unique_lock lock(rt_.mu);
    auto& st = rt_.state;
    st.Connected = !st.LastPacketAt.IsZero() && t.mono - rt_.lastDatagramAt < kConnectedAge;
    sample.CapturedAt = t.wall;
    sample.State = st;
  }
  // Decided from the sample, before the record takes it: the record keeps
  // only its text and session.
  const auto& s = sample.State;
  const bool batched =
      s.Connected && !s.SessionUID.empty() && s.SessionUID != "0" && s.FrameID != 0 && s.FrameID != lastBatchedFrame_;
  if (batched) lastBatchedFrame_ = s.FrameID;
  // Encoded once, outside the lock (the intake must not wait for it); the
  // history, the batch and every event stream share this one record.
  const telemetry::SharedSample record = telemetry::MakeSharedSample(std::move(sample));
  {
    std::unique_lock lock(rt_.mu);
    rt_.history.push_back(record);
    while (rt_.history.size() > kHistoryLimit) rt_.history.pop_front();
  }
  if (batched) pending_.push_back(record);
  rt_.hub.Broadcast(record);
}

void Sampler::FlushTick(const base::TimePoint& now) {
  if (auto st = rt_.spool.FlushCaptureIfOlder(now); !st) rt_.setError(st.error());
  if (pending_.empty()) return;
  deviceName_ = rt_.config.Get().DeviceName;
  if (writer_ != nullptr) return handOver();
  if (auto st = rt_.spool.SaveBatch(deviceName_, pending_); !st) rt_.setError(st.error());
  // A failed batch is not retried: its samples stay in the history only.
  pending_.clear();
}

void Sampler::Cancel() {
  if (pending_.empty()) return;
  if (writer_ != nullptr) return handOver();
  (void)rt_.spool.SaveBatch(deviceName_, pending_);
  pending_.clear();
}

void Sampler::handOver() {
  writer_->Submit(deviceName_, std::exchange(pending_, {}));
  pending_.reserve(16);
}

void Runtime::sampleLoop(std::stop_token stop) {
  // Declared first, so it is destroyed last: the last batch, handed over by
  // Cancel, is written before the task ends.
  BatchWriter writer(*this);
  Sampler sampler(*this);
  sampler.WriteBatchesWith(&writer);
  const auto period = sampler.SamplePeriod();
  const auto start = Clock::now();
  auto nextSample = start + period;
  auto nextFlush = start + kFlushPeriod;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  for (;;) {
    const auto due = std::min(nextSample, nextFlush);
    cv.wait_until(lock, stop, due, [] { return false; });
    if (stop.stop_requested()) break;
    const auto now = Clock::now();
    if (now < due) continue;
    // One event per wake; when both are due the older deadline goes first.
    if (nextSample <= nextFlush) {
      sampler.SampleTick(base::TimePoint::Now());
      const auto next = nextTick(nextSample, period, Clock::now());
      lateTicks.fetch_add(static_cast<uint64_t>((next - nextSample) / period - 1), std::memory_order_relaxed);
      nextSample = next;
    } else {
      sampler.FlushTick(base::TimePoint::Now());
      nextFlush = nextTick(nextFlush, kFlushPeriod, Clock::now());
    }
  }
  sampler.Cancel();
}

}  // namespace rozi::live
