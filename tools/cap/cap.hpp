// rozi-cap's two commands; each returns the process exit status (0 done, 1 a
// file could not be read or a datagram not sent, 2 usage error).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rozi::cap {

inline constexpr std::string_view kUsage =
    "rozi-cap looks into and replays the raw capture files (*.f1cap) of a\n"
    "Veltrak Rozi spool.\n"
    "\n"
    "Usage:\n"
    "  rozi-cap inspect FILE...\n"
    "      For each capture file: the session token and start time from its\n"
    "      name, the number of records, the time between the first and the last\n"
    "      record, the datagrams per packet type (by packet name; \"invalid\"\n"
    "      counts those whose header does not read as packet format 2026 with a\n"
    "      known packet id), and whether the file ends cleanly or inside a\n"
    "      record, which is then given by its offset.\n"
    "  rozi-cap replay FILE... -to HOST:PORT [-speed X]\n"
    "      Sends the records of the files, in the order given, as UDP datagrams\n"
    "      to HOST:PORT, spaced as they were received divided by X: 1 is real\n"
    "      time (the default), 2 twice as fast, 0 as fast as possible. Stops\n"
    "      early, cleanly, on SIGINT (Ctrl-C) or SIGTERM.\n"
    "  rozi-cap -h\n"
    "      Prints this text.\n"
    "\n"
    "Exit status: 0 done; 1 a file could not be read or is not a capture file,\n"
    "or a datagram could not be sent; 2 usage error.\n";

int inspectCommand(const std::vector<std::string>& files);
int replayCommand(const std::vector<std::string>& args);

void printUsageError(std::string_view problem);

}  // namespace rozi::cap
