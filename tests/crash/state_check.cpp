// One crash state judged on the host; see state_check.hpp.
#include "crash/state_check.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <openssl/evp.h>
#include <boost/json.hpp>

#include "base/fs.hpp"
#include "base/json_reader.hpp"
#include "history/history.hpp"
#include "spool/layout.hpp"
#include "spool/spool.hpp"
#include "telemetry/catalogue.hpp"

// Judges what one crash left on a file system image, by comparing its spool with a reference built
// from the cloud's files and a final state. Extract repairs the image, dumps the spool to a
// scratch directory and runs recovery there, and the judge methods then read that recovered copy.
// What they find goes to result_ as violations, while captures_, batchFiles_ and laps_ keep what
// was read, so that a state can itself be added to a reference. The order matters: Extract sets
// spoolDir_ for the judges, and the loss check needs the captures and the newest batch time found
// before it.
extern char** environ;

namespace rozi::crash {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kHistoryCap = uint64_t{256} << 20;  // the service's default historyMB

// A child being started holds a copy of every descriptor of the process
// until it runs its program, close-on-exec or not, and with it any flock
// on them: a spool closed meanwhile would keep its lock, and the next
// recovery of it would find the spool "in use by another process". So
// starting a child and a spool's life never overlap.
std::mutex gSpawnMu;  // held while a child starts and while a spool is open

// Strips '\r' at the end only, which is enough to read lines with CRLF ends. Line feeds are left
// alone, as the caller has already split at them.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Succeeds only if the whole string is one number. With trailing text such as "12ns", v has
// already been set to 12 when false comes back, so v counts only on true.
bool parseInt(const std::string& s, int64_t& v) {
  if (s.empty()) return false;
  size_t used = 0;
  // stoll throws both when there are no digits and when the number does not fit; either way the
  // value is refused.
  try {
    v = std::stoll(s, &used);
  } catch (...) {
    return false;
  }
  return used == s.size();
}

// Names of the regular files in dir, sorted; a missing dir has none.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code given, a directory that cannot be opened yields the end iterator, so the
  // loop does not run and the result is empty.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) names.push_back(e.path().filename().string());
  }
  // Directory order is arbitrary. Sorting gives the same order of violations in each run, and it
  // settles which of two captures counts as the first holder of a record.
  std::sort(names.begin(), names.end());
  return names;
}

// Every file under root: relative path, then its size and hash.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  // The walk advances with increment(ec), not ++, so an error ends it instead of throwing.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Directories leave no entry, so two trees that differ only in an empty directory compare as
    // equal.
    if (!it->is_regular_file(ec)) continue;
    const std::string path = it->path().string();
    auto bytes = base::ReadWholeFile(path);
    // The + 1 drops the slash after root: with root "/w/out/spool", "/w/out/spool/raw/a" becomes
    // "raw/a". An unreadable file keeps its error text as its value, so it still takes part in the
    // comparison.
    files[path.substr(root.size() + 1)] =
        bytes ? std::to_string(bytes->size()) + " " + Sha256Hex(*bytes) : "unreadable: " + bytes.error().text;
  }
  return files;
}

// Used to quote a tool's last words in a violation. A log that cannot be read gives an empty
// string, and blank lines at the end are passed over: "a\nb\n\n" gives "b".
std::string lastLine(const std::string& path) {
  auto text = base::ReadWholeFile(path);
  if (!text) return "";
  std::string_view s = *text;
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  const size_t nl = s.rfind('\n');
  return std::string(nl == std::string_view::npos ? s : s.substr(nl + 1));
}

std::string describeRecord(const Record& r) {
  return "offset " + std::to_string(r.Offset) + ", received " + std::to_string(r.UnixMilli) + " ms, " +
         std::to_string(r.Length) + " bytes";
}

// Why a datagram is not one the game sends, or empty.
std::string datagramProblem(std::string_view d) {
  using namespace telemetry;
  // Must come first: the header bytes read below are in range only once this holds.
  if (d.size() < kHeaderSize) return std::to_string(d.size()) + " bytes, shorter than a header";
  // Little-endian: bytes 0x34 0x12 give 0x1234. The casts to uint8_t keep a byte of 0x80 or more
  // from being sign-extended where char is signed, which would spoil the upper bits.
  const auto format = static_cast<uint16_t>(static_cast<uint8_t>(d[offsets::header::kPacketFormat]) |
                                            static_cast<uint8_t>(d[offsets::header::kPacketFormat + 1]) << 8);
  if (format != kPacketFormat) return "packet format " + std::to_string(format);
  const auto id = static_cast<uint8_t>(d[offsets::header::kPacketId]);
  // Also guards the index into kCatalogue on the next lines.
  if (id >= kPacketTypes) return "unknown packet id " + std::to_string(id);
  // Each packet type has one exact size, so both a shortened and a padded datagram are refused.
  if (d.size() != kCatalogue[id].size) {
    return std::string(kCatalogue[id].name) + " packet of " + std::to_string(d.size()) + " bytes, not " +
           std::to_string(kCatalogue[id].size);
  }
  return "";
}

