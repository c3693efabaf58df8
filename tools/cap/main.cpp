// rozi-cap: the command dispatch.
#include <cstdio>
#include <string>
#include <vector>

#include "cap/cap.hpp"

// Picks a command by the first argument, hands it the remaining ones and returns its status as the
// exit status.
int main(int argc, char** argv) {
  using namespace rozi::cap;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    printUsageError("no command");
    return 2;
  }
  const std::string& cmd = args[0];
  // Help that was asked for succeeds with 0, unlike a missing command, which is a usage error.
  if (cmd == "-h" || cmd == "-help" || cmd == "--help" || cmd == "--h" || cmd == "help") {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return 0;
  }
  // args is not empty here, so begin() + 1 is valid; a lone command gets an empty list.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Stays 2 when no command matches.
  int status = 2;
  if (cmd == "inspect") {
    status = inspectCommand(rest);
  } else if (cmd == "replay") {
    status = replayCommand(rest);
  } else if (cmd == "laps") {
    status = lapsCommand(rest);
  } else if (cmd == "export") {
    status = exportCommand(rest);
  } else if (cmd == "report") {
    status = reportCommand(rest);
  } else if (cmd == "sessions") {
    status = sessionsCommand(rest);
  } else {
    printUsageError("unknown command \"" + cmd + "\"");
  }
  std::fflush(stdout);
  return status;
}
