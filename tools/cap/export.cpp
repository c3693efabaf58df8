// rozi-cap export: the laps as CSV files (RFC 4180: a header row, CRLF line
// ends, "." as the decimal point, UTF-8). laps.csv holds the lap table of
// every session; SESSION_lap_N.csv, per lap, one row per Car Telemetry
// datagram of the player's car with the live state the service's decoder has
// right after it, under the live state's JSON keys.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.hpp"
#include "base/fs.hpp"
#include "cap/cap.hpp"
#include "cap/history_source.hpp"
#include "cap/out_file.hpp"
#include "lapdocs/csv.hpp"
#include "lapdocs/lapdocs.hpp"
#include "laps/laps.hpp"

namespace rozi::cap {

namespace {

using lapdocs::kCrlf;
using lapdocs::PutBool;
using lapdocs::PutInt;
using lapdocs::PutNumber;
using telemetry::LiveState;
using telemetry::PacketId;
namespace key = telemetry::key;

// A column: the live state's key (telemetry::key), with the index of an
// array member ("tyreTemps[0]"), or -1; the packet type its value comes from
// (none: the header of every datagram), so that a value the game has not
// sent since a restart or a flashback is left empty (laps.hpp).
struct Column {
  std::string_view key;
  int index;
  std::optional<PacketId> from;
  void (*put)(std::string&, const LiveState&);
};

// The columns of a lap file, in order.
constexpr Column kColumns[] = {
    {key::kSessionTime, -1, std::nullopt, [](std::string& o, const LiveState& s) { PutNumber(o, s.SessionTime); }},
    {key::kLap, -1, PacketId::kLapData, [](std::string& o, const LiveState& s) { PutInt(o, s.Lap); }},
    {key::kLapTimeMs, -1, PacketId::kLapData, [](std::string& o, const LiveState& s) { PutInt(o, s.LapTimeMS); }},
    {key::kLapDistance, -1, PacketId::kLapData,
     [](std::string& o, const LiveState& s) { PutNumber(o, s.LapDistance); }},
    {key::kLapInvalid, -1, PacketId::kLapData, [](std::string& o, const LiveState& s) { PutBool(o, s.LapInvalid); }},
    {key::kPosition, -1, PacketId::kLapData, [](std::string& o, const LiveState& s) { PutInt(o, s.Position); }},
    {key::kPitStatus, -1, PacketId::kLapData, [](std::string& o, const LiveState& s) { PutInt(o, s.PitStatus); }},
    {key::kSpeed, -1, PacketId::kCarTelemetry, [](std::string& o, const LiveState& s) { PutInt(o, s.Speed); }},
    {key::kThrottle, -1, PacketId::kCarTelemetry, [](std::string& o, const LiveState& s) { PutNumber(o, s.Throttle); }},
    {key::kBrake, -1, PacketId::kCarTelemetry, [](std::string& o, const LiveState& s) { PutNumber(o, s.Brake); }},
    {key::kSteer, -1, PacketId::kCarTelemetry, [](std::string& o, const LiveState& s) { PutNumber(o, s.Steer); }},
    {key::kGear, -1, PacketId::kCarTelemetry, [](std::string& o, const LiveState& s) { PutInt(o, s.Gear); }},
    {key::kRpm, -1, PacketId::kCarTelemetry, [](std::string& o, const LiveState& s) { PutInt(o, s.RPM); }},
    {key::kStraightMode, -1, PacketId::kCarTelemetry2,
     [](std::string& o, const LiveState& s) { PutBool(o, s.StraightMode); }},
    {key::kWorldX, -1, PacketId::kMotion, [](std::string& o, const LiveState& s) { PutNumber(o, s.WorldX); }},
    {key::kWorldY, -1, PacketId::kMotion, [](std::string& o, const LiveState& s) { PutNumber(o, s.WorldY); }},
    {key::kWorldZ, -1, PacketId::kMotion, [](std::string& o, const LiveState& s) { PutNumber(o, s.WorldZ); }},
    {key::kGForceLat, -1, PacketId::kMotion, [](std::string& o, const LiveState& s) { PutNumber(o, s.GForceLat); }},
    {key::kGForceLong, -1, PacketId::kMotion, [](std::string& o, const LiveState& s) { PutNumber(o, s.GForceLong); }},
    {key::kYaw, -1, PacketId::kMotion, [](std::string& o, const LiveState& s) { PutNumber(o, s.Yaw); }},
    {key::kFuelInTank, -1, PacketId::kCarStatus,
     [](std::string& o, const LiveState& s) { PutNumber(o, s.FuelInTank); }},
    {key::kFuelLaps, -1, PacketId::kCarStatus, [](std::string& o, const LiveState& s) { PutNumber(o, s.FuelLaps); }},
    {key::kErsStore, -1, PacketId::kCarStatus, [](std::string& o, const LiveState& s) { PutNumber(o, s.ERSStore); }},
    {key::kErsDeployed, -1, PacketId::kCarStatus,
     [](std::string& o, const LiveState& s) { PutNumber(o, s.ERSDeployed); }},
    {key::kTyreCompound, -1, PacketId::kCarStatus,
     [](std::string& o, const LiveState& s) { PutInt(o, s.TyreCompound); }},
    {key::kTyreAge, -1, PacketId::kCarStatus, [](std::string& o, const LiveState& s) { PutInt(o, s.TyreAge); }},
    {key::kTyreTemps, 0, PacketId::kCarTelemetry,
     [](std::string& o, const LiveState& s) { PutInt(o, s.TyreTemps[0]); }},
    {key::kTyreTemps, 1, PacketId::kCarTelemetry,
     [](std::string& o, const LiveState& s) { PutInt(o, s.TyreTemps[1]); }},
    {key::kTyreTemps, 2, PacketId::kCarTelemetry,
     [](std::string& o, const LiveState& s) { PutInt(o, s.TyreTemps[2]); }},
    {key::kTyreTemps, 3, PacketId::kCarTelemetry,
     [](std::string& o, const LiveState& s) { PutInt(o, s.TyreTemps[3]); }},
    {key::kBrakeTemps, 0, PacketId::kCarTelemetry,
     [](std::string& o, const LiveState& s) { PutInt(o, s.BrakeTemps[0]); }},
    {key::kBrakeTemps, 1, PacketId::kCarTelemetry,
     [](std::string& o, const LiveState& s) { PutInt(o, s.BrakeTemps[1]); }},
    {key::kBrakeTemps, 2, PacketId::kCarTelemetry,
     [](std::string& o, const LiveState& s) { PutInt(o, s.BrakeTemps[2]); }},
    {key::kBrakeTemps, 3, PacketId::kCarTelemetry,
     [](std::string& o, const LiveState& s) { PutInt(o, s.BrakeTemps[3]); }},
    {key::kTyreWear, 0, PacketId::kCarDamage, [](std::string& o, const LiveState& s) { PutNumber(o, s.TyreWear[0]); }},
    {key::kTyreWear, 1, PacketId::kCarDamage, [](std::string& o, const LiveState& s) { PutNumber(o, s.TyreWear[1]); }},
    {key::kTyreWear, 2, PacketId::kCarDamage, [](std::string& o, const LiveState& s) { PutNumber(o, s.TyreWear[2]); }},
    {key::kTyreWear, 3, PacketId::kCarDamage, [](std::string& o, const LiveState& s) { PutNumber(o, s.TyreWear[3]); }},
};

std::string lapFileHeader() {
  std::string h;
  for (const Column& c : kColumns) {
    if (!h.empty()) h.push_back(',');
    h.append(c.key);
    if (c.index >= 0) h.append("[").append(std::to_string(c.index)).append("]");
  }
  return h.append(kCrlf);
}

// Writes the rows of each lap into its file as they are read. One lap file
// is open at a time; a flashback deletes the files of laps that are gone and
// cuts the lap it returns to back to the rows before it.
class LapFiles : public laps::RowSink {
 public:
  explicit LapFiles(std::string dir) : dir_(std::move(dir)), header_(lapFileHeader()) {}

