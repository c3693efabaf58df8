// The box's lap history: the laps a driver drove, kept on the box after the
// recordings they came from were uploaded and deleted. One SQLite file (the
// caller names it) holds the sessions, their laps and each lap's trace on a
// grid of lap distance (ToGrid; the trace's bytes are laid out in
// trace_blob.hpp). Plain SQLite C API, prepared statements, every value from
// outside a bound parameter.
//
// Durability: the file is in WAL mode with synchronous=FULL, and each lap is
// one transaction, so a lap CommitLap returned Ok for survives a power cut
// (see writer.cpp for why FULL).
//
// Size: the writer keeps the lap history within a cap by deleting whole
// sessions, oldest first, after each lap (Prune). Freed pages are reused by
// later laps; past a slack they are given back to the file system
// (incremental auto-vacuum: only the file's tail is moved, never the whole
// file rewritten, which an SD card would pay for in wear).
//
// Threads: one HistoryWriter, called by one thread of its own (the history
// task; it is not safe to call from two threads). Readers each open their
// own HistoryReader, one per reading thread (HTTP handlers), never shared
// between threads at once. A reader never waits for the writer: WAL lets a
// read go on against the last committed state while a lap is written.
// Locks: none of ours. SQLite's own file locks: the writer holds the
// database's write lock for the length of one lap's or one prune's
// transaction; its checkpoint after each prune waits (busy_timeout) for
// readers to leave the WAL; readers take no lock the writer waits on in a
// commit.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace rozi::history {

// Bounds on what is stored and what is looked up, so no value from outside
// can make a query or an allocation unbounded.
inline constexpr size_t kMaxKeyBytes = 64;        // a session key
inline constexpr size_t kMaxNameBytes = 128;      // a track or session type
inline constexpr int kMaxLapNumber = 65535;       // the game's lap numbers are far below
inline constexpr size_t kMaxTracePoints = 20000;  // 100 km at 5 m: no lap is that long
inline constexpr float kMaxLapDistance = 100000;  // metres; a raw point beyond is garbage
inline constexpr int kMaxListLimit = 200;         // sessions per ListSessions page

// One session as the service names it.
struct SessionInfo {
  // The session UID as decimal text, "-" and the generation from the second
  // generation on: "12345678901234567890", "12345678901234567890-2".
  std::string Key;
  std::string Track;        // "Monza"
  std::string SessionType;  // "Time Trial"
  int64_t FirstAtMs = 0;    // Unix ms of its first datagram
  int64_t LastAtMs = 0;     // Unix ms of its latest datagram
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

// One point of a lap's trace on the lap-distance grid.
struct GridPoint {
  float Distance = 0;             // metres into the lap (0, 5, 10, ...)
  uint32_t LapTimeMs = 0;         // lap time at that distance
  uint16_t Speed = 0;             // km/h
  float Throttle = 0, Brake = 0;  // 0..1
  float Steer = 0;                // -1..1
  int8_t Gear = 0;                // -1 reverse, 0 neutral, 1..8
  uint16_t Rpm = 0;
  float WorldX = 0, WorldZ = 0;  // metres
  friend bool operator==(const GridPoint&, const GridPoint&) = default;
};

// A lap's status as the lap reader found it.
inline constexpr std::string_view kComplete = "complete";  // timed from line to line
inline constexpr std::string_view kOut = "out";            // an out lap
inline constexpr std::string_view kPartial = "partial";    // begun after the line
inline constexpr std::string_view kCutOff = "cut off";     // the session ended in it
bool IsLapStatus(std::string_view status);

struct LapRecord {
  int Number = 0;                                              // the game's lap number
  uint32_t TimeMs = 0;                                         // the game's lap time; 0 when not timed
  bool Valid = true;                                           // false: the game invalidated it
  std::string Status;                                          // kComplete, kOut, kPartial or kCutOff
  int TopSpeed = 0;                                            // km/h
  double FuelUsed = std::numeric_limits<double>::quiet_NaN();  // kg; NaN when unknown (stored as NULL)
  std::vector<GridPoint> Trace;
};

// One sample of a lap as driven, before resampling.
struct RawPoint {
  float Distance = 0;  // metres into the lap; negative before the line
  uint32_t LapTimeMs = 0;
  uint16_t Speed = 0;
  float Throttle = 0, Brake = 0, Steer = 0;
  int8_t Gear = 0;
  uint16_t Rpm = 0;
  float WorldX = 0, WorldZ = 0;
};

// The trace's grid step: 5 m is about a car's length, the distance the car
// covers between two of the game's samples at racing speed (a 60 Hz feed at
// 300 km/h is 1.4 m a sample, a 20 Hz one 4 m), and fine enough to put a
// braking point or an apex where the driver remembers it. A finer grid only
// interpolates between the same samples and costs space; a coarser one moves
// braking points by more than the driver's own markers.
inline constexpr float kGridStep = 5;

// Resamples a lap's raw points, in driving order, onto the grid 0, step,
// 2 step, ...: lap time and the continuous channels interpolated linearly
// between the two real points around each grid distance; the gear of the
// latest real point at or before it. Points before the line (negative
// distance), beyond kMaxLapDistance, not finite, or not past the last point
// kept (standing, rolling back, a flashback) are skipped. A grid point is
// made only within the distance the kept points span: never extrapolated.
// At most kMaxTracePoints; none for a step that is not a positive number.
std::vector<GridPoint> ToGrid(std::span<const RawPoint> points, float step = kGridStep);

// A place in the list of sessions, newest first: the session listed last on
// a page. Its text is opaque to callers (an HTTP query parameter) and checked
// when parsed; it stays valid whatever is added or pruned meanwhile, since a
// session's start and id never change and ids are never reused.
struct Cursor {
  int64_t FirstAtMs = 0;
  int64_t Id = 0;
  std::string Text() const;
  // A malformed text (anything Text did not make) is an error the caller
  // answers with HTTP 400.
  static base::Result<Cursor> Parse(std::string_view text);
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

struct SessionSummary {
  SessionInfo Info;
  int Laps = 0;
  // The best lap's time: the fastest valid lap with status kComplete and a
  // time; 0 when the session has none.
  uint32_t BestLapMs = 0;
};

struct SessionPage {
  std::vector<SessionSummary> Sessions;
  std::optional<Cursor> Next;  // none: this was the last page
};

// A lap as listed with its session, without its trace.
struct LapSummary {
  int Number = 0;
  uint32_t TimeMs = 0;
  bool Valid = true;
  std::string Status;
  bool Best = false;  // the session's best lap (at most one; the earlier of equal times)
  int TopSpeed = 0;
  double FuelUsed = std::numeric_limits<double>::quiet_NaN();
};

struct SessionDetail {
  SessionInfo Info;
  std::vector<LapSummary> Laps;  // by number
};

// The one writer. Not thread-safe: one thread calls it (see the note above).
class HistoryWriter {
 public:
  // Opens or creates the database at path. A new or empty file gets the
  // schema; a file that is not a database, not a lap history, or of a newer
  // schema version is an error and is left as it was. maxBytes is the cap
  // each CommitLap prunes to (see Prune).
  static base::Result<std::unique_ptr<HistoryWriter>> Open(const std::string& path, uint64_t maxBytes);
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // In one transaction: adds the session or updates its track, type and
  // last datagram time (its first stays), and adds the lap or replaces the
  // lap of that number (a lap driven again after a flashback). Then prunes
  // to the cap; the session is then the one Prune keeps. An error from that
  // prune is returned too, but the lap stays committed. With a cap of 0
  // nothing is stored and everything is deleted. A session or lap outside
  // the bounds above, or with an unknown status, is refused unstored.
  base::Status CommitLap(const SessionInfo& s, const LapRecord& lap);

