// A lap of the history in the JSON form of the HTTP API: the same keys in a
// session's lap table (GET /api/sessions/{key}) and in the live stream of
// laps (GET /events/laps), written in one place so the two never differ.
#pragma once

#include "base/json_writer.hpp"
#include "history/history.hpp"

namespace rozi::history {

// The keys of one lap into the object the writer has open: lap, timeMs,
// valid, status, best, topSpeed, fuelUsed (null when unknown).
void WriteLapFields(base::JsonWriter& w, const LapSummary& l);

}  // namespace rozi::history