  void Row(const laps::SessionLaps& s, const LiveState& st, const laps::SentTypes& sent) override {
    if (s.Name != session_) {
      EndSession();
      session_ = s.Name;
    }
    const size_t lap = s.Laps.size() - 1;
    if (lap != fileLap_) openLap(s, lap);
    rowStart_.push_back(file_.Size());
    line_.clear();
    for (const Column& c : kColumns) {
      if (!line_.empty()) line_.push_back(',');
      if (!c.from || sent.test(static_cast<size_t>(*c.from))) c.put(line_, st);
    }
    line_.append(kCrlf);
    file_.Append(line_);
  }

  void Rewind(const laps::SessionLaps& s, size_t keep) override {
    closeFile();
    for (size_t i = s.Laps.size(); i < paths_.size(); ++i) {
      if (paths_[i].empty()) continue;
      if (::unlink(paths_[i].c_str()) != 0) fail(base::SysError("unlink", paths_[i], errno).text);
      --written_;
    }
    paths_.resize(s.Laps.size());
    if (keep < rowStart_.size() && !s.Laps.empty() && keep >= s.Laps.back().FirstPoint && !paths_.back().empty()) {
      if (auto e = CutFile(paths_.back(), rowStart_[keep]); !e.empty()) fail(e);
    }
    if (keep < rowStart_.size()) rowStart_.resize(keep);
  }

  // The session's rows are all written.
  void EndSession() {
    closeFile();
    paths_.clear();
    rowStart_.clear();
    session_.clear();
  }

  size_t FilesWritten() const { return written_; }
  const std::string& Error() const { return error_; }

