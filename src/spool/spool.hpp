// The local spool: the on-disk store of everything that still has to reach the
// cloud. Under its root, raw/ holds capture files (every datagram exactly as
// received, with its receive time, one file per session name and capture
// period) and batches/ holds batch files (sampled live state, one JSON document
// each, see batch.hpp). A file takes its final name (".f1cap", ".json") only
// once it is complete and on stable storage; the uploader picks up nothing else.
//
// Threads: the intake loop calls RecordPacket for every datagram, in arrival
// order; the sampler calls FlushCaptureIfOlder and SaveBatch on its flush tick;
// HTTP handlers call Counts; the service lifecycle calls Close after serving.
// Lock: Spool::mu guards the capture being written (capture, capturePath,
// captureSession, captureStarted, captureEnd) and is held across all file work
// on it, so the intake loop waits while the sampler closes a capture. SaveBatch
// and Counts take no lock: they touch only the paths, which never change.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/time.hpp"
#include "spool/file_ops.hpp"
#include "telemetry/live_state.hpp"

namespace rozi::spool {

// Reduces any text to ASCII letters, digits, "-" and "_" for use in a file
// name; "unknown" when nothing is left.
std::string safeName(std::string_view text);

// Files waiting for upload: batch files ("*.json") and closed capture files
// ("*.f1cap"). Files still being written never match.
struct SpoolCounts {
  int64_t Batches = 0;
  int64_t Raw = 0;
  friend bool operator==(const SpoolCounts&, const SpoolCounts&) = default;
};

struct SpoolOptions {
  FileOps* Ops = nullptr;  // nullptr: the system's
  // The wall clock read once per batch for its name, id and sequence; empty:
  // the system's.
  std::function<base::WallTime()> WallNow;
};

class Spool;

// Creates root/raw and root/batches (and missing parents) with mode 0700.
// Files left in them by earlier runs are neither inspected nor changed.
base::Result<std::unique_ptr<Spool>> NewSpool(std::string root, int64_t captureSeconds, SpoolOptions options = {});

class Spool {
 public:
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends the datagram, stamped with its receive time, to the capture file of
  // the session name ("" and "0" stand for "unknown"). Closes the current
  // capture and starts the next one first when the name changed or the capture
  // is one capture period old (monotonic readings). The datagram is not kept.
  //
  // Errors: closing the previous capture or creating the next one fails: the
  // datagram is not recorded and no capture is held. A record that cannot be
  // written ends the capture: the file is cut back to its last complete record
  // and closed like any other, so it stays readable to its end and is uploaded;
  // the next datagram starts a new capture.
  base::Status RecordPacket(std::string_view session, std::span<const uint8_t> datagram,
                            const base::TimePoint& receivedAt);

  // Closes the current capture when it is at least one period old at now, so a
  // capture ends on time even when datagrams stop.
  base::Status FlushCaptureIfOlder(const base::TimePoint& now);

  // Closes the current capture. The spool stays usable.
  base::Status Close();

  // Never fails: an unreadable directory counts as empty.
  SpoolCounts Counts() const;

  // Writes the samples as one batch file (batch.hpp); nothing for no samples.
  base::Status SaveBatch(std::string_view deviceName, std::span<const telemetry::Sample> samples);

  const std::string& Root() const { return root; }

 private:
  friend base::Result<std::unique_ptr<Spool>> NewSpool(std::string, int64_t, SpoolOptions);
  Spool(std::string rootDir, int64_t captureSecs, SpoolOptions options);

  bool captureDueLocked(const base::TimePoint& t) const;
  base::Status startCaptureLocked(std::string_view session, const base::TimePoint& receivedAt);
  base::Status appendRecordLocked(std::span<const uint8_t> datagram, const base::TimePoint& receivedAt);
  base::Status endAfterFailedWriteLocked(int err);
  // Ends the current capture: flush, close, and move it to its final name.
  base::Status closeCaptureLocked();
  void forgetCaptureLocked();

  const std::string root;
  const std::string rawDir;
  const std::string batchesDir;
  const std::chrono::seconds captureSeconds;
  FileOps& ops;
  const std::function<base::WallTime()> wallNow;

  std::mutex mu;  // guards capture, capturePath, captureSession, captureStarted, captureEnd, writebackFrom
  base::UniqueFd capture;
  std::string capturePath;     // ends in ".f1cap.open"
  std::string captureSession;  // after the "unknown" substitution, not reduced by safeName
  base::TimePoint captureStarted;
  off_t captureEnd = 0;  // end of the last complete record: where a failed write is cut back to
  off_t writebackFrom = 0;  // start of the bytes not yet handed to writeback
};

}  // namespace rozi::spool
