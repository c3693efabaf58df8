// The lap history's feeder; see lap_history.hpp.
#include "live/lap_history.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "history/lap_json.hpp"
#include "live/hub.hpp"
#include "spool/layout.hpp"

namespace rozi::live {

namespace {

constexpr std::chrono::seconds kFailureLogInterval{60};
constexpr std::chrono::seconds kSpaceCheckPeriod{5};
constexpr std::chrono::milliseconds kGatherPeriod{200};
// Beside the history: its captures left by an earlier version were read.
constexpr const char* kImportedSuffix = ".imported";

std::string_view statusOf(laps::LapKind k) {
  switch (k) {
    case laps::LapKind::kComplete:
      return history::kComplete;
    case laps::LapKind::kPartial:
      return history::kPartial;
    case laps::LapKind::kOutLap:
      return history::kOut;
    case laps::LapKind::kCutOff:
      return history::kCutOff;
  }
  return history::kCutOff;
}

}  // namespace

std::string HistoryPathOf(const std::string& spoolDir) { return spoolDir + "/history.db"; }

history::LapRecord HistoryLapOf(const laps::Lap& lap, std::span<const laps::TracePoint> points) {
  history::LapRecord r;
  r.Number = lap.Number;
  // As rozi-cap shows it: the game's time of a lap it timed, none otherwise.
  r.TimeMs = lap.Timed() ? lap.TimeMs : 0;
  r.Valid = !lap.Invalid();
  r.Status = std::string(statusOf(lap.Kind()));
  r.TopSpeed = lap.TopSpeed;
  r.FuelUsed = lap.FuelUsed;
  std::vector<history::RawPoint> raw;
  raw.reserve(points.size());
  for (const laps::TracePoint& p : points) {
    // A point whose place is not known (no Motion since a flashback) has
    // nothing to put on the grid or the outline.
    if (std::isnan(p.WorldX) || std::isnan(p.WorldZ)) continue;
    raw.push_back(
        {p.LapDistance, p.LapTimeMs, p.Speed, p.Throttle, p.Brake, p.Steer, p.Gear, p.Rpm, p.WorldX, p.WorldZ});
  }
  r.Trace = history::ToGrid(raw);
  return r;
}

LapHistory::LapHistory(size_t queueBytes) : queue_(queueBytes), follower_(*this) {}

LapHistory::~LapHistory() { (void)Stop(std::chrono::steady_clock::time_point::max()); }

void LapHistory::Start(const std::string& path, HistoryOptions options) {
  if (!options.FreeBytes) {
    options.FreeBytes = [dir = path.substr(0, path.rfind('/'))] {
      struct statvfs fs {};
      if (::statvfs(dir.c_str(), &fs) != 0) return std::numeric_limits<uint64_t>::max();
      return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    };
  }
  options_ = std::move(options);
  if (options_.MaxBytes == 0) off_.store(true, std::memory_order_relaxed);
  thread_ = std::jthread([this, path](std::stop_token stop) { run(stop, path); });
}

bool LapHistory::Stop(std::chrono::steady_clock::time_point deadline) {
  if (!thread_.joinable()) return true;
  thread_.request_stop();
  {
    std::unique_lock lock(doneMu_);
    if (!doneCv_.wait_until(lock, deadline, [this] { return done_; })) return false;
  }
  thread_.join();
  return true;
}

bool LapHistory::Done() const {
  std::lock_guard lock(doneMu_);
  return done_;
}

void LapHistory::Recorded(std::span<const spool::QueuedRecord> records) {
  if (off_.load(std::memory_order_relaxed)) return;
  if (const size_t queued = queue_.PushRun(records); queued < records.size()) {
    figures_.datagramsSkipped.fetch_add(records.size() - queued, std::memory_order_relaxed);
  }
}

void LapHistory::run(std::stop_token stop, const std::string& path) {
  // Named, so that its share of the service's time can be told apart (top -H,
  // /proc/PID/task/*/comm).
  (void)::pthread_setname_np(::pthread_self(), "rozi-history");
  struct MarkDone {
    LapHistory& h;
    ~MarkDone() {
      std::lock_guard lock(h.doneMu_);
      h.done_ = true;
      h.doneCv_.notify_all();
    }
  } markDone{*this};
  // Opened here, not at start: on a card whose flushes take seconds the
  // service serves and records meanwhile, and the datagrams wait in the queue.
  if (options_.MaxBytes == 0) {
    // No history is kept: one kept before goes, and none is made.
    if (::access(path.c_str(), F_OK) != 0) return;
    auto opened = history::HistoryWriter::Open(path, 0);
    auto st = opened ? (*opened)->Prune(0) : base::Status(opened.error());
    if (!st) base::LogLine("lap history: " + st.error().text);
    return;
  }
  auto opened = history::HistoryWriter::Open(path, options_.MaxBytes);
  if (!opened) {
    off_.store(true, std::memory_order_relaxed);
    base::LogLine("lap history: " + opened.error().text + "; laps are not kept on this box");
    return;
  }
  writer_ = std::move(*opened);
  // Declared after the writer is open, so it finds the file made; ended
  // (stopped and joined) when this thread's loop is done.
  std::jthread importer;
  if (!options_.ImportFrom.empty() && ::access((path + kImportedSuffix).c_str(), F_OK) != 0) {
    importer = std::jthread([this, path](std::stop_token st) { import(st, path); });
  }
  for (;;) {
    yieldSpace();
    // Awake now and then while idle too, for the disk's free space.
    (void)queue_.WaitUntilQueued(stop, std::chrono::steady_clock::now() + kSpaceCheckPeriod);
    // At the stop what is queued is still read.
    const size_t read = queue_.Drain(
        [&](const spool::QueuedRecord& r) { follower_.Record(r.Session, r.ReceivedAt.wall.UnixMilli(), r.Datagram); });
    if (stop.stop_requested() && read == 0 && queue_.Bytes() == 0) break;
    // Let the datagrams gather: a lap waits a moment longer, and the thread
    // wakes a few times a second instead of for every datagram.
    if (read > 0) (void)base::SleepUntil(stop, std::chrono::steady_clock::now() + kGatherPeriod);
  }
  follower_.FinishAll();
}

void LapHistory::LapDone(const laps::SessionLaps& s, const laps::Lap& lap, std::span<const laps::TracePoint> points) {
  const history::SessionInfo info{s.Name, s.TrackName, s.SessionType, s.FirstAtMs, s.LastAtMs};
  history::LapRecord record = HistoryLapOf(lap, points);
  const auto started = std::chrono::steady_clock::now();
  auto st = writer_->CommitLap(info, record);
  figures_.commits.Observe(std::chrono::steady_clock::now() - started);
  if (!st) return failed(st.error());
  figures_.lapsKept.fetch_add(1, std::memory_order_relaxed);
  if (options_.LapEvents != nullptr) publish(info, record);
}

void LapHistory::publish(const history::SessionInfo& s, const history::LapRecord& lap) {
  // The best mark as the readers give it, from the file just written: a lap
  // driven again after a flashback may have moved it. Should that read fail,
  // the lap is still told, unmarked: it is kept, and a reader of the session
  // gets the mark.
  const auto best = writer_->BestLapNumber(s.Key);
  const history::LapSummary summary{lap.Number,   lap.TimeMs,  lap.Valid, lap.Status, best && *best == lap.Number,
                                    lap.TopSpeed, lap.FuelUsed};
  telemetry::EncodedSample e;
  e.sessionUID = s.Key;
  base::JsonWriter w(e.json);
  w.BeginObject();
  w.PlainKey("session");
  w.String(s.Key);
  w.PlainKey("track");
  w.String(s.Track);
  w.PlainKey("sessionType");
  w.String(s.SessionType);
  history::WriteLapFields(w, summary);
  w.EndObject();
  if (w.failed()) return;  // nothing in a lap fails to encode; a lap that did is not told
  options_.LapEvents->Broadcast(std::make_shared<const telemetry::EncodedSample>(std::move(e)));
}

void LapHistory::LapsDropped(const laps::SessionLaps& s, int fromNumber) {
  if (auto st = writer_->DropLaps(s.Name, fromNumber); !st) failed(st.error());
}

void LapHistory::import(std::stop_token stop, const std::string& historyPath) {
  // A writer of its own: SQLite orders its commits with the live ones, and
  // the live laps never wait behind a whole spool's reading.
  auto writer = history::HistoryWriter::Open(historyPath, options_.MaxBytes);
  if (!writer) return failed(writer.error());
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(options_.ImportFrom, ec)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(spool::kCaptureExt)) files.push_back(e.path().string());
  }
  uint64_t laps = 0, sessions = 0;
  (void)laps::ReadLaps(
      files, nullptr,
      [&](laps::SessionLaps&& s) {
        if (s.Laps.empty()) return;
        ++sessions;
        const history::SessionInfo info{s.Name, s.TrackName, s.SessionType, s.FirstAtMs, s.LastAtMs};
        for (const laps::Lap& l : s.Laps) {
          const auto [first, end] = s.PointsOf(l);
          const auto points = std::span<const laps::TracePoint>(s.Points).subspan(first, end - first);
          if (auto st = (*writer)->CommitLap(info, HistoryLapOf(l, points)); !st) return failed(st.error());
          ++laps;
          figures_.lapsImported.fetch_add(1, std::memory_order_relaxed);
        }
      },
      [](const std::string&) {}, stop);
  if (stop.stop_requested()) return;  // the rest at the next start
  // Once: a later start finds only captures this version has read already.
  if (const int fd = ::open((historyPath + kImportedSuffix).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
  }
  if (laps > 0) {
    base::LogLine("lap history: " + std::to_string(laps) + " laps of " + std::to_string(sessions) +
                  " sessions read from the captures already in the spool");
  }
}

