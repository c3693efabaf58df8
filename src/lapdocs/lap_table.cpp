// The lap table's texts (lapdocs.hpp), shared by the terminal table and the
// HTML report so that both say the same of every lap.
#include "lapdocs/lapdocs.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "base/time.hpp"

namespace rozi::lapdocs {

LapCells CellsOf(const laps::Lap& l) {
  LapCells c;
  c.Lap = std::to_string(l.Number);
  // A lap without a time shows its kind in the time column.
  c.Time = l.Timed() ? laps::FormatLapTime(l.TimeMs) : std::string(laps::LapKindName(l.Kind()));
  c.Valid = l.Invalid() ? "no" : "yes";
  c.TopSpeed = l.TopSpeed > 0 ? std::to_string(l.TopSpeed) + " km/h" : "-";
  if (std::isfinite(l.FuelUsed)) {
    char buf[32];
    // Two decimals for reading; laps.csv writes three.
    const auto r = std::to_chars(buf, buf + sizeof buf, l.FuelUsed, std::chars_format::fixed, 2);
    c.Fuel = std::string(buf, r.ptr) + " kg";
  } else {
    c.Fuel = "-";
  }
  // The best mark comes first, so it wins over any note on the lap's kind. A lap that is neither
  // best nor one of the three kinds below keeps an empty note.
  if (l.Best) {
    c.Note = "best";
  } else if (l.Kind() == laps::LapKind::kPartial) {
    // With the start seen, what is missing must lie later in the lap.
    c.Note = l.StartSeen ? "partial: a stretch of it is not recorded" : "partial: the recording began during it";
  } else if (l.Kind() == laps::LapKind::kCutOff) {
    c.Note = "the recording stops before the lap ends";
  } else if (l.Kind() == laps::LapKind::kOutLap) {
    c.Note = "began in the pit lane";
  }
  return c;
}

std::string StartText(const laps::SessionLaps& s) {
  // To the second: "2026-12-18 07:24:37 UTC".
  std::string t = base::FormatRFC3339(base::WallTime::FromUnixNanos(s.StartNanos - s.StartNanos % 1'000'000'000));
  // "2026-12-18T07:24:37Z" has 20 characters: 0 to 9 are the date and 11 to 18 the time, while the
  // T and the Z are dropped. Text of another length is returned as it came.
  if (t.size() == 20) t = t.substr(0, 10) + " " + t.substr(11, 8) + " UTC";
  return t;
}

std::string SessionTitle(const laps::SessionLaps& s) {
  std::string t = "session " + s.Name;
  std::string where = s.TrackName;
  // The separator is put only after a track name, so a session type alone reads "Race" and not ",
  // Race".
  if (!s.SessionType.empty()) where += (where.empty() ? "" : ", ") + s.SessionType;
  t += ": " + (where.empty() ? std::string("track not known") : where);
  // A session read from files has at least one; one of the service's lap
  // history has none left.
  t += s.Files.empty() ? std::string("; kept in the lap history")
                       : "; " + std::to_string(s.Files.size()) + (s.Files.size() == 1 ? " file" : " files");
  // A start of 0 counts as not known and is left out.
  if (s.StartNanos != 0) t += " from " + StartText(s);
  return t;
}

std::string LapTableText(const laps::SessionLaps& s) {
  std::string out = SessionTitle(s) + "\n";
  if (s.Laps.empty()) return out + "  no laps\n";
  // The header is the first row, so the widths below take it into account and it is laid out like
  // any lap.
  std::vector<std::array<std::string, 6>> rows{{"lap", "time", "valid", "top speed", "fuel used", ""}};
  for (const laps::Lap& l : s.Laps) {
    LapCells c = CellsOf(l);
    rows.push_back({c.Lap, c.Time, c.Valid, c.TopSpeed, c.Fuel, c.Note});
  }
  std::array<size_t, 6> width{};
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  for (const auto& r : rows) {
    // Padding goes before the number here and after the text in the other columns. With "lap" as
    // the widest cell, lap 7 gets two spaces in front of it, besides the indent of two.
    std::string line = "  " + std::string(width[0] - r[0].size(), ' ') + r[0];  // numbers to the right
    for (size_t i = 1; i < r.size(); ++i) {
      line += "  ";
      line += r[i];
      // The last column gets no padding. When the note is empty, the loop below strips the spaces
      // left over from the columns before it.
      if (i + 1 < r.size()) line.append(width[i] - r[i].size(), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace rozi::lapdocs
