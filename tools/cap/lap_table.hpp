// The lap table as text, shared by `rozi-cap laps` (a terminal table) and the
// HTML report, so that both say the same of every lap.
#pragma once

#include <string>

#include "laps/laps.hpp"

namespace rozi::cap {

struct LapCells {
  std::string Lap;       // "3"
  std::string Time;      // "1:31.046", or "out lap", "cut off", "partial"
  std::string Valid;     // "yes", or "no" when the game invalidated it
  std::string TopSpeed;  // "325 km/h", or "-" without telemetry
  std::string Fuel;      // "1.69 kg", or "-" when the lap was not recorded end to end
  std::string Note;      // "best", or what makes a lap partial
};
LapCells CellsOf(const laps::Lap& l);

// When the session's first file began: "2026-12-18 07:24:37 UTC".
std::string StartText(const laps::SessionLaps& s);
// "session 4242: Suzuka Short, Race; 2 files from 2026-12-18 07:24:37 UTC"
std::string SessionTitle(const laps::SessionLaps& s);

// The whole table of a session for a terminal, one line per lap.
std::string LapTableText(const laps::SessionLaps& s);

}  // namespace rozi::cap
