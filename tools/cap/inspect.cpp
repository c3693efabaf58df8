// rozi-cap inspect: a summary of each capture file.
#include <cstdio>
#include <string>

#include "base/time.hpp"
#include "cap/cap.hpp"
#include "cap/summary.hpp"

namespace rozi::cap {

namespace {

// Turns each named capture file into a short block of text on stdout. For each path,
// inspectCommand summarizes the file and hands the result to describe, which builds the whole
// block in memory before it is written. A file that fails costs one line on stderr and does not
// stop the rest.
std::string millisText(int64_t ms) {
  const bool neg = ms < 0;
  // Negating after the cast to unsigned also works for the smallest int64_t, whose magnitude has
  // no signed form.
  const uint64_t m = neg ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
  std::string frac = std::to_string(m % 1000);
  // Pads to three digits: 2007 ms has the remainder 7, which becomes "007" and gives "2.007s".
  frac.insert(0, 3 - frac.size(), '0');
  return (neg ? "-" : "") + std::to_string(m / 1000) + "." + frac + "s";
}

std::string timeOfMilli(int64_t ms) { return base::FormatRFC3339(base::WallTime::FromUnixNanos(ms * 1'000'000)); }

std::string describe(const std::string& path, const CaptureSummary& s) {
  std::string out = path + "\n";
  out += "  session  " + (s.NameParsed ? s.SessionToken : std::string("- (name not in the spool's form)")) + "\n";
  out += "  started  " + (s.NameParsed ? base::FormatRFC3339(s.Started) : std::string("-")) + "\n";
  out += "  records  " + std::to_string(s.Records) + "\n";
  out += "  span     ";
  if (s.Records == 0) {
    out += "0.000s\n";
  } else {
    out += millisText(s.LastMilli - s.FirstMilli) + " (" + timeOfMilli(s.FirstMilli) + " to " +
           timeOfMilli(s.LastMilli) + ")\n";
  }
  out += "  packets ";
  bool any = false;
  for (size_t id = 0; id < s.Packets.size(); ++id) {
    if (s.Packets[id] == 0) continue;
    out += any ? ", " : " ";
    out += std::string(telemetry::kCatalogue[id].name) + " " + std::to_string(s.Packets[id]);
    any = true;
  }
  // "invalid 0" is printed when no packet was counted, so the line never ends at its label.
  if (s.Invalid != 0 || !any) {
    out += any ? ", " : " ";
    out += "invalid " + std::to_string(s.Invalid);
  }
  out += "\n";
  if (s.CutOff) {
    out += "  end      cut off: the record at offset " + std::to_string(s.Cut.Offset) + " has " +
           std::to_string(s.Cut.Have) + " of its " + std::to_string(s.Cut.Need) + " bytes\n";
  } else if (s.NotARecord) {
    out += "  end      not a record at offset " + std::to_string(s.Cut.Offset) + ": " + s.Cut.Why +
           " (what follows is not telemetry)\n";
  } else {
    out += "  end      clean after " + std::to_string(s.Bytes) + " bytes\n";
  }
  return out;
}

}  // namespace

int inspectCommand(const std::vector<std::string>& files) {
  if (files.empty()) {
    printUsageError("inspect needs at least one FILE");
    // 2 means wrong usage; 1, below, means that at least one file could not be summarized.
    return 2;
  }
  int status = 0;
  for (const auto& f : files) {
    auto s = SummarizeCapture(f);
    if (!s) {
      std::fprintf(stderr, "rozi-cap: %s\n", s.error().text.c_str());
      status = 1;
      continue;
    }
    const std::string text = describe(f, *s);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  return status;
}

}  // namespace rozi::cap
