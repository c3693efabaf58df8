// rozi-cap sessions: the sessions of the lap history, newest first.
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cap/cap.hpp"
#include "cap/history_source.hpp"
#include "history/history.hpp"
#include "lapdocs/lapdocs.hpp"
#include "laps/laps.hpp"

namespace rozi::cap {

namespace {

// "-history PATH" (or -history=PATH) and "-session KEY" from the flags; the
// first flag it does not know is a usage error.
struct HistoryFlags {
  std::string history;
  std::optional<std::string> session;
};
// Returns the error text, or nullopt on success. When a flag is repeated the last one wins, and on
// an error out may already be partly filled.
std::optional<std::string> readHistoryFlags(const std::vector<std::string>& flagArgs, HistoryFlags& out,
                                            bool takesSession) {
  for (size_t i = 0; i < flagArgs.size(); ++i) {
    std::string a = flagArgs[i];
    std::string value;
    // Splits at the first equals sign, so -history=/a=b gives the value /a=b.
    if (const size_t eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.resize(eq);
    } else if (i + 1 < flagArgs.size()) {
      // Steps over the value, so the loop does not read it as a flag; it is taken even when it
      // starts with a dash.
      value = flagArgs[++i];
    } else {
      return a + " needs a value";
    }
    // Takes what follows the last dash, so -history and --history read alike; without a dash, npos
    // + 1 wraps to 0 and the whole text is kept.
    const std::string name = a.substr(a.rfind('-') + 1);
    if (name == "history") {
      out.history = value;
    } else if (name == "session" && takesSession) {
      out.session = value;
    } else {
      return "unknown flag " + a;
    }
  }
  // Covers both a missing -history and one with an empty value.
  if (out.history.empty()) out.history = DefaultHistoryPath();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> HistoryFlagsOf(const std::vector<std::string>& flagArgs, std::string& history,
                                          std::optional<std::string>& session) {
  // Parsed into a local first, so the caller's variables stay untouched on an error.
  HistoryFlags f;
  if (auto err = readHistoryFlags(flagArgs, f, true)) return err;
  history = f.history;
  session = f.session;
  return std::nullopt;
}

int sessionsCommand(const std::vector<std::string>& args) {
  std::vector<std::string> files, flagArgs;
  if (const auto status = SplitArgs(args, files, flagArgs)) return *status;
  HistoryFlags f;
  if (auto err = readHistoryFlags(flagArgs, f, false)) {
    printUsageError("sessions: " + *err);
    return 2;
  }
  if (!files.empty()) {
    printUsageError("sessions takes no FILE (the history is -history PATH)");
    return 2;
  }
  auto reader = history::HistoryReader::Open(f.history);
  if (!reader) {
    Note(reader.error().text);
    return 1;
  }
  // The header is a row like the others, so it counts in the column widths, and a size of 1 later
  // means no sessions.
  std::vector<std::array<std::string, 6>> rows{{"session", "track", "type", "started", "laps", "best"}};
  std::optional<history::Cursor> before;
  // Each page's Next is the cursor for the following one; a page without it ends the loop. Nothing
  // is printed until all pages are in, as the widths depend on every row.
  do {
    auto page = (*reader)->ListSessions(history::kMaxListLimit, before);
    if (!page) {
      Note(page.error().text);
      return 1;
    }
    for (const auto& s : page->Sessions) {
      // StartText takes a SessionLaps, so one is filled with just the start, milliseconds turned
      // to nanoseconds: 1500 becomes 1'500'000'000.
      laps::SessionLaps shown;
      shown.StartNanos = s.Info.FirstAtMs * 1'000'000;
      rows.push_back({s.Info.Key, s.Info.Track.empty() ? "-" : s.Info.Track,
                      s.Info.SessionType.empty() ? "-" : s.Info.SessionType, lapdocs::StartText(shown),
                      std::to_string(s.Laps), s.BestLapMs == 0 ? "-" : laps::FormatLapTime(s.BestLapMs)});
    }
    before = page->Next;
  } while (before);
  if (rows.size() == 1) {
    std::fputs("no sessions in the lap history\n", stdout);
    return 0;
  }
  std::array<size_t, 6> width{};
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // Pads to the column width plus two spaces: a 5-character cell in a column 7 wide gets 4.
      // The last column gets none, so lines have no padding at the end.
      if (i + 1 < r.size()) line.append(width[i] - r[i].size() + 2, ' ');
    }
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return 0;
}

}  // namespace rozi::cap