// Opening the spool does the recovery, and closing it releases it for the next opening. The lock
// is declared before the spool, so the spool object is destroyed while gSpawnMu is still held.
base::Status recoverOnce(const std::string& dir, int64_t captureSeconds) {
  std::lock_guard lock(gSpawnMu);
  spool::SpoolOptions o;
  o.WatchCounts = false;
  auto s = spool::NewSpool(dir, captureSeconds, std::move(o));
  if (!s) return s.error();
  return (*s)->Close();
}

// Reads the laps of every session, page by page. The first error ends the reading and is returned;
// a partial result never is.
base::Result<HistoryLaps> readLaps(history::HistoryReader& r) {
  HistoryLaps laps;
  std::optional<history::Cursor> cursor;
  for (;;) {
    auto page = r.ListSessions(history::kMaxListLimit, cursor);
    if (!page) return page.error();
    for (const auto& s : page->Sessions) {
      auto d = r.GetSession(s.Info.Key);
      if (!d) return d.error();
      // Makes the entry before the details are looked at, so a session without laps, or one whose
      // details come back empty, is present with no rows. judgeHistory skips such entries.
      auto& rows = laps[s.Info.Key];
      if (!*d) continue;
      for (const auto& l : (*d)->Laps) rows.push_back(LapRow{l.Number, l.TimeMs, l.Valid, l.Status});
    }
    // A page without a Next cursor is the last one; this is the only successful way out of the
    // loop.
    if (!page->Next) return laps;
    cursor = page->Next;
  }
}

std::string describeLap(const LapRow& l) {
  return "lap " + std::to_string(l.Number) + " (" + std::to_string(l.TimeMs) + " ms, " +
         (l.Valid ? "valid" : "invalid") + ", " + l.Status + ")";
}

}  // namespace

// Reads meta.env as simple shell assignments: blank lines and # comments are skipped, "export " is
// allowed, unknown keys are ignored and a repeated key takes its last value. The paths are fixed
// by the directory's layout, and SpoolInFs has a default that SPOOL_IN_FS replaces.
base::Result<Recording> ReadRecording(const std::string& dir) {
  Recording rec;
  rec.Dir = dir;
  rec.BaseImage = dir + "/base.img";
  rec.Log = dir + "/spool.log";
  rec.CloudDir = dir + "/cloud";
  rec.SpoolInFs = ".config/Veltrak/spool";
  auto meta = base::ReadWholeFile(dir + "/meta.env");
  if (!meta) return meta.error();
  bool haveStart = false, haveEnd = false;
  std::string_view text = *meta;
  while (!text.empty()) {
    // On a last line without a line feed, nl is npos: substr takes the rest, and text is then set
    // empty, which ends the loop.
    const size_t nl = text.find('\n');
    std::string line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("export ", 0) == 0) line = trim(std::string_view(line).substr(7));
    // Splits at the first '=', so a value may itself contain one.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return base::Error{dir + "/meta.env: not KEY=VALUE: " + line};
    const std::string key = trim(std::string_view(line).substr(0, eq));
    std::string value = trim(std::string_view(line).substr(eq + 1));
    // Only a matching pair of quotes is removed, and nothing inside is unescaped. The size check
    // keeps a lone quote character from counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (key == "RUN_START_NS" || key == "RUN_END_NS") {
      int64_t v = 0;
      if (!parseInt(value, v)) return base::Error{dir + "/meta.env: " + key + " is not a number: " + value};
      (key == "RUN_START_NS" ? rec.RunStartNs : rec.RunEndNs) = v;
      (key == "RUN_START_NS" ? haveStart : haveEnd) = true;
    } else if (key == "SPOOL_IN_FS") {
      while (!value.empty() && value.front() == '/') value.erase(0, 1);
      while (!value.empty() && value.back() == '/') value.pop_back();
      // Slashes at both ends are gone by now ("/a/spool/" is "a/spool"): Extract adds the leading
      // one itself and needs a last path component to find the dump. Spaces are refused because
      // Extract builds a debugfs request whose arguments are separated by spaces.
      if (value.empty() || value.find(' ') != std::string::npos) {
        return base::Error{dir + "/meta.env: SPOOL_IN_FS must be a path without spaces"};
      }
      rec.SpoolInFs = value;
    }
  }
  // Separate flags are needed because 0 is both the value before parsing and a number the file may
  // hold.
  if (!haveStart || !haveEnd) return base::Error{dir + "/meta.env: RUN_START_NS and RUN_END_NS are required"};
  if (rec.RunEndNs < rec.RunStartNs) return base::Error{dir + "/meta.env: RUN_END_NS is before RUN_START_NS"};
  // Fails early if the image or the log is missing. The cloud directory is not checked, since a
  // missing one simply lists no files.
  for (const auto& f : {rec.BaseImage, rec.Log}) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) return base::SysError("stat", f, errno);
  }
  return rec;
}

