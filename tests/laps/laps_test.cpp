// ReadLaps over small recordings: frames of the player's car made with the
// packet builder, written as the spool writes capture files, and the laps,
// sessions and notes read back from them.
#include "laps/laps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "cap/cap.hpp"
#include "simgame/packet_builder.hpp"
#include "spool/capture_format.hpp"
#include "spool/capture_reader.hpp"
#include "support/temp_dir.hpp"

namespace rozi::laps {
namespace {

using simgame::HeaderFields;
using simgame::PacketBuilder;
using telemetry::PacketId;
using testsupport::TempDir;
using Datagram = std::vector<uint8_t>;

constexpr int64_t kBaseNanos = 1'784'000'000'000'000'000;
constexpr uint64_t kUid = 4242;
constexpr uint8_t kPlayer = 5;                            // not car 0, so that reading the wrong car shows
constexpr double kStep = 0.5;                             // seconds of session time between frames
constexpr double kFuelAtZero = 30, kBurnPerSecond = 0.1;  // kg
constexpr double kErsAtZero = 4e6, kErsPerSecond = 1e4;   // joules
constexpr double kWearPerSecond = 0.02;                   // percent
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct LapOpts {
  uint32_t LastMs = 0;  // the previous lap's time, which the game shows all through this one
  uint32_t FromMs = 0;  // the current lap time at the first frame
  double InvalidAt = std::numeric_limits<double>::infinity();  // seconds into the drive
  double PitUntil = 0;  // seconds into the drive spent in the pit lane (pit status 2)
  uint16_t Top = 200;   // km/h at the first frame; each later frame is 10 km/h slower
  bool LapData = true;  // false: Car Telemetry and Car Status only
};

// What the car's fuel, energy store and tyre wear are t seconds into the
// session: each frame's Car Status and Car Damage say them for its time.
float FuelAt(double t) { return static_cast<float>(kFuelAtZero - kBurnPerSecond * t); }
float ErsAt(double t) { return static_cast<float>(kErsAtZero - kErsPerSecond * t); }
float WearAt(double t) { return static_cast<float>(kWearPerSecond * t); }

// The datagrams of one session as they arrive: a frame every kStep seconds of
// session time, each a Lap Data, a Car Telemetry, a Car Status and a Car
// Damage of the player's car, split into files where NextFile says.
class Drive {
 public:
  explicit Drive(uint64_t uid = kUid) : uid_(uid) { files_.emplace_back(); }

  // Session time jumps here: a flashback, a restart or a stretch not recorded.
  Drive& At(double t) {
    t_ = t;
    return *this;
  }

  Drive& Lap(int n, double secs, const LapOpts& o = {}) {
    int i = 0;
    for (double s = 0; s < secs; s += kStep, ++i) {
      const auto lapMs = o.FromMs + static_cast<uint32_t>(std::lround(s * 1000));
      if (o.LapData) {
        put(lapData(t_, n, lapMs, o.LastMs, s >= o.InvalidAt, s < o.PitUntil ? 2 : 0));
      }
      put(PacketBuilder(PacketId::kCarTelemetry, header(t_))
              .CarTelemetry(kPlayer, {.Speed = static_cast<uint16_t>(o.Top - 10 * i), .Throttle = 1})
              .Build());
      put(PacketBuilder(PacketId::kCarStatus, header(t_))
              .CarStatus(kPlayer, {.FuelInTank = FuelAt(t_), .ERSStoreEnergy = ErsAt(t_)})
              .Build());
      const float wear = WearAt(t_);
      put(PacketBuilder(PacketId::kCarDamage, header(t_))
              .CarDamage(kPlayer, {.TyresWear = {wear, wear, wear, wear}})
              .Build());
      t_ += kStep;
      ++frame_;
    }
    return *this;
  }

  // A Lap Data datagram alone, at any session time.
  Drive& LoneLapData(double t, int n, uint32_t lapMs, uint32_t lastMs) {
    put(lapData(t, n, lapMs, lastMs, false, 0));
    return *this;
  }

  Drive& NextFile() {
    files_.emplace_back();
    return *this;
  }

