// The uploader: drains the spool to the cloud ingest service. Once per upload
// interval it sends the oldest batch files (at most 32), then the oldest closed
// capture files (at most 4), one request each, and deletes a file only after
// the cloud accepted it: the whole body sent and a 2xx status. A file that was
// not accepted stays and is tried again next cycle, so nothing is lost while
// the cloud is away.
//
// A file the cloud refuses for what it holds (400, 413, 415, 422) would be
// tried first in every cycle and hold back everything behind it until the
// disk is full. After kRefusalsBeforeSetAside such refusals in a row it is
// moved aside, never deleted, into the spool's rejected/ directory for a
// person to look at, and the cycle goes on with the next file. Any other
// failure (401, 403, 5xx, the transport) is the cloud's or the link's, not
// the file's: the file is tried again, however often.
//
// A backlog of days is hundreds of thousands of files, and listing them costs
// tens of milliseconds. So a directory is listed only when the uploader has
// run out of names it knows: one listing keeps the oldest kWindow names, taken
// in ascending order over the following cycles. A cloud that keeps failing
// costs no listing at all (the same name is tried again). A name that is gone
// by its turn is passed over; a file older than the window's names (put there
// by hand) waits for the next listing.
//
// Threads: Run is one long-lived task and the only code that sends to the
// cloud or deletes spool files. LastError is called from HTTP handler tasks.
// Lock: lastErrorMu guards lastError, and only for the copy in or out. The
// uploader takes no spool lock: it picks up only names that the spool gives a
// file once it is complete (".json", ".f1cap"), and it is their only remover
// (deleting, or moving aside).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file_ops.hpp"
#include "base/histogram.hpp"
#include "config/config.hpp"
#include "upload/http_client.hpp"

namespace rozi::spool {
class Spool;
}

namespace rozi::upload {

inline constexpr int kBatchesPerCycle = 32;
inline constexpr int kRawPerCycle = 4;
// Names kept from one listing of a directory.
inline constexpr size_t kWindow = 256;
// The most of a refusal's body that goes into the error text.
inline constexpr size_t kErrorBodyLimit = 1024;
// Refusals of one file in a row, for what it holds, before it is set aside.
inline constexpr int kRefusalsBeforeSetAside = 3;

// Whether a status refuses the file itself (malformed, too large, of a type
// or content the cloud will never take), so that sending it again cannot help.
bool RefusesTheFile(long status);

// The result of one upload step: (false, none) nothing of that kind waits;
// (false, error) the attempt failed and the file stays; (true, none) the file
// was accepted and deleted; (true, error) accepted, but the deletion failed.
// setAside: refused for good and moved to rejected/ (an error then means its
// move may not survive a power cut).
struct UploadOutcome {
  bool uploaded = false;
  std::optional<base::Error> error;
  bool setAside = false;
};

// What the uploader has done since it was made; read without a lock.
struct UploadStats {
  // Requests by kind (0: batch, 1: raw) and result (accepted with a 2xx, or
  // not: refused or failed on the way).
  std::array<std::atomic<uint64_t>, 2> Accepted{};
  std::array<std::atomic<uint64_t>, 2> Failed{};
  std::atomic<uint64_t> BytesUploaded{0};  // of the accepted requests' bodies
  // Files moved to rejected/ by kind, refused for good (RefusesTheFile).
  std::array<std::atomic<uint64_t>, 2> SetAside{};
  // Unix milliseconds of the last accepted upload; 0 for none yet.
  std::atomic<int64_t> LastSuccessUnixMilli{0};
  base::DurationHistogram Duration;  // of every request, whatever its result

  void Record(bool raw, bool accepted, uint64_t bytes, std::chrono::nanoseconds took);
};

struct UploaderOptions {
  base::FileOps* Ops = nullptr;  // opening and deleting spool files; nullptr: the system's
};

// A file name as one URL path segment (RFC 3986): letters, digits and
// "@-_.~$&+:=" stay, every other byte becomes "%" and two upper-case hex digits.
std::string EscapePathSegment(std::string_view name);

// The oldest waiting file names of one spool directory from its last listing,
// taken in order; next is the first not yet sent (or passed over).
struct WaitingFiles {
  std::vector<std::string> names;
  size_t next = 0;
  bool listedThisCycle = false;  // at most one listing per directory and cycle
  // The file refused last for what it holds, and how often in a row.
  std::string refused;
  int refusals = 0;
};

class Uploader {
 public:
  // The spool's root is where the files are found: the spool directory takes
  // effect at start-up only, so a changed setting must not lead the uploader
  // away from the directory the spool still writes to.
  Uploader(config::ConfigStore& cfg, spool::Spool& sp, std::unique_ptr<HttpClient> httpClient,
           UploaderOptions options = {});
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // The task body: a cycle one upload interval after the other, until stop.
  void Run(std::stop_token stop);

  const UploadStats& Stats() const { return stats; }

  // The text of the last failure; empty for none.
  std::string LastError() const;
  void setError(const std::optional<base::Error>& err);

  // The steps of Run, public so that tests can drive one cycle at a time.
  //
  // One cycle after the wait: nothing while the cloud is not configured;
  // otherwise the batch phase, the raw phase, and lastError cleared when
  // neither failed.
  void cycle(std::stop_token stop, const config::Config& cfg);
  // One upload step: the oldest waiting file of its kind (raw: a capture,
  // otherwise a batch) sent, and deleted once accepted, or set aside once
  // refused for good.
  UploadOutcome uploadOne(std::stop_token stop, const config::Config& cfg, bool raw, WaitingFiles& waiting);
  // Sends one request. A 2xx status once the whole body went out is
  // acceptance; a 2xx before that is the error "cloud <status> before the
  // whole body was sent", any other status "cloud <status>: <start of the
  // body>". replyStatus, where given, is set to the reply's status (0: none
  // came).
  base::Status doRequest(HttpRequest request, long* replyStatus = nullptr);

  // Directory listings made so far (tests and benchmarks).
  uint64_t Listings() const { return listings.load(std::memory_order_relaxed); }

 private:
  // Moves the file name of dir, refused for good, to rejected/ and takes it
  // out of the waiting files; the error of a move that failed (the file
  // stays), or of a flush after it.
  UploadOutcome setAside(bool raw, const std::string& dir, const std::string& name, uint64_t bytes,
                         const base::Error& refusal, WaitingFiles& waiting);

  config::ConfigStore& config;
  spool::Spool& spool;
  std::unique_ptr<HttpClient> client;
  base::FileOps& ops;
  // Owned by the task that runs the cycles.
  WaitingFiles waitingBatches;
  WaitingFiles waitingRaw;
  std::atomic<uint64_t> listings{0};
  UploadStats stats;

  mutable std::mutex lastErrorMu;  // guards lastError
  std::string lastError;
};

}  // namespace rozi::upload
