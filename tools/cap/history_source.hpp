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

}  // namespace rozi::cap