 private:
  void openLap(const laps::SessionLaps& s, size_t lap) {
    closeFile();
    if (paths_.size() <= lap) paths_.resize(lap + 1);
    fileLap_ = lap;
    if (!paths_[lap].empty()) {  // back to a lap after a flashback
      file_.Open(paths_[lap], true);
      return;
    }
    paths_[lap] = base::JoinPath({dir_, lapdocs::LapCsvName(s, s.Laps[lap])});
    ++written_;
    if (file_.Open(paths_[lap])) file_.Append(header_);
  }

  void closeFile() {
    if (!file_.IsOpen() && file_.Error().empty()) return;
    if (!file_.Close()) fail(file_.Error());
    fileLap_ = SIZE_MAX;
  }

  void fail(const std::string& e) {
    if (error_.empty()) error_ = e;
  }

  std::string dir_;
  std::string header_;
  std::string session_;
  std::vector<std::string> paths_;  // by lap index of the session; empty: no file yet
  std::vector<uint64_t> rowStart_;  // by trace point: where its row starts in its lap's file
  size_t fileLap_ = SIZE_MAX;
  OutFile file_;
  std::string line_;
  size_t written_ = 0;
  std::string error_;
};

}  // namespace

// A session of the lap history: laps.csv as for a recording, and per lap its
// trace on the history's grid, one row every 5 m of lap distance.
int exportFromHistory(const std::string& dir, const laps::SessionLaps& s) {
  std::string laps(lapdocs::kLapsCsvHeader);
  lapdocs::AppendLapsCsvRows(laps, s);
  size_t written = 0;
  const auto write = [&](const std::string& path, std::string_view text) {
    OutFile f;
    if (f.Open(path)) f.Append(text);
    f.Close();
    if (!f.Error().empty()) Note(f.Error());
    return f.Error().empty();
  };
  const std::string lapsPath = base::JoinPath({dir, "laps.csv"});
  bool ok = write(lapsPath, laps);
  for (const laps::Lap& l : s.Laps) {
    const auto [first, end] = s.PointsOf(l);
    if (first == end) continue;
    if (!write(base::JoinPath({dir, lapdocs::LapCsvName(s, l)}), lapdocs::LapTraceCsv(s, l))) {
      ok = false;
    } else {
      ++written;
    }
  }
  if (!ok) return 1;
  std::printf("wrote %s and %zu lap files (session %s from the lap history; its traces on a 5 m grid)\n",
              lapsPath.c_str(), written, s.Name.c_str());
  return 0;
}

int exportCommand(const std::vector<std::string>& args) {
  std::vector<std::string> files, flagArgs;
  if (const auto status = SplitArgs(args, files, flagArgs)) return *status;
  base::FlagSet flags("rozi-cap export");
  const std::string& dir = flags.Define("o", "", "the directory to write the CSV files into (made when missing)");
  const std::string& session =
      flags.Define("session", "", "the session of the lap history to export, in place of FILEs");
  const std::string& historyPath = flags.Define("history", "", "the lap history (default: the configured spool's)");
  if (const auto o = flags.Parse(flagArgs); o != base::FlagSet::Outcome::kOk) {
    return o == base::FlagSet::Outcome::kHelp ? 0 : 2;
  }
  if (files.empty() && session.empty()) {
    printUsageError("export needs at least one FILE, or -session KEY");
    return 2;
  }
  if (!files.empty() && !session.empty()) {
    printUsageError("export reads FILEs or -session KEY, not both");
    return 2;
  }
  if (dir.empty()) {
    printUsageError("export needs -o DIR");
    return 2;
  }
  if (auto st = base::MkdirAll(dir, 0777); !st) {
    Note(st.error().text);
    return 1;
  }
  if (!session.empty()) {
    auto s = lapdocs::ReadHistorySession(historyPath.empty() ? DefaultHistoryPath() : historyPath, session, true);
    if (!s) {
      Note(s.error().text);
      return 1;
    }
    return exportFromHistory(dir, *s);
  }

  LapFiles lapFiles(dir);
  std::string laps(lapdocs::kLapsCsvHeader);
  size_t sessions = 0;
  const auto result = laps::ReadLaps(
      files, &lapFiles,
      [&](laps::SessionLaps&& s) {
        lapFiles.EndSession();
        lapdocs::AppendLapsCsvRows(laps, s);
        ++sessions;
      },
      Note);

  OutFile lapsFile;
  const std::string lapsPath = base::JoinPath({dir, "laps.csv"});
  if (lapsFile.Open(lapsPath)) lapsFile.Append(laps);
  lapsFile.Close();
  bool failed = false;
  for (const std::string& e : {lapFiles.Error(), lapsFile.Error()}) {
    if (!e.empty()) {
      Note(e);
      failed = true;
    }
  }
  // Files that failed are missing or short: nothing is said to be written.
  if (failed) return 1;
  std::printf("wrote %s and %zu lap files (%zu %s)\n", lapsPath.c_str(), lapFiles.FilesWritten(), sessions,
              sessions == 1 ? "session" : "sessions");
  return result.SomeUnreadable ? 1 : 0;
}

}  // namespace rozi::cap