// Loads a capture twice over: the raw bytes for prefix comparison, and the records through the
// spool's own reader. A torn or foreign tail is not an error here; it is told in End and EndText,
// and the records before it are kept. Only failures to read give an error.
base::Result<CaptureFile> LoadCapture(const std::string& path) {
  CaptureFile c;
  auto bytes = base::ReadWholeFile(path);
  if (!bytes) return bytes.error();
  c.Bytes = std::move(*bytes);
  auto reader = spool::CaptureReader::Open(path);
  if (!reader) return reader.error();
  spool::CaptureRecord rec;
  for (;;) {
    auto step = reader->Next(rec);
    if (!step) return step.error();
    if (*step == spool::CaptureReader::Step::kRecord) {
      // Keeps the position and length, not a copy of the datagram; callers get the content through
      // Payload.
      c.Records.push_back(Record{rec.UnixMilli, rec.Offset, static_cast<uint32_t>(rec.Payload.size())});
      continue;
    }
    c.End = *step;
    const auto& cut = reader->CutOff();
    if (*step == spool::CaptureReader::Step::kCutOff) {
      c.EndText = "a record cut off at offset " + std::to_string(cut.Offset) + " (" + std::to_string(cut.Have) +
                  " of " + std::to_string(cut.Need) + " bytes)";
    } else if (*step == spool::CaptureReader::Step::kNotARecord) {
      c.EndText = "not a record at offset " + std::to_string(cut.Offset) + ": " + (cut.Why ? cut.Why : "?");
    }
    // The reader's view and the bytes read first must be one file.
    if (c.End == spool::CaptureReader::Step::kEnd && !c.Records.empty()) {
      const Record& last = c.Records.back();
      // The last record must end exactly where the bytes end: at offset 100 with a payload of 50,
      // the file must hold 100 + 12 + 50 = 162 bytes. Anything else means the file changed between
      // the two reads.
      if (last.Offset + 12 + last.Length != c.Bytes.size()) return base::Error{path + ": changed while read"};
    }
    return c;
  }
}

// The multiplier is odd, so for one payload two different times always give different keys.
// Different payloads can still collide, so an equal key alone does not prove an equal record. The
// unsigned cast makes the overflow wrap in a defined way.
uint64_t RecordKey(int64_t unixMilli, std::string_view payload) {
  return std::hash<std::string_view>()(payload) ^ (static_cast<uint64_t>(unixMilli) * 0x9e3779b97f4a7c15);
}

// Collects the keys of records that the reference itself holds in more than one capture, so that
// judgeCaptures does not report them. It scans ref.Captures as it stands, so it has to run after
// the last capture was added.
void FinishReference(Reference& ref) {
  std::unordered_map<uint64_t, const std::string*> seen;
  for (const auto& [name, c] : ref.Captures) {
    for (const Record& r : c.Records) {
      // emplace keeps the first holder, and a repeat within the same capture does not count as
      // shared. The name pointers lead into ref.Captures, which is not changed here.
      auto [it, fresh] = seen.emplace(RecordKey(r.UnixMilli, c.Payload(r)), &name);
      if (!fresh && *it->second != name) ref.SharedRecords.insert(it->first);
    }
  }
}

// Adds the uploaded files to the reference. Missing directories add nothing and are no error, but
// a file that cannot be read ends the loading and leaves ref partly filled.
base::Status LoadCloud(const std::string& cloudDir, Reference& ref) {
  const std::string raw = cloudDir + "/raw";
  for (const auto& name : filesIn(raw)) {
    if (!name.ends_with(spool::kCaptureExt)) continue;
    auto c = LoadCapture(raw + "/" + name);
    if (!c) return c.error();
    // Remembered apart from Captures because judgeLoss treats a capture missing from a state as
    // uploaded only if the cloud has it.
    ref.FromCloud.insert(name);
    ref.Captures[name] = std::move(*c);
  }
  const std::string batches = cloudDir + "/batches";
  for (const auto& name : filesIn(batches)) {
    auto body = base::ReadWholeFile(batches + "/" + name);
    if (!body) return body.error();
    // Batches are known by content alone; their file names play no part in the comparison.
    ref.Batches.insert(Sha256Hex(*body));
  }
  return base::Ok();
}