void LapHistory::yieldSpace() {
  const auto now = std::chrono::steady_clock::now();
  if (now < nextSpaceCheck_) return;
  nextSpaceCheck_ = now + kSpaceCheckPeriod;
  const uint64_t wanted = options_.MinFreeBytes + kHistoryYieldMargin;
  const uint64_t free = options_.FreeBytes();
  if (free >= wanted) return;
  const uint64_t size = writer_->SizeBytes();
  if (size == 0) return;
  const uint64_t lacking = wanted - free;
  if (auto st = writer_->Prune(size > lacking ? size - lacking : 0); !st) return failed(st.error());
  figures_.yields.fetch_add(1, std::memory_order_relaxed);
  if (const uint64_t left = writer_->SizeBytes(); left < size) {
    base::LogLine("lap history: " + std::to_string((size - left) >> 20) +
                  " MiB of the oldest sessions given up: the disk is nearly full, and recording comes first");
  }
}

void LapHistory::failed(const base::Error& err) {
  figures_.failures.fetch_add(1, std::memory_order_relaxed);
  const auto now = std::chrono::steady_clock::now();
  if (figures_.failures.load(std::memory_order_relaxed) > 1 && now - lastFailureLine_ < kFailureLogInterval) return;
  lastFailureLine_ = now;
  base::LogLine("lap history: " + err.text + "; the lap is not kept (its recording is)");
}

}  // namespace rozi::live
