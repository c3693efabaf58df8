// Laps out of capture files. The records of each session are replayed, in
// order, through the service's own decoder (telemetry::applyPacket), and the
// laps the player drove are read off the live state it leaves behind each
// datagram: the lap number moving on closes a lap, with the game's own
// last-lap time. rozi-cap's laps, export and report commands all read this;
// it lives beside the service's parts so that the service reads laps by the
// same rules.
//
// What a recording can hold besides clean laps, and what becomes of it:
// - a session time that steps back a little (under kLateWithin): datagrams
//   that arrived out of order; left out, so a stale lap number never closes
//   or reopens a lap;
// - a session time that steps back further (a flashback): what was recorded
//   after the time it went back to is dropped, laps that began after it
//   included, and the lap in force then is open again;
// - a session time back near zero, a lap number that falls back, or a new
//   generation in the decoder: the session restarted; what follows is read
//   as a session of its own, named as the service names a session's next
//   start (UID-2, UID-3, ...), with the first number that no recording read
//   takes already;
// - a jump forward in session time (kGapOver) or in lap number: the lap in
//   force is partial or cut off, never a wrong time.
// After a restart or a flashback the car is as it was at the moment the game
// went to, not as the datagrams before said: a value of the live state counts
// only once the game has sent its packet type again (SentTypes).
#pragma once

#include <bitset>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/catalogue.hpp"
#include "telemetry/live_state.hpp"

namespace rozi::laps {

// Seconds of session time: a datagram further behind the newest than
// kLateWithin is a flashback, not a late arrival; one back below
// kRestartBelow is a restart; a step forward over kGapOver is a stretch the
// recording lacks (the game sends several datagrams every frame).
inline constexpr double kLateWithin = 1.0;
inline constexpr double kRestartBelow = 10.0;
inline constexpr double kGapOver = 2.0;
// A lap first seen with at most this much of its time gone was seen from its
// start (a datagram or two may be missing at the line).
inline constexpr int64_t kStartWithinMs = 1000;

// The packet types the game has sent since the session (or its restart)
// began, or since the last flashback, by packet id: the live state's values
// from any other type are left from a stretch that no longer counts.
using SentTypes = std::bitset<telemetry::kPacketTypes>;

// One Car Telemetry datagram of the player's car, with what the other packet
// types said last: what traces and lap figures need. 40 bytes, about 9 MB
// for an hour at 60 frames a second. A value whose packet type is not in
// SentTypes is NaN (LapTimeMs then 0).
struct TracePoint {
  float SessionTime = 0;
  float LapDistance = 0;  // Lap Data
  float Throttle = 0;
  float Brake = 0;
  float Steer = 0;
  float WorldX = 0;  // Motion
  float WorldZ = 0;
  float Fuel = 0;          // Car Status
  uint32_t LapTimeMs = 0;  // Lap Data
  uint16_t Speed = 0;
  uint16_t Rpm = 0;
  int8_t Gear = 0;
};

enum class LapKind {
  kComplete,  // recorded whole, timed by the game
  kPartial,   // timed by the game, but the recording lacks a part of it
  kOutLap,    // began in the pit lane
  kCutOff,    // the recording ends or breaks before the lap does
};
std::string_view LapKindName(LapKind k);  // "complete", "partial", "out lap", "cut off"

struct Lap {
  int Number = 0;          // the game's lap number
  bool StartSeen = false;  // recorded from its start
  bool EndSeen = false;    // the lap number moved on to the next one while recording
  bool Gap = false;        // a stretch inside it is missing
  bool OutLap = false;
  uint32_t TimeMs = 0;                                           // the game's last-lap time when it ended
  double StartTime = 0;                                          // session time of its first Lap Data
  double InvalidFrom = std::numeric_limits<double>::infinity();  // when the game flagged it invalid
  size_t FirstPoint = 0;                                         // its first trace point
  // Worked out once the session is read.
  int TopSpeed = 0;                                            // km/h; 0 without points
  double FuelUsed = std::numeric_limits<double>::quiet_NaN();  // kg, only for laps recorded end to end
  bool Best = false;