StateCheck::StateCheck(const CheckOptions& options, std::string id, std::string image, std::string work)
    : options_(options), image_(std::move(image)), work_(std::move(work)) {
  result_.Id = std::move(id);
}

void StateCheck::violation(std::string text) {
  // One line each: SQLite's and e2fsck's words may hold line breaks.
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  // Paths as in the spool, not in this run's scratch directory.
  if (!spoolDir_.empty()) {
    // Without the check for an empty spoolDir_, as before the dump, scratch would be "/" and every
    // slash would vanish from the message.
    const std::string scratch = spoolDir_ + "/";
    for (size_t at; (at = text.find(scratch)) != std::string::npos;) text.erase(at, scratch.size());
  }
  result_.Violations.push_back(std::move(text));
}

// Returns true only when there is a recovered spool to judge. False comes with a violation, except
// when the spool is absent and the base image had none either: a crash before its creation is a
// valid state.
bool StateCheck::Extract() {
  std::error_code ec;
  fs::create_directories(work_, ec);
  if (ec) {
    violation("cannot make " + work_ + ": " + ec.message());
    return false;
  }
  const std::string fsckLog = work_ + "/e2fsck.log";
  // -f checks even a file system marked clean, and -y answers yes to every question, so nothing
  // waits for input. The repairs are written into image_ itself, which the later debugfs calls
  // read.
  auto fsck = RunTool({options_.E2fsck, "-fy", image_}, fsckLog);
  if (!fsck) {
    violation("e2fsck did not run: " + fsck.error().text);
    return false;
  }
  result_.E2fsck = *fsck;
  // 1 and 2: errors corrected (a journal replayed, orphans released); from 4
  // on something was left uncorrected or e2fsck itself failed.
  if (*fsck >= 4)
    violation("file system not repairable: e2fsck -fy exited " + std::to_string(*fsck) + ": " + lastLine(fsckLog));

  const std::string out = work_ + "/out";
  fs::create_directories(out, ec);
  const std::string debugfsLog = work_ + "/debugfs.log";
  // rdump copies the directory with its whole tree into out, under its own last name.
  auto dump = RunTool({options_.Debugfs, "-R", "rdump /" + options_.SpoolInFs + " " + out, image_}, debugfsLog);
  if (!dump || *dump != 0) {
    violation("debugfs rdump failed: " + (dump ? "exit " + std::to_string(*dump) : dump.error().text));
    return false;
  }
  // For example, ".config/Veltrak/spool" is found at out/spool.
  spoolDir_ = out + "/" + fs::path(options_.SpoolInFs).filename().string();
  // The dump is confirmed by its directory and not by the exit code alone; the debugfs log's last
  // line then gives the reason.
  if (!fs::is_directory(spoolDir_, ec)) {
    if (options_.BaseHasSpool) violation("the spool /" + options_.SpoolInFs + " is gone: " + lastLine(debugfsLog));
    return false;
  }
  result_.HasSpool = true;

  // The service's start, twice: the second must find nothing left to do.
  if (auto st = recoverOnce(spoolDir_, options_.CaptureSeconds); !st) {
    violation("recovery failed: " + st.error().text);
    return false;
  }
  // Taken after the first recovery, not before it: that one may change files, the second may not.
  const auto first = snapshot(spoolDir_);
  if (auto st = recoverOnce(spoolDir_, options_.CaptureSeconds); !st) {
    violation("the second recovery failed: " + st.error().text);
    return false;
  }
  const auto second = snapshot(spoolDir_);
  if (first != second) {
    std::string diff;
    int shown = 0;
    for (const auto& [name, what] : first) {
      auto it = second.find(name);
      if (it != second.end() && it->second == what) continue;
      // Names at most three differing files, counted across this loop and the next, to keep the
      // violation short.
      if (shown++ < 3) diff += " " + name + " (" + what + " -> " + (it == second.end() ? "gone" : it->second) + ")";
    }
    for (const auto& [name, what] : second) {
      if (!first.contains(name) && shown++ < 3) diff += " " + name + " (new, " + what + ")";
    }
    violation("recovery run twice gives different files:" + diff);
  }
  // Open captures belong to raw and temporary files to batches, so each directory is searched for
  // its own suffix only.
  for (const auto& [dir, suffix] :
       {std::pair{spool::kRawDir, spool::kOpenSuffix}, std::pair{spool::kBatchesDir, spool::kTempSuffix}}) {
    for (const auto& name : filesIn(spoolDir_ + "/" + std::string(dir))) {
      if (name.ends_with(suffix)) violation(std::string(dir) + "/" + name + ": left unfinished after recovery");
    }
  }
  return true;
}

