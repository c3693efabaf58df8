// A session of the lap history as the lap reader's records, for the
// documents of lapdocs.hpp.
#include "lapdocs/lapdocs.hpp"

#include <limits>

namespace rozi::lapdocs {

// Files stays empty, and that is how SessionTitle and ReportPage recognise a session from the lap
// history.
laps::SessionLaps SessionFromHistory(const history::SessionDetail& d) {
  laps::SessionLaps s;
  s.Name = d.Info.Key;
  s.TrackName = d.Info.Track;
  s.SessionType = d.Info.SessionType;
  // Milliseconds to nanoseconds, the unit StartText divides by: 1,000 ms becomes 1,000,000,000 ns.
  s.StartNanos = d.Info.FirstAtMs * 1'000'000;
  s.FirstAtMs = d.Info.FirstAtMs;
  s.LastAtMs = d.Info.LastAtMs;
  s.HasLapData = !d.Laps.empty();
  for (const history::LapSummary& h : d.Laps) {
    laps::Lap l;
    l.Number = h.Number;
    l.TimeMs = h.TimeMs;
    // The kind the lap reader gave it, from the flags that make it.
    l.OutLap = h.Status == history::kOut;
    // Each of the three statuses flips one flag. Any other status leaves a lap that is no out lap
    // and has both its start and its end seen.
    l.EndSeen = h.Status != history::kCutOff;
    l.StartSeen = h.Status != history::kPartial;
    if (!h.Valid) l.InvalidFrom = 0;
    l.TopSpeed = h.TopSpeed;
    l.FuelUsed = h.FuelUsed;
    l.Best = h.Best;
    s.Laps.push_back(l);
  }
  return s;
}

// One GetSession, then with traces one GetLap per lap. An error from any of them ends the read and
// drops what was gathered so far.
base::Result<std::optional<laps::SessionLaps>> ReadHistorySession(history::HistoryReader& reader, std::string_view key,
                                                                  bool traces) {
  auto got = reader.GetSession(key);
  if (!got) return got.error();
  // An unknown key is a success holding an empty optional, so the caller can tell it from a failed
  // read.
  if (!*got) return std::optional<laps::SessionLaps>();
  laps::SessionLaps s = SessionFromHistory(**got);
  if (!traces) return std::optional(std::move(s));
  for (laps::Lap& l : s.Laps) {
    // Taken before any of the lap's points are appended, so it is the index of its first one. If
    // the lap before it ended at 1,000 points in all, this one begins at index 1000.
    l.FirstPoint = s.Points.size();
    auto lap = reader.GetLap(key, l.Number);
    if (!lap) return lap.error();
    if (!*lap) continue;  // pruned meanwhile
    for (const history::GridPoint& g : (*lap)->Trace) {
      laps::TracePoint p;
      // The cast comes before the division, so the fraction is kept: 1500 ms gives 1.5 s.
      p.SessionTime = static_cast<float>(g.LapTimeMs) / 1000;
      p.LapDistance = g.Distance;
      p.Throttle = g.Throttle;
      p.Brake = g.Brake;
      p.Steer = g.Steer;
      p.WorldX = g.WorldX;
      p.WorldZ = g.WorldZ;
      p.Fuel = std::numeric_limits<float>::quiet_NaN();  // not on the grid
      p.LapTimeMs = g.LapTimeMs;
      p.Speed = g.Speed;
      p.Rpm = g.Rpm;
      p.Gear = g.Gear;
      s.Points.push_back(p);
    }
  }
  return std::optional(std::move(s));
}

base::Result<laps::SessionLaps> ReadHistorySession(const std::string& path, const std::string& key, bool traces) {
  auto reader = history::HistoryReader::Open(path);
  if (!reader) return reader.error();
  // The reader as first argument selects the other overload, which does the whole read.
  auto s = ReadHistorySession(**reader, key, traces);
  if (!s) return s.error();
  // Here the empty optional becomes an error, since this overload has no other way to say that the
  // key is unknown.
  if (!*s) return base::Error{"no session " + key + " in the lap history " + path};
  return std::move(**s);
}

}  // namespace rozi::lapdocs
