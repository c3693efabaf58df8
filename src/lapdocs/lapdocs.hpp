// The documents made of a session's laps: the lap table as text, the CSV
// files (laps.csv and a lap's trace) and the self-contained HTML report, and
// the reading of a session from the lap history into the lap reader's
// records they are made from. rozi-cap writes them to files; they live here,
// not in tools/, so that the service can serve the same bytes.
//
// Threads: pure functions of their arguments, callable from any thread at
// once. ReadHistorySession reads through the history reader it is given (or
// one of its own), which the history's rules allow one thread at a time.
// Locks: none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "history/history.hpp"
#include "laps/laps.hpp"

namespace rozi::lapdocs {

// A session of the lap history

// A session of the history as the lap reader gives one: no files and no
// trace points, its laps with their kinds, figures and best mark.
laps::SessionLaps SessionFromHistory(const history::SessionDetail& d);

// The session `key` of the history with its laps and, with traces, each lap's
// trace as trace points (on the history's grid: one every 5 m of lap
// distance, its lap time as session time); none for an unknown key.
base::Result<std::optional<laps::SessionLaps>> ReadHistorySession(history::HistoryReader& reader, std::string_view key,
                                                                  bool traces);
// The same from the history at path, opened for this read; an unknown key is
// an error too ("no session KEY in the lap history PATH").
base::Result<laps::SessionLaps> ReadHistorySession(const std::string& path, const std::string& key, bool traces);

// The lap table

// The cells of a lap's row, the same in the terminal table and the report.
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

// CSV (RFC 4180: a header row, CRLF line ends, "." as the decimal point)

// laps.csv: its header row, and a row per lap of a session to append below.
inline constexpr std::string_view kLapsCsvHeader =
    "session,track,sessionType,lap,status,lapTimeMs,lapTime,lapInvalid,topSpeed,fuelUsed,best\r\n";
void AppendLapsCsvRows(std::string& out, const laps::SessionLaps& s);

// A lap's trace as read from the lap history, one row per trace point:
// lapDistance,lapTimeMs,speed,throttle,brake,steer,gear,rpm,worldX,worldZ,
// a value that is not a number left empty. The header alone for a lap
// without points.
std::string LapTraceCsv(const laps::SessionLaps& s, const laps::Lap& l);
// The name of a lap's CSV file: "KEY_lap_N.csv".
std::string LapCsvName(const laps::SessionLaps& s, const laps::Lap& l);

// The HTML report

// One self-contained page: no script and nothing from outside (fonts,
// styles, images), so it opens from a USB stick on any machine. The lap
// table, then speed, throttle and brake of the best and the last complete
// lap over lap distance as inline SVG, and the track outline. Its footer
// names the program that made it (madeBy) and what from.
std::string ReportPage(const laps::SessionLaps& s, std::string_view madeBy = "rozi-cap");

}  // namespace rozi::lapdocs