// Needs Extract to have returned true. The final state helps to form the reference, so with
// isFinal set the checks against what only it can supply are left out; loss and whatever the cloud
// holds are still checked.
void StateCheck::Judge(const Reference& ref, bool isFinal) {
  judgeCaptures(ref, isFinal);
  judgeBatches(ref, isFinal);
  judgeLoss(ref);
  judgeHistory(ref, isFinal);
}

void StateCheck::judgeCaptures(const Reference& ref, bool isFinal) {
  const std::string rawDir = spoolDir_ + "/" + std::string(spool::kRawDir);
  // Where each record was first seen: capture name and record index.
  std::unordered_map<uint64_t, std::pair<const std::string*, size_t>> seen;
  for (const auto& name : filesIn(rawDir)) {
    // Takes only captures waiting under a finished name; Extract has already reported open ones.
    if (!spool::IsWaitingName(name, spool::kCaptureExt)) continue;
    const std::string file = "raw/" + name;
    auto loaded = LoadCapture(rawDir + "/" + name);
    if (!loaded) {
      violation(file + ": " + loaded.error().text);
      continue;
    }
    // The capture is kept in captures_ for judgeLoss and AddToReference, and seen points to its
    // name there. It is kept even when damaged, with the records that could be read.
    auto [at, fresh] = captures_.emplace(name, std::move(*loaded));
    const CaptureFile& c = at->second;
    ++result_.Captures;
    result_.Records += c.Records.size();
    if (c.End != spool::CaptureReader::Step::kEnd) violation(file + ": does not read cleanly to its end: " + c.EndText);

    // b. Real records only.
    size_t badTime = 0, badDatagram = 0;
    std::string firstBadTime, firstBadDatagram;
    for (size_t i = 0; i < c.Records.size(); ++i) {
      const Record& r = c.Records[i];
      // Both ends of the range belong to the run.
      if (r.UnixMilli < options_.EarliestMs || r.UnixMilli > options_.LatestMs) {
        if (badTime++ == 0) firstBadTime = "record " + std::to_string(i) + " (" + describeRecord(r) + ")";
      }
      if (auto why = datagramProblem(c.Payload(r)); !why.empty()) {
        if (badDatagram++ == 0)
          firstBadDatagram = "record " + std::to_string(i) + " (" + describeRecord(r) + "): " + why;
      }
    }
    if (badTime > 0) {
      violation(file + ": " + std::to_string(badTime) + " records received outside the run [" +
                std::to_string(options_.EarliestMs) + ", " + std::to_string(options_.LatestMs) + "] ms, the first " +
                firstBadTime);
    }
    if (badDatagram > 0) {
      violation(file + ": " + std::to_string(badDatagram) + " records that are no datagram of the game, the first " +
                firstBadDatagram);
    }

    // c. A prefix of the reference's capture of that name.
    auto refIt = ref.Captures.find(name);
    if (refIt == ref.Captures.end()) {
      // A capture without records is accepted even if the reference has none of that name, since
      // it holds no data that could be wrong.
      if (!isFinal && !c.Records.empty()) {
        violation(file + ": " + std::to_string(c.Records.size()) +
                  " records, and no capture of that name in the reference (the cloud's or the final state's)");
      }
    } else {
      const CaptureFile& want = refIt->second;
      const std::string_view have(c.Bytes);
      // A state may hold less than the reference but nothing different: shorter is fine, longer or
      // any changed byte is not. The rest of the branch only works out a helpful description.
      if (have.size() > want.Bytes.size() || std::string_view(want.Bytes).substr(0, have.size()) != have) {
        // Find the first record that parts from the reference, and how; with
        // none, what follows the records does.
        std::string how = "its " + std::to_string(c.Records.size()) + " records are the reference's, then " +
                          (c.EndText.empty() ? std::string("bytes that part from it") : c.EndText);
        for (size_t i = 0; i < c.Records.size(); ++i) {
          const Record& r = c.Records[i];
          if (i < want.Records.size() && r.UnixMilli == want.Records[i].UnixMilli &&
              c.Payload(r) == want.Payload(want.Records[i])) {
            continue;
          }
          if (i >= want.Records.size()) {
            how = "record " + std::to_string(i) + " (" + describeRecord(r) + ") is beyond the reference's " +
                  std::to_string(want.Records.size()) + " records";
            break;
          }
          // Looks for the record elsewhere in the reference to name the kind of damage. With i =
          // 5, finding it at j = 8 means a hole of 3 records; at j = 3 it is a repeat or out of
          // order. j == i cannot occur, as such a record was passed over above.
          size_t j = 0;
          while (j < want.Records.size() &&
                 !(want.Records[j].UnixMilli == r.UnixMilli && want.Payload(want.Records[j]) == c.Payload(r))) {
            ++j;
          }
          how = "record " + std::to_string(i) + " (" + describeRecord(r) + ") ";
          if (j == want.Records.size()) {
            how += "is not in the reference";
          } else if (j > i) {
            how += "is the reference's record " + std::to_string(j) + ": a hole of " + std::to_string(j - i) +
                   " records before it";
          } else {
            how += "is the reference's record " + std::to_string(j) + " again: twice or out of order";
          }
          break;
        }
        violation(file + ": not a prefix of the reference capture (" + std::to_string(c.Records.size()) + " records, " +
                  std::to_string(want.Records.size()) + " there): " + how);
      }
    }

    // c. No record in two captures of the state (unless the reference has it so).
    for (size_t i = 0; i < c.Records.size(); ++i) {
      const Record& r = c.Records[i];
      const uint64_t key = RecordKey(r.UnixMilli, c.Payload(r));
      auto [it, first] = seen.emplace(key, std::make_pair(&at->first, i));
      // Skips a record seen for the first time, a repeat within this same capture, and one the
      // reference also holds in several captures.
      if (first || *it->second.first == name || ref.SharedRecords.contains(key)) continue;
      const CaptureFile& other = captures_.at(*it->second.first);
      const Record& o = other.Records[it->second.second];
      // The key is only a hash, so time and payload are compared before two records are called the
      // same.
      if (o.UnixMilli == r.UnixMilli && other.Payload(o) == c.Payload(r)) {
        violation(file + ": record " + std::to_string(i) + " (" + describeRecord(r) + ") is also record " +
                  std::to_string(it->second.second) + " of raw/" + *it->second.first);
        // One shared record is enough to report for a capture.
        break;
      }
    }
  }
}

