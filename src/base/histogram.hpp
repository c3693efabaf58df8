// A histogram of durations in fixed buckets, kept in relaxed atomics so that
// the thread that times something records it without a lock and a metrics
// scrape reads it without stopping that thread. The bucket bounds suit what
// Rozi times: a flush to an SD card, a request to the cloud (5 ms to 60 s).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace rozi::base {

class DurationHistogram {
 public:
  // Upper bounds in seconds; a last bucket above them is implied (+Inf).
  static constexpr std::array<double, 13> kBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

  struct Snapshot {
    std::array<uint64_t, kBounds.size() + 1> Buckets{};  // per bucket, not cumulative
    uint64_t Count = 0;
    double SumSeconds = 0;
  };

  void Observe(std::chrono::nanoseconds d) {
    const double seconds = std::chrono::duration<double>(d).count();
    size_t i = 0;
    while (i < kBounds.size() && seconds > kBounds[i]) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    sumNanos_.fetch_add(static_cast<uint64_t>(d.count() < 0 ? 0 : d.count()), std::memory_order_relaxed);
  }

  // Bucket by bucket: an observation made meanwhile may be in the buckets and
  // not yet in the sum, which a scrape can live with.
  Snapshot Take() const {
    Snapshot s;
    for (size_t i = 0; i < buckets_.size(); ++i) {
      s.Buckets[i] = buckets_[i].load(std::memory_order_relaxed);
      s.Count += s.Buckets[i];
    }
    s.SumSeconds = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
    return s;
  }

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};
  std::atomic<uint64_t> sumNanos_{0};
};

}  // namespace rozi::base