  // Deletes the session's laps numbered fromNumber and up (a flashback went
  // back into them: they are no longer what the driver kept). Nothing for
  // an unknown session.
  base::Status DropLaps(std::string_view key, int fromNumber);

  // While the history is over maxBytes (SizeBytes), deletes its oldest
  // session (by first datagram) with all its laps, never the session of the
  // last CommitLap; 0 keeps nothing, not even that one. Freed pages beyond a
  // slack of maxBytes / 8 go back to the file system, and the WAL is
  // checkpointed, so a prune also makes room on a disk running low.
  base::Status Prune(uint64_t maxBytes);

  // The bytes of the pages the history uses (free pages not counted); 0 when
  // it cannot be read.
  uint64_t SizeBytes();

  // The number of the session's best lap as the readers mark it (LapSummary::
  // Best), 0 when it has none or the session is unknown: what a lap just
  // committed is told as.
  base::Result<int> BestLapNumber(std::string_view key);

 private:
  struct Impl;
  explicit HistoryWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A read-only connection of its own (SQLITE_OPEN_READONLY); one per reading
// thread. Each call reads one consistent committed state.
class HistoryReader {
 public:
  // The database must exist and hold a lap history of this schema version.
  // While no writer has it open, the reader creates the WAL's shared-memory
  // file beside it, so its directory must be writable then.
  static base::Result<std::unique_ptr<HistoryReader>> Open(const std::string& path);
  ~HistoryReader();
  HistoryReader(const HistoryReader&) = delete;
  HistoryReader& operator=(const HistoryReader&) = delete;

  // Up to limit sessions (1..kMaxListLimit, else an error), newest first by
  // first datagram, after the cursor when one is given.
  base::Result<SessionPage> ListSessions(int limit, std::optional<Cursor> before);
  // None for an unknown key (any text at all is just unknown).
  base::Result<std::optional<SessionDetail>> GetSession(std::string_view key);
  // The lap with its trace; none for an unknown session or lap. A trace that
  // does not decode is an error.
  base::Result<std::optional<LapRecord>> GetLap(std::string_view key, int number);
  // SQLite's own check of the whole file (PRAGMA integrity_check): {"ok"}
  // when it finds nothing wrong, else one line per problem, at most 100.
  base::Result<std::vector<std::string>> CheckIntegrity();

 private:
  struct Impl;
  explicit HistoryReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rozi::history