// Checks that each waiting batch is JSON and is known to the reference, and draws from its samples
// the time up to which the service had processed data.
void StateCheck::judgeBatches(const Reference& ref, bool isFinal) {
  const std::string dir = spoolDir_ + "/" + std::string(spool::kBatchesDir);
  for (const auto& name : filesIn(dir)) {
    if (!spool::IsWaitingName(name, spool::kBatchExt)) continue;
    const std::string file = "batches/" + name;
    // Noted before the file is read, so a batch that cannot be read here is tried again by
    // AddToReference, which returns an error if it still fails.
    batchFiles_.push_back(name);
    ++result_.Batches;
    auto body = base::ReadWholeFile(dir + "/" + name);
    if (!body) {
      violation(file + ": " + body.error().text);
      continue;
    }
    auto doc = base::ParseJson(*body);
    if (!doc) {
      violation(file + ": not JSON: " + doc.error().text);
      continue;
    }
    if (!isFinal && !ref.Batches.contains(Sha256Hex(*body))) {
      violation(file + ": " + std::to_string(body->size()) +
                " bytes, not byte for byte any batch of the reference (the cloud's or the final state's)");
    }
    // The newest sample says how far the service got.
    const auto* obj = doc->if_object();
    const auto* samples = obj ? obj->if_contains("samples") : nullptr;
    // A batch without a samples array is no violation; it just tells no time. The same goes for
    // samples whose capturedAt is absent or does not parse.
    if (samples == nullptr || !samples->is_array()) continue;
    for (const auto& s : samples->get_array()) {
      const auto* so = s.if_object();
      const auto* at = so ? so->if_contains("capturedAt") : nullptr;
      if (at == nullptr || !at->is_string()) continue;
      const auto& str = at->get_string();
      if (auto ns = ParseRFC3339(std::string_view(str.data(), str.size()))) {
        // Nanoseconds to the milliseconds that records use, dropping the rest: 1'234'567'890 ns
        // becomes 1234 ms.
        const int64_t ms = *ns / 1'000'000;
        if (!result_.KnownMs || ms > *result_.KnownMs) result_.KnownMs = ms;
      }
    }
  }
}

