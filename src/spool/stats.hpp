// What the spool has done since it was made: counters and gauges that its
// writers keep as they go and the metrics read without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/histogram.hpp"
#include "spool/failure_report.hpp"

namespace rozi::spool {

// What the spool has done since it was made; read without a lock.
struct SpoolStats {
  std::atomic<uint64_t> CapturesClosed{0};       // under their final name
  std::atomic<uint64_t> CapturesRecovered{0};    // left open by an earlier run, given their final name at start
  std::atomic<uint64_t> NotRecordedForSpace{0};  // datagrams refused while the reserve was reached
  std::atomic<uint64_t> NotRecordedBehind{0};    // datagrams given up: the writer's queue was full
  std::atomic<bool> Full{false};                 // the reserve is reached now
  std::atomic<uint64_t> BatchesWritten{0};
  // From handing a capture to the closing task's flush to its final name.
  base::DurationHistogram CaptureFlush;
  // Bytes of the files waiting for upload, kept as files come and go: counted
  // at start, added as captures are closed and batches written, taken off by
  // NoteUploaded and NoteSetAside. (The files themselves are counted by
  // WaitingCounter.)
  std::atomic<int64_t> WaitingBatchBytes{0};
  std::atomic<int64_t> WaitingRawBytes{0};
  // Failed operations of the recording path, and whether it is writable now.
  FailureCounts Failures;
};

}  // namespace rozi::spool
