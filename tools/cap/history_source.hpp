// rozi-cap's reading of the service's lap history (history.db below the
// spool): the laps kept after their captures were uploaded and deleted.
#pragma once

#include <string>

#include "history/history.hpp"
#include "laps/laps.hpp"

namespace rozi::cap {

// The history of the spool that edge.json names (the default configuration
// path; its default spool when there is none).
std::string DefaultHistoryPath();

// A session of the history as the lap reader gives one: no files and no
// trace points, its laps with their kinds, figures and best mark.
laps::SessionLaps SessionFromHistory(const history::SessionDetail& d);

// The session KEY of the history at path with its laps and, with traces,
// each lap's trace as trace points (on the history's grid: one every 5 m of
// lap distance, its lap time as session time). An error text names what
// failed ("no session KEY in the lap history PATH").
base::Result<laps::SessionLaps> ReadHistorySession(const std::string& path, const std::string& key, bool traces);

}  // namespace rozi::cap