// Measures loss as the time from the oldest missing record to the known time, and takes the
// largest over all captures. With known = 100000 and the first missing record received at 97500,
// the loss is 2500 ms, or 2.5 s.
void StateCheck::judgeLoss(const Reference& ref) {
  // With no batch time there is nothing to measure against, and LossSeconds stays unset, which
  // differs from a loss of zero.
  if (!result_.KnownMs) return;
  const int64_t known = *result_.KnownMs;
  int64_t lostMs = 0;
  for (const auto& [name, want] : ref.Captures) {
    // A capture whose first record is newer than the known time is not expected in this state yet.
    if (want.Records.empty() || want.Records.front().UnixMilli > known) continue;
    size_t have = 0;
    if (auto it = captures_.find(name); it != captures_.end()) {
      const CaptureFile& c = it->second;
      // Counts matching records from the start only. Whatever follows a gap does not count, so a
      // hole is measured from its first missing record.
      while (have < c.Records.size() && have < want.Records.size() &&
             c.Records[have].UnixMilli == want.Records[have].UnixMilli &&
             c.Payload(c.Records[have]) == want.Payload(want.Records[have])) {
        ++have;
      }
    } else if (ref.FromCloud.contains(name)) {
      // Uploaded and deleted before this state: the cloud has it whole.
      continue;
    }
    // Nothing is lost if the capture is complete or if its first missing record came after the
    // known time.
    if (have == want.Records.size() || want.Records[have].UnixMilli > known) continue;
    const int64_t lost = known - want.Records[have].UnixMilli;
    // With >=, a record received exactly at the known time still gets its place noted, at a loss
    // of 0 ms. Among equal losses the last one visited is named.
    if (lost >= lostMs) {
      lostMs = lost;
      result_.LossWhere = "raw/" + name + " from record " + std::to_string(have);
    }
  }
  result_.LossSeconds = static_cast<double>(lostMs) / 1000.0;
  if (*result_.LossSeconds > options_.LossLimitSeconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", *result_.LossSeconds);
    violation("lost " + std::string(buf) + " s of datagrams received before the known time " + std::to_string(known) +
              " ms (newest batch sample): " + result_.LossWhere);
  }
}

// Opens the database, checks its integrity and compares its laps with the reference's. No
// history.db is no violation. If a step cannot run, the method reports it and stops, as the later
// ones depend on it.
void StateCheck::judgeHistory(const Reference& ref, bool isFinal) {
  const std::string path = spoolDir_ + "/history.db";
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  result_.HasHistory = true;
  // As the service opens it at start; then a reader of its own, as the API's.
  auto writer = history::HistoryWriter::Open(path, kHistoryCap);
  if (!writer) return violation("history.db: does not open as the service opens it: " + writer.error().text);
  auto reader = history::HistoryReader::Open(path);
  if (!reader) return violation("history.db: does not open for reading: " + reader.error().text);
  auto integrity = (*reader)->CheckIntegrity();
  if (!integrity) return violation("history.db: integrity check failed to run: " + integrity.error().text);
  // SQLite answers a sound database with the single row "ok"; otherwise the rows list the
  // problems, of which the first three are quoted. The laps are still read afterwards.
  if (*integrity != std::vector<std::string>{"ok"}) {
    std::string said;
    for (size_t i = 0; i < integrity->size() && i < 3; ++i) said += (i ? "; " : "") + (*integrity)[i];
    violation("history.db: PRAGMA integrity_check: " + said);
  }
  auto laps = readLaps(**reader);
  if (!laps) return violation("history.db: laps unreadable: " + laps.error().text);
  laps_ = std::move(*laps);
  for (const auto& [key, rows] : laps_) result_.Laps += rows.size();
  // The final state's laps are what the other states are compared with, so they are only read and
  // counted here.
  if (isFinal) return;
  for (const auto& [key, rows] : laps_) {
    if (rows.empty()) continue;
    auto it = ref.Laps.find(key);
    if (!ref.HasHistory || it == ref.Laps.end()) {
      violation("history.db: session " + key + " has " + std::to_string(rows.size()) +
                " laps, and the final state's history has no such session");
      continue;
    }
    const auto& want = it->second;
    // Fewer laps than the final state are fine, since the crash came earlier. More are not, and
    // this check also keeps want[i] below in range.
    if (rows.size() > want.size()) {
      violation("history.db: session " + key + " has " + std::to_string(rows.size()) + " laps, the final state's " +
                std::to_string(want.size()));
      continue;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] == want[i]) continue;
      // The service's stop keeps the lap in force as cut off; the next start
      // drives on in it and keeps it again, whole or partial, under its
      // number. So the newest lap of a state may be cut off where the final
      // history has that lap as it ended.
      const bool lapInForceAtAStop =
          i + 1 == rows.size() && rows[i].Number == want[i].Number && rows[i].Status == history::kCutOff;
      // For example, a state whose newest lap 7 is cut off passes where the final history has lap
      // 7 complete; a cut-off lap 6 followed by a lap 7 does not.
      if (lapInForceAtAStop) continue;
      violation("history.db: session " + key + ": " + describeLap(rows[i]) + " where the final state's history has " +
                describeLap(want[i]) + ": not a prefix of its laps");
      break;
    }
  }
}