  double Newest() const { return t_ - kStep; }  // of the last frame sent
  const std::vector<std::vector<Datagram>>& Files() const { return files_; }
  const std::vector<Datagram>& File() const { return files_.front(); }

 private:
  HeaderFields header(double t) const {
    return {.SessionUID = uid_,
            .SessionTime = static_cast<float>(t),
            .FrameIdentifier = frame_,
            .OverallFrameIdentifier = frame_,
            .PlayerCarIndex = kPlayer};
  }

  Datagram lapData(double t, int n, uint32_t lapMs, uint32_t lastMs, bool invalid, uint8_t pit) const {
    return PacketBuilder(PacketId::kLapData, header(t))
        .LapData(kPlayer, {.LastLapTimeMS = lastMs,
                           .CurrentLapTimeMS = lapMs,
                           .LapDistance = static_cast<float>(lapMs) * 0.05f,
                           .CarPosition = 1,
                           .CurrentLapNum = static_cast<uint8_t>(n),
                           .PitStatus = pit,
                           .CurrentLapInvalid = invalid ? uint8_t{1} : uint8_t{0}})
        .Build();
  }

  void put(Datagram d) { files_.back().push_back(std::move(d)); }

  uint64_t uid_;
  double t_ = 0;
  uint32_t frame_ = 0;
  std::vector<std::vector<Datagram>> files_;
};

struct CapFile {
  std::string Name;
  std::string Bytes;
};

// A capture file as the spool names and writes it, started afterMs after the
// base time; records 10 ms apart.
std::string CaptureName(const std::string& token, int64_t afterMs) {
  return token + "__" + std::to_string(kBaseNanos + afterMs * 1'000'000) + ".f1cap";
}

CapFile Capture(const std::string& token, int64_t afterMs, const std::vector<Datagram>& datagrams) {
  CapFile f{CaptureName(token, afterMs), std::string(spool::kCaptureMagic)};
  int64_t milli = kBaseNanos / 1'000'000 + afterMs;
  for (const Datagram& d : datagrams) {
    char h[spool::kRecordHeaderSize];
    spool::EncodeRecordHeader(reinterpret_cast<uint8_t*>(h), milli, static_cast<uint32_t>(d.size()));
    f.Bytes.append(h, sizeof h);
    f.Bytes.append(d.begin(), d.end());
    milli += 10;
  }
  return f;
}

const std::string kToken = std::to_string(kUid);

struct WantLap {
  int Number = 0;
  LapKind Kind = LapKind::kComplete;
  uint32_t TimeMs = 0;
  bool Invalid = false;
  bool Best = false;
  std::optional<int> Top;      // unchecked when empty
  std::optional<double> Fuel;  // kg; NaN: not known

