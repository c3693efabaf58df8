// Judging one crash state of the spool disk on the host, without booting:
// the file system repaired as a boot would (e2fsck -fy: its journal
// replayed), the spool read out of it (debugfs rdump), the service's own
// start-up recovery run on that copy twice, and what is left held against
// the reference: what the run without a crash ends with (the captures and
// batches the cloud accepted, and the final state of the disk for what it
// never got).
//
// The checks, each failure a violation naming the state, the file and what
// is wrong:
//   a. recovery leaves no ".open" or ".tmp"; every capture reads cleanly to
//      its end; every batch is JSON; a second recovery changes nothing.
//   b. every record is real: a receive time within the run (with a slack)
//      and a datagram of packet format 2026 with a known id and exactly its
//      catalogue size.
//   c. every capture holds a prefix of the reference capture of its name,
//      no record is in two captures, every batch is a reference batch byte
//      for byte.
//   d. loss: the reference's datagrams received before the state's known
//      time (its newest batch sample) that the state lacks, in seconds of
//      receive time from the first one missing to the known time; above a
//      limit it is a violation. A capture the state lacks whole counts as
//      uploaded and deleted when the cloud has it, as lost otherwise; a
//      state without a batch has no known time and no loss.
//   e. the lap history, when there is one, opens as the service opens it,
//      passes SQLite's integrity check and holds a prefix of the final
//      state's laps, session by session.
// Threads: any number of states at once, each on its own directories; the
// reference is read-only once built.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "spool/capture_reader.hpp"

namespace rozi::crash {

// What a recording directory holds (see tests/crash/replay.cpp).
struct Recording {
  std::string Dir;
  std::string BaseImage;  // base.img
  std::string Log;        // spool.log
  std::string CloudDir;   // cloud/, which may be missing
  int64_t RunStartNs = 0;
  int64_t RunEndNs = 0;
  std::string SpoolInFs;  // the spool's path inside the file system, no leading "/"
};

// Reads DIR/meta.env (KEY=VALUE lines; RUN_START_NS and RUN_END_NS are
// required) and checks that base.img and spool.log are there.
base::Result<Recording> ReadRecording(const std::string& dir);

struct Record {
  int64_t UnixMilli = 0;
  uint64_t Offset = 0;  // of its header
  uint32_t Length = 0;  // of its payload
};

// A capture file whole: its bytes, its records and how it ends.
struct CaptureFile {
  std::string Bytes;
  std::vector<Record> Records;
  spool::CaptureReader::Step End = spool::CaptureReader::Step::kEnd;
  std::string EndText;  // for any end but a clean one: where and what
  std::string_view Payload(const Record& r) const { return std::string_view(Bytes).substr(r.Offset + 12, r.Length); }
};
base::Result<CaptureFile> LoadCapture(const std::string& path);

struct LapRow {
  int Number = 0;
  uint32_t TimeMs = 0;
  bool Valid = true;
  std::string Status;
  friend bool operator==(const LapRow&, const LapRow&) = default;
};
using HistoryLaps = std::map<std::string, std::vector<LapRow>>;  // by session key, laps by number

struct Reference {
  std::map<std::string, CaptureFile> Captures;  // by file name
  std::set<std::string> FromCloud;              // names of the captures the cloud accepted
  std::set<std::string> Batches;                // SHA-256 (hex) of every reference batch
  bool HasHistory = false;
  HistoryLaps Laps;
  // Keys (RecordKey) of records found in two reference captures: there, a
  // state may hold them twice too.
  std::set<uint64_t> SharedRecords;
};

// A record's identity across captures: its receive time and payload.
uint64_t RecordKey(int64_t unixMilli, std::string_view payload);
// Fills SharedRecords once every capture is in.
void FinishReference(Reference& ref);

// The captures and batch bodies the cloud accepted; a missing cloud/ is
// an empty one. Errors: a file there that cannot be read or is no capture.
base::Status LoadCloud(const std::string& cloudDir, Reference& ref);

struct CheckOptions {
  std::string E2fsck = "e2fsck";
  std::string Debugfs = "debugfs";
  std::string SpoolInFs;
  // Receive times a record may have, Unix ms.
  int64_t EarliestMs = 0;
  int64_t LatestMs = 0;
  double LossLimitSeconds = 3;
  // The disk at the start holds the spool, so a state without it lost it.
  bool BaseHasSpool = false;
  int64_t CaptureSeconds = 15;
};

struct StateResult {
  std::string Id;
  int E2fsck = -1;  // its exit status
  bool HasSpool = false;
  size_t Captures = 0, Records = 0, Batches = 0, Laps = 0;
  bool HasHistory = false;
  std::optional<int64_t> KnownMs;     // newest batch sample, Unix ms
  std::optional<double> LossSeconds;  // none without a known time
  std::string LossWhere;              // the capture the loss is in
  std::vector<std::string> Violations;
  double Seconds = 0;  // taken to check it
};

// One state on disk, from image to judged spool. work is a directory of the
// state's own (made, and left for the caller to remove); the spool read out
// and recovered ends up in SpoolDir.
class StateCheck {
 public:
  StateCheck(const CheckOptions& options, std::string id, std::string image, std::string work);

  // e2fsck, debugfs, the recovery twice and check a. Returns false when
  // there is no spool to judge further (none in the state, or it could not
  // be read out).
  bool Extract();
  // Checks b to e against the reference. isFinal: the state is the final one,
  // whose captures and batches the cloud lacks are themselves reference.
  void Judge(const Reference& ref, bool isFinal);
  // Adds the state's captures, batches and laps to the reference: the
  // final state's part of it. The cloud's captures stay as they are.
  base::Status AddToReference(Reference& ref) const;
  // Reads the spool out of the (repaired) image again, as the recovery
  // found it, into dir: a fixture of the violation.
  void KeepFixture(const std::string& dir) const;

  const std::string& SpoolDir() const { return spoolDir_; }
  StateResult& Result() { return result_; }

 private:
  void violation(std::string text);
  void judgeCaptures(const Reference& ref, bool isFinal);
  void judgeBatches(const Reference& ref, bool isFinal);
  void judgeLoss(const Reference& ref);
  void judgeHistory(const Reference& ref, bool isFinal);

  const CheckOptions& options_;
  std::string image_;
  std::string work_;
  std::string spoolDir_;
  StateResult result_;
  std::map<std::string, CaptureFile> captures_;  // the state's, by name, after recovery
  std::vector<std::string> batchFiles_;          // the state's batch file names, after recovery
  HistoryLaps laps_;
};

// Runs argv[0] (looked up in PATH) with its output and errors into log,
// input from /dev/null; its exit status, or 128 + the signal that ended it.
base::Result<int> RunTool(const std::vector<std::string>& argv, const std::string& log);

// SHA-256 of data, in hex.
std::string Sha256Hex(std::string_view data);

// Unix nanoseconds of an RFC 3339 time in UTC ("2026-07-15T10:37:53.25Z"),
// the form the service writes; none for anything else.
std::optional<int64_t> ParseRFC3339(std::string_view text);

}  // namespace rozi::crash