  bool Invalid() const { return InvalidFrom != std::numeric_limits<double>::infinity(); }
  LapKind Kind() const;
  // The lap time is shown: the game timed it and it is not an out-lap.
  bool Timed() const { return (Kind() == LapKind::kComplete || Kind() == LapKind::kPartial) && TimeMs != 0; }
};

struct SessionLaps {
  std::string Name;  // the session token of the file names (made safe); the service's "-N" after a restart
  std::string TrackName;
  std::string SessionType;
  std::vector<std::string> Files;
  int64_t StartNanos = 0;  // from the first file's name; 0 when not in the spool's form
  int64_t FirstAtMs = 0;   // receive time of its first datagram, Unix ms; 0 before one
  int64_t LastAtMs = 0;    // and of its newest
  bool HasLapData = false;
  std::vector<Lap> Laps;
  std::vector<TracePoint> Points;

  // The fastest valid complete lap, and the last complete one; null when none.
  const Lap* Best() const;
  const Lap* LastComplete() const;
  // The trace points of a lap: [first, end), up to the next lap's first point.
  std::pair<size_t, size_t> PointsOf(const Lap& l) const;
};

// Follows the rows behind the laps as they are read: export writes them out.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // A Car Telemetry datagram was applied in s.Laps.back(); its point is
  // s.Points.back() and st the live state right after it, of which only the
  // values of the sent packet types are known.
  virtual void Row(const SessionLaps& s, const telemetry::LiveState& st, const SentTypes& sent) = 0;
  // A flashback: only the first `keep` points remain and s.Laps is as it is
  // now (laps that began after the flashback's time are gone).
  virtual void Rewind(const SessionLaps& s, size_t keep) = 0;
};

// Follows the laps as they end, for a reader that keeps them as it goes (the
// service's lap history). A lap is handed on once it is known in full: the
// next lap has its first trace point (the fuel figure a lap is measured to),
// or the session ended. Its figures (TopSpeed, FuelUsed) are set; Best is
// not, since a later lap may beat it.
class LapSink {
 public:
  virtual ~LapSink() = default;
  // points: the lap's own trace points, in driving order.
  virtual void LapDone(const SessionLaps& s, const Lap& lap, std::span<const TracePoint> points) = 0;
  // A flashback went back into lap fromNumber: it and every lap after it that
  // was handed on are no longer so; they are handed on again once driven anew.
  virtual void LapsDropped(const SessionLaps& s, int fromNumber) = 0;
};

// The lap reader for datagrams as they are recorded, one at a time, by the
// capture session the spool records them under: each session is read as
// ReadLaps reads that session's files, so both give the same laps. Only the
// points of the last laps are kept, so memory does not grow with a session.
// Not thread-safe: one thread feeds it.
class LapFollower {
 public:
  explicit LapFollower(LapSink& sink);
  ~LapFollower();
  LapFollower(const LapFollower&) = delete;
  LapFollower& operator=(const LapFollower&) = delete;

  // One recorded datagram; session as the spool names the capture.
  void Record(std::string_view session, int64_t unixMilli, std::span<const uint8_t> datagram);
  // Ends every session followed, handing on the laps still open (cut off).
  void FinishAll();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ReadResult {
  bool SomeUnreadable = false;  // a file was not a capture, or could not be read
};

// Reads the files as sessions: grouped by the session token of their names
// (a file whose name is not in the spool's form is a session of its own),
// each group's files in the order of their names' start times. Each session
// (and each restart within one) is handed to done once read, with its lap
// figures worked out. Every problem is one line to note, naming the file.
// A stop requested ends the reading at the next record, as if the files
// ended there.
ReadResult ReadLaps(const std::vector<std::string>& files, RowSink* rows,
                    const std::function<void(SessionLaps&&)>& done, const std::function<void(const std::string&)>& note,
                    std::stop_token stop = {});

// "1:31.046"
std::string FormatLapTime(uint32_t ms);

}  // namespace rozi::laps