  WantLap IsBest() const {
    WantLap w = *this;
    w.Best = true;
    return w;
  }
  WantLap IsInvalid() const {
    WantLap w = *this;
    w.Invalid = true;
    return w;
  }
  WantLap WithTop(int kmh) const {
    WantLap w = *this;
    w.Top = kmh;
    return w;
  }
  WantLap WithFuel(double kg) const {
    WantLap w = *this;
    w.Fuel = kg;
    return w;
  }
};

WantLap Want(int n, LapKind k, uint32_t ms) {
  WantLap w;
  w.Number = n;
  w.Kind = k;
  w.TimeMs = ms;
  return w;
}
WantLap Complete(int n, uint32_t ms) { return Want(n, LapKind::kComplete, ms); }
WantLap Partial(int n, uint32_t ms) { return Want(n, LapKind::kPartial, ms); }
WantLap OutLap(int n, uint32_t ms) { return Want(n, LapKind::kOutLap, ms); }
WantLap CutOff(int n) { return Want(n, LapKind::kCutOff, 0); }

struct WantSession {
  std::string Name;
  std::vector<WantLap> Laps;
};

// A note that names File (a CapFile name) and says Says.
struct WantNote {
  std::string File;
  std::string Says;
};

struct Case {
  std::string Name;
  std::function<std::vector<CapFile>()> Files;  // in the order given to ReadLaps
  std::vector<WantSession> Sessions;
  std::vector<WantNote> Notes;  // all the notes there are
  bool Unreadable = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.Name; }

std::string Describe(int n, LapKind k, uint32_t ms, bool invalid, bool best) {
  std::string s = std::to_string(n) + " " + std::string(LapKindName(k));
  if (ms != 0) s += " " + std::to_string(ms);
  if (invalid) s += " invalid";
  if (best) s += " best";
  return s;
}

std::string Describe(const std::vector<Lap>& laps) {
  std::string s;
  for (const Lap& l : laps) s += (s.empty() ? "" : ", ") + Describe(l.Number, l.Kind(), l.TimeMs, l.Invalid(), l.Best);
  return s;
}

std::string Describe(const std::vector<WantLap>& laps) {
  std::string s;
  for (const WantLap& l : laps) {
    s += (s.empty() ? "" : ", ") + Describe(l.Number, l.Kind, l.TimeMs, l.Invalid, l.Best);
  }
  return s;
}

// A point carries the fuel of the Car Status before it, so a lap's figure may
// be one frame's burn off.
constexpr double kFuelSlack = kBurnPerSecond * kStep + 0.01;
constexpr double kLapFuel = kBurnPerSecond * 3;  // a 3 s lap

const std::vector<Case> kCases = {
    {"LapChangeTakesTheGamesLastLapTime",
     [] {
       Drive d;
       d.Lap(1, 3, {.Top = 250}).Lap(2, 3, {.LastMs = 91'234, .Top = 280}).Lap(3, 1.5, {.LastMs = 89'876, .Top = 300});
       return std::vector{Capture(kToken, 0, d.File())};
     },
     {{kToken,
       {Complete(1, 91'234).WithTop(250).WithFuel(kLapFuel),
        Complete(2, 89'876).IsBest().WithTop(280).WithFuel(kLapFuel), CutOff(3).WithTop(300).WithFuel(kNaN)}}},
     {}},
    {"InvalidLapIsNeverBest",
     [] {
       Drive d;
       d.Lap(1, 3)
           .Lap(2, 3, {.LastMs = 92'000, .InvalidAt = 1})
           .Lap(3, 3, {.LastMs = 88'000})
           .Lap(4, 1, {.LastMs = 90'500});
       return std::vector{Capture(kToken, 0, d.File())};
     },
     {{kToken, {Complete(1, 92'000), Complete(2, 88'000).IsInvalid(), Complete(3, 90'500).IsBest(), CutOff(4)}}},
     {}},
    {"RestartIsNamedAsTheServiceNamesIt",
     [] {
       Drive d;  // past 120 s, so the decoder sees a new generation as well
       d.At(118).Lap(1, 3).Lap(2, 3, {.LastMs = 90'000}).Lap(3, 1, {.LastMs = 89'000});
       d.At(0.2).Lap(1, 3).Lap(2, 1, {.LastMs = 87'000});
       return std::vector{Capture(kToken, 0, d.File())};
     },
     {{kToken, {Complete(1, 90'000), Complete(2, 89'000).IsBest(), CutOff(3)}},
      {kToken + "-2", {Complete(1, 87'000).IsBest().WithFuel(kLapFuel), CutOff(2)}}},
     {{"", "restarts"}}},
    {"ARestartBeforeTwoMinutesStartsTheFuelAfresh",
     [] {
       // Under 120 s the decoder counts no new generation: only the session
       // time shows the restart, and the tank is full again after it.
       Drive d;
       d.At(20).Lap(1, 3).Lap(2, 1, {.LastMs = 90'000});
       d.At(0.2).Lap(1, 3).Lap(2, 1, {.LastMs = 88'000});
       return std::vector{Capture(kToken, 0, d.File())};
     },
     {{kToken, {Complete(1, 90'000).IsBest().WithFuel(kLapFuel), CutOff(2)}},
      {kToken + "-2", {Complete(1, 88'000).IsBest().WithFuel(kLapFuel), CutOff(2)}}},
     {{"", "restarts"}}},
    {"ARestartFoundInAFileTakesTheNextFreeNumber",
     [] {
       // Early in the session the service itself counts no restart, so its
       // recordings go on under one name; a later restart it did count has
       // the name -2. The one found here becomes -3, not a second -2.
       Drive early;
       early.At(20).Lap(1, 3).Lap(2, 1, {.LastMs = 90'000});
       early.At(0.2).Lap(1, 3).Lap(2, 1, {.LastMs = 88'000});
       Drive later;
       later.At(0.5).Lap(1, 3).Lap(2, 1, {.LastMs = 86'000});
       return std::vector{Capture(kToken, 0, early.File()), Capture(kToken + "-2", 60'000, later.File())};
     },
     {{kToken, {Complete(1, 90'000).IsBest(), CutOff(2)}},
      {kToken + "-3", {Complete(1, 88'000).IsBest(), CutOff(2)}},
      {kToken + "-2", {Complete(1, 86'000).IsBest(), CutOff(2)}}},
     {{"", "restarts"}}},
    {"OutLapIsNotTimed",
     [] {
       Drive d;
       d.Lap(1, 3, {.PitUntil = 1}).Lap(2, 3, {.LastMs = 70'000}).Lap(3, 1, {.LastMs = 91'000});
       return std::vector{Capture(kToken, 0, d.File())};
     },
     {{kToken, {OutLap(1, 70'000).WithFuel(kLapFuel), Complete(2, 91'000).IsBest(), CutOff(3)}}},
     {}},
    {"NoLapDataNoLaps",
     [] {
       Drive d;
       d.Lap(1, 3, {.LapData = false}).Lap(2, 1, {.LapData = false});
       return std::vector{Capture(kToken, 0, d.File())};
     },
     {{kToken, {}}},
     {{"", "no Lap Data"}}},
    {"LateLapDataIsLeftOut",
     [] {
       Drive d;
       d.Lap(1, 3).Lap(2, kStep, {.LastMs = 90'000});
       d.LoneLapData(d.Newest() - 0.05, 1, 2950, 0);  // sent before the line, arrives after it
       d.Lap(2, 3 - kStep, {.LastMs = 90'000, .FromMs = 500}).Lap(3, 1, {.LastMs = 91'000});
       return std::vector{Capture(kToken, 0, d.File())};
     },
     {{kToken, {Complete(1, 90'000).IsBest(), Complete(2, 91'000), CutOff(3)}}},
     {{"", ": 1 datagram"}}},
    {"FlashbackReplacesWhatFollowed",
     [] {
       Drive d;  // above 10 s of session time, where going back is a restart
       d.At(100).Lap(1, 10, {.InvalidAt = 8, .Top = 250}).Lap(2, 2, {.LastMs = 99'000, .Top = 300});
       d.At(107).Lap(1, 3.5, {.FromMs = 7000, .Top = 240}).Lap(2, 1.5, {.LastMs = 96'543, .Top = 260});
       return std::vector{Capture(kToken, 0, d.File())};
     },
     {{kToken, {Complete(1, 96'543).IsBest().WithTop(250), CutOff(2).WithTop(260)}}},
     {{"", "flashback"}}},
    {"RecordingBeginsMidLap",
     [] {
       Drive d;
       d.At(300)
           .Lap(4, 2, {.LastMs = 93'000, .FromMs = 40'000})
           .Lap(5, 3, {.LastMs = 85'000})
           .Lap(6, 3, {.LastMs = 91'000})
           .Lap(7, 1, {.LastMs = 93'500});
       return std::vector{Capture(kToken, 0, d.File())};
     },
     {{kToken, {Partial(4, 85'000).WithFuel(kNaN), Complete(5, 91'000).IsBest(), Complete(6, 93'500), CutOff(7)}}},
     {}},
    {"LapNumberJumps",
     [] {
       Drive d;  // the recording stopped for four minutes
       d.Lap(1, 3).Lap(2, 2, {.LastMs = 90'000});
       d.At(245).Lap(5, 3, {.LastMs = 89'000}).Lap(6, 1, {.LastMs = 88'000});
       return std::vector{Capture(kToken, 0, d.File())};
     },
     {{kToken, {Complete(1, 90'000), CutOff(2), Complete(5, 88'000).IsBest(), CutOff(6)}}},
     {{"", "laps 3 to 4"}, {"", "missing"}}},
    {"FilesReadInStartOrderABadOneSkipped",
     [] {
       Drive a(8202);
       a.Lap(1, 3).Lap(2, 1.5, {.LastMs = 91'000}).NextFile();
       a.Lap(2, 1.5, {.LastMs = 91'000, .FromMs = 1500}).Lap(3, 1, {.LastMs = 90'000});
       Drive b(1717);
       b.Lap(1, 3).Lap(2, 1, {.LastMs = 95'000});
       // Read, its session time would go back to 0 between the other two.
       CapFile bad = Capture("8202", 2'000, a.Files()[0]);
       bad.Bytes.replace(0, 8, "F1CAPV1\n");
       // Session 1717 begins later, although its name sorts first.
       return std::vector{Capture("1717", 60'000, b.File()), Capture("8202", 5'000, a.Files()[1]), bad,
                          Capture("8202", 0, a.Files()[0])};
     },
     {{"8202", {Complete(1, 91'000), Complete(2, 90'000).IsBest(), CutOff(3)}},
      {"1717", {Complete(1, 95'000).IsBest(), CutOff(2)}}},
     {{CaptureName("8202", 2'000), "skipped"}},
     true},
    {"FileCutMidRecord",
     [] {
       Drive d;
       d.Lap(1, 3).Lap(2, 3, {.LastMs = 95'000});
       d.LoneLapData(d.Newest() + kStep, 3, 0, 94'000);  // would end lap 2, but is cut
       CapFile f = Capture(kToken, 0, d.File());
       f.Bytes.resize(f.Bytes.size() - 100);
       return std::vector{f};
     },
     {{kToken, {Complete(1, 95'000).IsBest(), CutOff(2)}}},
     {{"", "cut off at offset"}}},
};

class ReadLapsTest : public testing::TestWithParam<Case> {};

TEST_P(ReadLapsTest, LapsSessionsAndNotes) {
  const Case& c = GetParam();
  SCOPED_TRACE("case " + c.Name);
  TempDir dir;
  const std::vector<CapFile> files = c.Files();
  std::vector<std::string> paths;
  for (const CapFile& f : files) {
    paths.push_back(dir / f.Name);
    std::ofstream(paths.back(), std::ios::binary) << f.Bytes;
  }

  std::vector<SessionLaps> got;
  std::vector<std::string> notes;
  const ReadResult r = ReadLaps(
      paths, nullptr, [&](SessionLaps&& s) { got.push_back(std::move(s)); },
      [&](const std::string& n) { notes.push_back(n); });
  std::string allNotes;
  for (const auto& n : notes) allNotes += "\n  " + n;

  EXPECT_EQ(r.SomeUnreadable, c.Unreadable) << c.Name << allNotes;
  ASSERT_EQ(got.size(), c.Sessions.size()) << c.Name << allNotes;
  for (size_t i = 0; i < got.size(); ++i) {
    const SessionLaps& s = got[i];
    const WantSession& want = c.Sessions[i];
    SCOPED_TRACE("session " + want.Name);
    EXPECT_EQ(s.Name, want.Name) << c.Name;
    ASSERT_EQ(Describe(s.Laps), Describe(want.Laps)) << c.Name << allNotes;
    for (size_t j = 0; j < s.Laps.size(); ++j) {
      const Lap& l = s.Laps[j];
      const WantLap& w = want.Laps[j];
      const bool timed = w.Kind == LapKind::kComplete || w.Kind == LapKind::kPartial;
      EXPECT_EQ(l.Timed(), timed) << c.Name << ": lap " << l.Number;
      if (w.Top) {
        EXPECT_EQ(l.TopSpeed, *w.Top) << c.Name << ": lap " << l.Number;
      }
      if (w.Fuel && std::isnan(*w.Fuel)) {
        EXPECT_TRUE(std::isnan(l.FuelUsed)) << c.Name << ": lap " << l.Number << " used " << l.FuelUsed;
      } else if (w.Fuel) {
        EXPECT_NEAR(l.FuelUsed, *w.Fuel, kFuelSlack) << c.Name << ": lap " << l.Number;
      }
    }
    const Lap* best = s.Best();
    const auto wantBest = std::find_if(want.Laps.begin(), want.Laps.end(), [](const WantLap& w) { return w.Best; });
    EXPECT_EQ(best == nullptr ? 0 : best->Number, wantBest == want.Laps.end() ? 0 : wantBest->Number) << c.Name;
    // Late datagrams are left out and a flashback drops what it replaces.
    const auto back =
        std::adjacent_find(s.Points.begin(), s.Points.end(),
                           [](const TracePoint& a, const TracePoint& b) { return b.SessionTime < a.SessionTime; });
    EXPECT_TRUE(back == s.Points.end()) << c.Name << ": session time goes back after point "
                                        << (back - s.Points.begin());
  }

  // Every note names its file; the one file of a case is named "".
  for (const WantNote& w : c.Notes) {
    const std::string file = dir / (w.File.empty() ? files.front().Name : w.File);
    const bool found = std::any_of(notes.begin(), notes.end(), [&](const std::string& n) {
      return n.find(file) != std::string::npos && n.find(w.Says) != std::string::npos;
    });
    EXPECT_TRUE(found) << c.Name << ": no note naming " << file << " says \"" << w.Says << "\"; the notes:" << allNotes;
  }
  EXPECT_EQ(notes.size(), c.Notes.size()) << c.Name << ": the notes:" << allNotes;
}

INSTANTIATE_TEST_SUITE_P(Recordings, ReadLapsTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return i.param.Name; });

// The laps as the service keeps them while it records: a LapSink that holds
// what was handed on, by session and lap number, as the history does.
struct KeptLaps : LapSink {
  struct Kept {
    Lap lap;
    std::vector<TracePoint> points;
  };
  std::map<std::string, std::map<int, Kept>> sessions;
  void LapDone(const SessionLaps& s, const Lap& lap, std::span<const TracePoint> points) override {
    sessions[s.Name][lap.Number] = {lap, {points.begin(), points.end()}};
  }
  void LapsDropped(const SessionLaps& s, int fromNumber) override {
    auto& laps = sessions[s.Name];
    laps.erase(laps.lower_bound(fromNumber), laps.end());
  }
};

// The same recordings followed one datagram at a time, as the service
// records them (each file's records in the order of the files' start times,
// under the session of its name): every lap handed on is the lap ReadLaps
// reads from the files, figures and trace points alike, and none is missing.
TEST_P(ReadLapsTest, FollowedAsRecordedTheLapsAreTheOnesRead) {
  const Case& c = GetParam();
  // A restart found inside a recording takes the first number no file of
  // the session has; followed live, the files still to come are not known.
  if (c.Name == "ARestartFoundInAFileTakesTheNextFreeNumber")
    GTEST_SKIP() << "names a restart by files not yet recorded";
  TempDir dir;
  struct Named {
    std::string path, token;
    int64_t start = 0;
  };
  std::vector<Named> files;
  std::vector<std::string> paths;
  for (const CapFile& f : c.Files()) {
    paths.push_back(dir / f.Name);
    std::ofstream(paths.back(), std::ios::binary) << f.Bytes;
    Named n{paths.back(), "", 0};
    ASSERT_TRUE(spool::ParseCaptureName(n.path, n.token, n.start)) << f.Name;
    files.push_back(n);
  }
  std::vector<SessionLaps> read;
  (void)ReadLaps(
      paths, nullptr, [&](SessionLaps&& s) { read.push_back(std::move(s)); }, [](const std::string&) {});

  std::stable_sort(files.begin(), files.end(), [](const Named& a, const Named& b) { return a.start < b.start; });
  KeptLaps kept;
  LapFollower follower(kept);
  for (const Named& f : files) {
    auto reader = spool::CaptureReader::Open(f.path);
    if (!reader) continue;  // never recorded: the spool writes no such file
    spool::CaptureRecord rec;
    for (auto step = reader->Next(rec); step && *step == spool::CaptureReader::Step::kRecord;
         step = reader->Next(rec)) {
      follower.Record(f.token, rec.UnixMilli, rec.Payload);
    }
  }
  follower.FinishAll();

  size_t lapsRead = 0;
  for (const SessionLaps& s : read) {
    SCOPED_TRACE(c.Name + ", session " + s.Name);
    const auto& got = kept.sessions[s.Name];
    lapsRead += s.Laps.size();
    ASSERT_EQ(got.size(), s.Laps.size());
    for (const Lap& want : s.Laps) {
      SCOPED_TRACE("lap " + std::to_string(want.Number));
      ASSERT_TRUE(got.contains(want.Number));
      const Lap& l = got.at(want.Number).lap;
      EXPECT_EQ(Describe(l.Number, l.Kind(), l.TimeMs, l.Invalid(), false),
                Describe(want.Number, want.Kind(), want.TimeMs, want.Invalid(), false));
      EXPECT_EQ(l.TopSpeed, want.TopSpeed);
      if (std::isnan(want.FuelUsed)) {
        EXPECT_TRUE(std::isnan(l.FuelUsed)) << l.FuelUsed;
      } else {
        EXPECT_DOUBLE_EQ(l.FuelUsed, want.FuelUsed);
      }
      const auto [first, end] = s.PointsOf(want);
      const auto& points = got.at(want.Number).points;
      ASSERT_EQ(points.size(), end - first);
      for (size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(points[i].SessionTime, s.Points[first + i].SessionTime) << i;
        EXPECT_EQ(points[i].Speed, s.Points[first + i].Speed) << i;
      }
    }
  }
  size_t lapsKept = 0;
  for (const auto& [name, laps] : kept.sessions) lapsKept += laps.size();
  EXPECT_EQ(lapsKept, lapsRead) << "laps kept of sessions ReadLaps does not read";
}

// The rows of a CSV file of rozi-cap export, each split at its commas (the
// lap files hold numbers only), the header row left out.
std::vector<std::vector<std::string>> csvRows(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  for (bool header = true; std::getline(in, line); header = false) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (header) continue;
    rows.emplace_back();
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, ',');) rows.back().push_back(f);
  }
  return rows;
}

// export over a flashback: the lap files hold what the driver kept. The lap
// the flashback went back into is cut back to the rows before its time and
// goes on with the new ones, each time once; the lap it abandoned is gone and
// written again from what was driven after.
TEST(ExportTest, AFlashbackRewritesTheRowsOfTheLapsItReplaces) {
  Drive d;  // frames every 0.5 s; the flashback goes back to a frame's own time
  d.At(100).Lap(1, 10, {.Top = 250}).Lap(2, 2, {.LastMs = 99'000, .Top = 300});
  d.At(107).Lap(1, 3.5, {.FromMs = 7000, .Top = 240}).Lap(2, 1.5, {.LastMs = 96'543, .Top = 260});
  TempDir dir;
  const CapFile f = Capture(kToken, 0, d.File());
  std::ofstream(dir / f.Name, std::ios::binary) << f.Bytes;
  ASSERT_EQ(cap::exportCommand({dir / f.Name, "-o", dir / "out"}), 0);

  // sessionTime is the first column, speed the eighth.
  const auto column = [](const std::vector<std::vector<std::string>>& rows, size_t i) {
    std::vector<double> out;
    for (const auto& r : rows) out.push_back(r.size() > i ? std::stod(r[i]) : -1);
    return out;
  };
  const auto lap1 = csvRows(dir / ("out/" + kToken + "_lap_1.csv"));
  std::vector<double> wantTimes, wantSpeeds;
  for (int i = 0; i < 14; ++i) wantTimes.push_back(100 + 0.5 * i), wantSpeeds.push_back(250 - 10 * i);
  for (int i = 0; i < 7; ++i) wantTimes.push_back(107 + 0.5 * i), wantSpeeds.push_back(240 - 10 * i);
  EXPECT_EQ(column(lap1, 0), wantTimes) << "each moment once, the replaced stretch gone";
  EXPECT_EQ(column(lap1, 7), wantSpeeds);

  const auto lap2 = csvRows(dir / ("out/" + kToken + "_lap_2.csv"));
  EXPECT_EQ(column(lap2, 0), (std::vector<double>{110.5, 111, 111.5}));
  EXPECT_EQ(column(lap2, 7), (std::vector<double>{260, 250, 240})) << "none of the abandoned lap's rows";
}

// The cells of each column of a CSV file of rozi-cap export, by the column's
// name in the header row.
std::map<std::string, std::vector<std::string>> csvColumns(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::string line;
  std::vector<std::string> names;
  if (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, ',');) names.push_back(f);
  }
  std::map<std::string, std::vector<std::string>> columns;
  for (const auto& row : csvRows(path)) {
    for (size_t i = 0; i < names.size(); ++i) columns[names[i]].push_back(i < row.size() ? row[i] : "");
  }
  return columns;
}

// After a restart or a flashback the car is as it was at the moment the game
// went to, so no row carries a value of what was driven before: until the
// game sends a packet type again, its columns are empty. A frame's Car
// Telemetry comes before its Car Status and Car Damage, so each row carries
// those of the frame before, and none at all the first row after a session
// start, a restart or a flashback.
TEST(ExportTest, RowsCarryOnlyWhatWasSentSinceTheLastRestartOrFlashback) {
  const struct {
    std::string name;
    std::function<Drive()> drive;
    std::vector<std::string> lapFiles;
    std::vector<double> afresh;  // the session times at which the car's values start again
  } cases[] = {
      {"a flashback",
       [] {
         Drive d;
         d.At(100).Lap(1, 10).Lap(2, 2, {.LastMs = 99'000});
         d.At(107).Lap(1, 3.5, {.FromMs = 7000}).Lap(2, 1.5, {.LastMs = 96'543});
         return d;
       },
       {kToken + "_lap_1.csv", kToken + "_lap_2.csv"},
       {100, 107}},
      {"a restart before two minutes",
       [] {
         Drive d;
         d.At(20).Lap(1, 3).Lap(2, 1, {.LastMs = 90'000});
         d.At(0.2).Lap(1, 3).Lap(2, 1, {.LastMs = 88'000});
         return d;
       },
       {kToken + "_lap_1.csv", kToken + "-2_lap_1.csv", kToken + "-2_lap_2.csv"},
       {20, 0.2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const CapFile f = Capture(kToken, 0, c.drive().File());
    std::ofstream(dir / f.Name, std::ios::binary) << f.Bytes;
    ASSERT_EQ(cap::exportCommand({dir / f.Name, "-o", dir / "out"}), 0);
    for (const std::string& file : c.lapFiles) {
      SCOPED_TRACE(file);
      auto columns = csvColumns(dir / ("out/" + file));
      const auto& times = columns["sessionTime"];
      ASSERT_FALSE(times.empty());
      const struct {
        const char* column;
        float (*at)(double);
      } values[] = {{"fuelInTank", FuelAt}, {"ersStore", ErsAt}, {"tyreWear[0]", WearAt}};
      for (const auto& v : values) {
        const auto& cells = columns[v.column];
        ASSERT_EQ(cells.size(), times.size()) << v.column;
        for (size_t i = 0; i < cells.size(); ++i) {
          const double t = std::stod(times[i]);
          const bool fresh =
              std::any_of(c.afresh.begin(), c.afresh.end(), [&](double a) { return std::abs(t - a) < kStep / 4; });
          if (fresh) {
            EXPECT_EQ(cells[i], "") << v.column << " at " << t;
          } else {
            EXPECT_NEAR(cells[i].empty() ? kNaN : std::stod(cells[i]), v.at(t - kStep), 1e-3)
                << v.column << " at " << t << ": not the value of the frame before";
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace rozi::laps
