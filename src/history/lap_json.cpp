// The API's JSON form of a lap; see lap_json.hpp.
#include "history/lap_json.hpp"

#include <cmath>

namespace rozi::history {

void WriteLapFields(base::JsonWriter& w, const LapSummary& l) {
  w.PlainKey("lap");
  w.Int(l.Number);
  w.PlainKey("timeMs");
  w.Uint(l.TimeMs);
  w.PlainKey("valid");
  w.Bool(l.Valid);
  w.PlainKey("status");
  w.String(l.Status);
  w.PlainKey("best");
  w.Bool(l.Best);
  w.PlainKey("topSpeed");
  w.Int(l.TopSpeed);
  w.PlainKey("fuelUsed");
  if (std::isfinite(l.FuelUsed)) {
    w.Double(l.FuelUsed);
  } else {
    w.Null();
  }
}

}  // namespace rozi::history
