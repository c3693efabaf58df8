// Where rozi-cap finds the service's lap history (history.db below the
// spool): the laps kept after their captures were uploaded and deleted. The
// reading itself is lapdocs::ReadHistorySession.
#pragma once

#include <string>

namespace rozi::cap {

// The history of the spool that edge.json names (the default configuration
// path; its default spool when there is none).
std::string DefaultHistoryPath();

}  // namespace rozi::cap
