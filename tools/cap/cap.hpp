// rozi-cap's commands; each returns the process exit status (0 done, 1 a
// file could not be read or written or a datagram not sent, 2 usage error).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rozi::cap {

inline constexpr std::string_view kUsage =
    "rozi-cap looks into and replays the raw capture files (*.f1cap) of a\n"
    "Veltrak Rozi spool, and shows the laps they hold.\n"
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
    "  rozi-cap sessions [-history PATH]\n"
    "      The sessions of the service's lap history (by default the one in the\n"
    "      spool edge.json names), newest first: key, track, type, start, laps\n"
    "      and best lap. It keeps laps after their captures were uploaded.\n"
    "  rozi-cap laps FILE...\n"
    "  rozi-cap laps -session KEY [-history PATH]\n"
    "      For each session (the session token of the file names; its files in\n"
    "      the order of their start times, across rotations): one line per lap\n"
    "      of the player's car with the game's lap time, whether the lap was\n"
    "      invalidated, top speed and fuel used; the best valid lap is marked.\n"
    "      An out-lap, or a lap the recording cut off, shows as such.\n"
    "      With -session KEY, that session as the service's lap history keeps\n"
    "      it, for when its captures are uploaded and gone.\n"
    "  rozi-cap export FILE... -o DIR\n"
    "      Writes DIR/laps.csv (the laps of every session) and, per lap,\n"
    "      DIR/SESSION_lap_N.csv: one row per Car Telemetry datagram of the\n"
    "      player's car with the values decoded at that moment.\n"
    "  rozi-cap export -session KEY [-history PATH] -o DIR\n"
    "      The same for a session of the lap history: laps.csv, and per lap\n"
    "      its trace on the history's grid, a row every 5 m of lap distance.\n"
    "  rozi-cap report FILE... -o FILE.html\n"
    "  rozi-cap report -session KEY [-history PATH] -o FILE.html\n"
    "      Writes one self-contained HTML page per session (FILE.html; with\n"
    "      several sessions FILE-SESSION.html): the lap table, and speed,\n"
    "      throttle and brake of the best and the last complete lap over lap\n"
    "      distance, with the track outline.\n"
    "      Problems with the files (cut off, not captures, out of order,\n"
    "      restarts) are told on standard error, one line each; files are only\n"
    "      read.\n"
    "  rozi-cap -h\n"
    "      Prints this text.\n"
    "\n"
    "Exit status: 0 done; 1 a file could not be read or is not a capture file,\n"
    "an output could not be written, or a datagram could not be sent; 2 usage\n"
    "error.\n";

int inspectCommand(const std::vector<std::string>& files);
int replayCommand(const std::vector<std::string>& args);
int lapsCommand(const std::vector<std::string>& files);
int exportCommand(const std::vector<std::string>& args);
int reportCommand(const std::vector<std::string>& args);
int sessionsCommand(const std::vector<std::string>& args);
// The flags of a command that reads the lap history: -history PATH (default:
// the configured spool's) and -session KEY; the text of a usage error.
std::optional<std::string> HistoryFlagsOf(const std::vector<std::string>& flagArgs, std::string& history,
                                          std::optional<std::string>& session);

// Only prints, with a blank line between problem and usage; it neither exits nor returns a status.
// The view needs no terminating null, as its length is passed along.
void printUsageError(std::string_view problem);
// Separates the flags (each with its value) from the files, so that flags may
// stand anywhere; an exit status when the command ends here (-h: usage shown).
std::optional<int> SplitArgs(const std::vector<std::string>& args, std::vector<std::string>& files,
                             std::vector<std::string>& flagArgs);
// Writes a rozi-cap note to standard error: "rozi-cap: TEXT".
void Note(const std::string& text);

}  // namespace rozi::cap