// Adds a judged state to the reference; the final state's history is what the other states are
// held to. It relies on what Judge stored, and FinishReference has to follow it, because new
// captures can bring new shared records.
base::Status StateCheck::AddToReference(Reference& ref) const {
  for (const auto& [name, c] : captures_) {
    // A capture the cloud also has keeps the cloud's version, as the state may hold only a prefix
    // of it.
    if (!ref.Captures.contains(name)) ref.Captures.emplace(name, c);
  }
  for (const auto& name : batchFiles_) {
    auto body = base::ReadWholeFile(spoolDir_ + "/" + std::string(spool::kBatchesDir) + "/" + name);
    if (!body) return body.error();
    ref.Batches.insert(Sha256Hex(*body));
  }
  ref.HasHistory = result_.HasHistory;
  ref.Laps = laps_;
  return base::Ok();
}

// Dumps the spool again from the image instead of copying spoolDir_: recovery changed only the
// dumped copy, so the fixture shows the spool as it was after e2fsck and before recovery. Any
// earlier contents of dir are removed first. Errors are not reported.
void StateCheck::KeepFixture(const std::string& dir) const {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  (void)RunTool({options_.Debugfs, "-R", "rdump /" + options_.SpoolInFs + " " + dir, image_}, dir + "/debugfs.log");
  fs::copy_file(work_ + "/e2fsck.log", dir + "/e2fsck.log", fs::copy_options::overwrite_existing, ec);
}

// Runs a tool to its end and returns its exit code; an error means that it could not be started or
// waited for. The program is looked up in PATH, gets an empty standard input and writes its output
// to log, replacing what was there.
base::Result<int> RunTool(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Has to come after the open of descriptor 1. Sharing that one open file, both outputs append in
  // turn instead of overwriting each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  // The pointers borrow argv's strings, which outlive the call. The cast is needed only because
  // posix_spawnp takes char* const[].
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int err = 0;
  {
    // posix_spawnp returns once the child runs its program.
    std::lock_guard lock(gSpawnMu);
    err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (err != 0) return base::SysError("run", argv[0], err);
  int status = 0;
  // The wait is outside the lock, so several tools can run at once and only their starts are
  // serialized. A wait interrupted by a signal is simply repeated.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::SysError("wait for", argv[0], errno);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Without WUNTRACED, a child that did not exit was ended by a signal. As in a shell, signal 9
  // gives 137, which Extract's test for 4 and above also catches.
  return 128 + WTERMSIG(status);
}

// Gives 64 lowercase hex digits, high half of each byte first: 0xa7 becomes "a7". The buffer has
// room for any digest, and len says how much of it was filled.
std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Returns nanoseconds since 1970-01-01 UTC, or nothing if the text deviates from this form. Only
// 'Z' is accepted, not a numeric offset.
std::optional<int64_t> ParseRFC3339(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.fraction]Z
  auto digits = [&](size_t at, size_t n, int64_t& v) {
    if (at + n > t.size()) return false;
    v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      v = v * 10 + (t[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, s;
  // The test for 20 characters stands before the first fixed index, so t[4] to t[16] and later
  // t[19] are in range.
  if (!digits(0, 4, y) || t.size() < 20 || t[4] != '-' || !digits(5, 2, mo) || t[7] != '-' || !digits(8, 2, d) ||
      t[10] != 'T' || !digits(11, 2, h) || t[13] != ':' || !digits(14, 2, mi) || t[16] != ':' || !digits(17, 2, s)) {
    return std::nullopt;
  }
  // Second 60 is allowed for leap seconds and counts as second 0 of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  size_t at = 19;
  int64_t frac = 0;
  if (t[at] == '.') {
    ++at;
    int64_t scale = 100'000'000;
    const size_t from = at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      // The first digit is worth 100'000'000 ns and each next one a tenth of that: ".25" gives
      // 200'000'000 + 50'000'000. Digits after the ninth are read but dropped.
      if (at - from < 9) {
        frac += (t[at] - '0') * scale;
        scale /= 10;
      }
      ++at;
    }
    if (at == from) return std::nullopt;
  }
  // Z must be the last character, so trailing text is refused.
  if (at + 1 != t.size() || t[at] != 'Z') return std::nullopt;
  // Days from the civil date (H. Hinnant's algorithm).
  const int64_t yy = mo <= 2 ? y - 1 : y;
  // Years are counted from March, which puts the leap day at the end, and grouped in eras of 400
  // years, each 146097 days long.
  const int64_t era = yy / 400;
  const int64_t yoe = yy - era * 400;
  const int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The subtraction moves day 0 to 1970-01-01. For that date the year is 1969, era 4, yoe 369, doy
  // 306 and doe 135080, and 584388 + 135080 - 719468 = 0.
  const int64_t days = era * 146097 + doe - 719468;
  return ((days * 24 + h) * 60 + mi) * 60 * 1'000'000'000 + s * 1'000'000'000 + frac;
}

}  // namespace rozi::crash
