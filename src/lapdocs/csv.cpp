// The CSV fields (csv.hpp) and the CSV documents of lapdocs.hpp: laps.csv's
// rows and a lap's trace from the lap history.
#include "lapdocs/csv.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "lapdocs/lapdocs.hpp"
#include "telemetry/live_state.hpp"

namespace rozi::lapdocs {

// Appends the digits with std::to_chars, so no locale and no allocation for a temporary are
// involved. The longest int64_t is 20 characters with its sign, so the 24 bytes suffice and the
// error code needs no check. The buffer is not null-terminated: r.ptr marks the end.
void PutInt(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void PutNumber(std::string& out, double v) {
  // Writes nothing for NaN or an infinity. The caller has already put the commas, so the column
  // stays in place, empty.
  if (!std::isfinite(v)) return;
  char buf[32];
  const auto f = static_cast<float>(v);
  // If v survives the trip through float unchanged, the float overload gives the shorter text:
  // 0.8f widened to double prints as 0.8. The double 0.1 does not survive it, so the double
  // overload writes it with nothing lost.
  const auto r =
      static_cast<double>(f) == v ? std::to_chars(buf, buf + sizeof buf, f) : std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void PutBool(std::string& out, bool v) { out.append(v ? "true" : "false"); }

void PutText(std::string& out, std::string_view v) {
  if (v.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (char c : v) {
    // A quote inside a quoted field is doubled: a"b becomes "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// The fields must keep the order of kLapsCsvHeader. Each comma is written outside the condition on
// its value, so a missing value leaves an empty field and does not shift the later ones.
void AppendLapsCsvRows(std::string& out, const laps::SessionLaps& s) {
  for (const laps::Lap& l : s.Laps) {
    PutText(out, s.Name);
    out.push_back(',');
    PutText(out, s.TrackName);
    out.push_back(',');
    PutText(out, s.SessionType);
    out.push_back(',');
    PutInt(out, l.Number);
    out.push_back(',');
    PutText(out, laps::LapKindName(l.Kind()));
    out.push_back(',');
    if (l.Timed()) PutInt(out, l.TimeMs);
    out.push_back(',');
    if (l.Timed()) out.append(laps::FormatLapTime(l.TimeMs));
    out.push_back(',');
    PutBool(out, l.Invalid());
    out.push_back(',');
    if (l.TopSpeed > 0) PutInt(out, l.TopSpeed);
    out.push_back(',');
    if (std::isfinite(l.FuelUsed)) {
      char buf[32];
      const auto r = std::to_chars(buf, buf + sizeof buf, l.FuelUsed, std::chars_format::fixed, 3);
      out.append(buf, r.ptr);
    }
    out.push_back(',');
    PutBool(out, l.Best);
    out.append(kCrlf);
  }
}

std::string LapTraceCsv(const laps::SessionLaps& s, const laps::Lap& l) {
  namespace key = telemetry::key;
  std::string rows;
  // The grid's channels under the live state's JSON keys, as in a lap file
  // made from a recording.
  for (std::string_view k : {key::kLapDistance, key::kLapTimeMs, key::kSpeed, key::kThrottle, key::kBrake, key::kSteer,
                             key::kGear, key::kRpm, key::kWorldX, key::kWorldZ}) {
    if (!rows.empty()) rows.push_back(',');
    rows.append(k);
  }
  rows.append(kCrlf);
  // The range is half-open and indexes s.Points, so l has to be a lap of this same s. The fields
  // written below must keep the order of the keys in the header above.
  const auto [first, end] = s.PointsOf(l);
  for (size_t i = first; i < end; ++i) {
    const laps::TracePoint& p = s.Points[i];
    PutNumber(rows, p.LapDistance);
    rows.push_back(',');
    PutInt(rows, p.LapTimeMs);
    rows.push_back(',');
    PutInt(rows, p.Speed);
    for (const float v : {p.Throttle, p.Brake, p.Steer}) {
      rows.push_back(',');
      PutNumber(rows, v);
    }
    rows.push_back(',');
    PutInt(rows, p.Gear);
    rows.push_back(',');
    PutInt(rows, p.Rpm);
    for (const float v : {p.WorldX, p.WorldZ}) {
      rows.push_back(',');
      PutNumber(rows, v);
    }
    rows.append(kCrlf);
  }
  return rows;
}

std::string LapCsvName(const laps::SessionLaps& s, const laps::Lap& l) {
  return s.Name + "_lap_" + std::to_string(l.Number) + ".csv";
}

}  // namespace rozi::lapdocs
