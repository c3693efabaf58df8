// The spool's account of storage failures: every failed operation of the
// recording path (a capture created, written, flushed, cut back, closed or
// renamed; a batch file written; a directory flushed) is counted by operation
// and made loud once. A failing card fails every write: one line when the
// failures begin, then at most one a minute while they go on, and one line
// when writing works again, with what was given up in between. Whether the
// spool is writable now is a gauge of its own: 0 while any of its writers is
// in a run of failures.
//
// Threads: each writer (the capture writer, the closing task, the batch
// writer) keeps a FailureReport of its own and calls it from its own thread;
// the counters it shares are relaxed atomics in FailureCounts.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace rozi::spool {

// The operations whose failures are counted, as the metric's labels name them.
enum class FailureOp : uint8_t { kCreate, kWrite, kFlush, kTruncate, kClose, kRename, kRemove };
inline constexpr size_t kFailureOps = 7;
inline constexpr std::array<std::string_view, kFailureOps> kFailureOpNames{"create", "write",  "flush", "truncate",
                                                                           "close",  "rename", "remove"};

// The operation an error of the spool's file code names first ("fsync X: ...").
FailureOp FailureOpOf(const base::Error& err);

// The writers that may fail, one bit each in FailureCounts::Failing.
enum class FailurePart : uint32_t { kCaptureWriter = 1, kCaptureCloser = 2, kBatchWriter = 4 };

struct FailureCounts {
  std::array<std::atomic<uint64_t>, kFailureOps> ByOp{};
  std::atomic<uint32_t> Failing{0};  // FailurePart bits of the writers in a run of failures
  bool Writable() const { return Failing.load(std::memory_order_relaxed) == 0; }
};

// How long a writer waits before it tries again after a failure: from
// kFirstRetryPause, doubling with each failure in a row, up to kLongestRetryPause.
inline constexpr std::chrono::milliseconds kFirstRetryPause{100};
inline constexpr std::chrono::milliseconds kLongestRetryPause{5000};
inline constexpr std::chrono::seconds kFailureLogInterval{60};

class RetryPause {
 public:
  // The pause before the next try, after one more failure.
  std::chrono::milliseconds Next() {
    next_ = next_.count() == 0 ? kFirstRetryPause : std::min(next_ * 2, kLongestRetryPause);
    return next_;
  }
  void Reset() { next_ = {}; }

 private:
  std::chrono::milliseconds next_{};
};

// Where the writers' failures go as they happen: to the sink when one is set
// (the service's: the live state's last error), otherwise the first one is
// kept for Take. Lock: sinkMu guards sink_ and is held while the sink runs,
// so that a sink taken away is never called again; the sink may take a lock
// of its own (sinkMu is always taken first). mu guards first_.
class ErrorOutlet {
 public:
  using Sink = std::function<void(const base::Error&)>;
  // Returns once a call of the previous sink has ended.
  void Set(Sink sink) {
    std::lock_guard lock(sinkMu);
    sink_ = std::move(sink);
  }
  void Note(const base::Error& err) {
    {
      std::lock_guard lock(sinkMu);
      if (sink_) return sink_(err);
    }
    std::lock_guard lock(mu);
    if (!first_) first_ = err;
  }
  // The first failure since the last call, or none; always none while a
  // sink is set.
  base::Status Take() {
    std::lock_guard lock(mu);
    if (!first_) return base::Ok();
    base::Error err = std::move(*first_);
    first_.reset();
    return err;
  }

 private:
  std::mutex sinkMu;  // guards sink_, held while it runs
  Sink sink_;
  std::mutex mu;  // guards first_
  std::optional<base::Error> first_;
};

class FailureReport {
 public:
  // what: the writer in the log lines ("capture", "capture close", "batch");
  // lost: the running total of what this writer gives up, lostUnit its singular
  // ("datagram").
  FailureReport(FailureCounts& counts, FailurePart part, std::string_view what, const std::atomic<uint64_t>& lost,
                std::string_view lostUnit);

  // One failed operation: counted, and logged when it begins a run of
  // failures or the last line is a minute old. keeping says what happens to
  // the data meanwhile ("datagrams kept in memory").
  void Failed(FailureOp op, const base::Error& err, std::string_view keeping);
  // A write went through: ends a run of failures with one line.
  void Worked();
  bool Failing() const { return failing_; }

 private:
  FailureCounts& counts_;
  const uint32_t bit_;
  const std::string what_;
  const std::atomic<uint64_t>& lost_;
  const std::string lostUnit_;
  bool failing_ = false;
  uint64_t failures_ = 0;        // in this run
  uint64_t failuresLogged_ = 0;  // as of the last line
  uint64_t lostAtStart_ = 0;     // lost_ when the run began
  base::MonoTime startedAt_{};
  base::MonoTime lastLineAt_{};
};

}  // namespace rozi::spool
