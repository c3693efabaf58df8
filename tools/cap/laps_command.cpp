// rozi-cap laps: the lap table of each session in the files.
#include <cstdio>
#include <string>
#include <vector>

#include "cap/cap.hpp"
#include "cap/lap_table.hpp"
#include "laps/laps.hpp"

namespace rozi::cap {

int lapsCommand(const std::vector<std::string>& args) {
  std::vector<std::string> files, flagArgs;
  if (const auto status = SplitArgs(args, files, flagArgs)) return *status;
  if (!flagArgs.empty()) {
    printUsageError("laps takes no flag " + flagArgs.front());
    return 2;
  }
  if (files.empty()) {
    printUsageError("laps needs at least one FILE");
    return 2;
  }
  bool first = true;
  const auto result = laps::ReadLaps(
      files, nullptr,
      [&](laps::SessionLaps&& s) {
        const std::string text = (first ? "" : "\n") + LapTableText(s);
        first = false;
        std::fwrite(text.data(), 1, text.size(), stdout);
      },
      Note);
  return result.SomeUnreadable ? 1 : 0;
}

}  // namespace rozi::cap
