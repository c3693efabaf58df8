// rozi-cap laps: the lap table of each session in the files.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cap/cap.hpp"
#include "lapdocs/lapdocs.hpp"
#include "laps/laps.hpp"

namespace rozi::cap {

// Prints lap tables to stdout from one of two sources: a single session of the lap history when
// -session is given, otherwise the capture files, read through laps::ReadLaps. The two cannot be
// mixed. Both paths end in lapdocs::LapTableText. The status is 2 for a usage error found here and
// 1 when something could not be read.
int lapsCommand(const std::vector<std::string>& args) {
  std::vector<std::string> files, flagArgs;
  if (const auto status = SplitArgs(args, files, flagArgs)) return *status;
  std::string historyPath;
  std::optional<std::string> session;
  // An empty value, as in -session=, still sets session and so selects the history.
  if (auto err = HistoryFlagsOf(flagArgs, historyPath, session)) {
    printUsageError("laps: " + *err);
    return 2;
  }
  if (session) {
    // The session's captures may be gone (uploaded): its laps as the
    // service kept them.
    if (!files.empty()) {
      printUsageError("laps reads FILEs or -session KEY, not both");
      return 2;
    }
    auto s = lapdocs::ReadHistorySession(historyPath, *session, false);
    if (!s) {
      Note(s.error().text);
      return 1;
    }
    const std::string text = lapdocs::LapTableText(*s);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (files.empty()) {
    printUsageError("laps needs at least one FILE");
    return 2;
  }
  bool first = true;
  const auto result = laps::ReadLaps(
      files, nullptr,
      [&](laps::SessionLaps&& s) {
        // The blank line goes before each table but the first, so none trails the last.
        const std::string text = (first ? "" : "\n") + lapdocs::LapTableText(s);
        first = false;
        std::fwrite(text.data(), 1, text.size(), stdout);
      },
      Note);
  return result.SomeUnreadable ? 1 : 0;
}

}  // namespace rozi::cap
