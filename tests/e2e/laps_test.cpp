// Laps from a real recording: rozi-sim plays laps of a short track to a
// running rozi, and rozi-cap's laps, export and report, run on the captures
// the service wrote, give the lap times the simulator sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "simgame/sim_game.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/rozi_service.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/decoder.hpp"

namespace rozi {
namespace {

using namespace std::chrono_literals;
using testsupport::FilesEndingIn;
using testsupport::Process;

// A short track at 20 frames a second, 8 times real time: three laps of
// about 50 s of play in about 20 s.
constexpr uint64_t kUid = 5150;
constexpr int kTrack = 24;  // Suzuka Short, 2243 m
constexpr uint32_t kRate = 20;
constexpr int kSeconds = 170;

struct SentLap {
  int number = 0;
  uint32_t ms = 0;
  bool invalid = false;
};

// What the simulator sends for the player's car, read back through the
// decoder: each lap's number, the game's time for it and whether it was
// invalidated, for every lap whose end was sent.
std::vector<SentLap> lapsSent() {
  simgame::SimOptions o;
  o.Rate = kRate;
  o.SessionUID = kUid;
  o.TrackId = kTrack;
  simgame::SimGame game(o);
  telemetry::LiveState st;
  std::vector<SentLap> laps;
  int64_t lap = 0;
  bool invalid = false;
  const simgame::SimGame::Emit apply = [&](std::span<const uint8_t> d) {
    telemetry::applyPacket(st, d, base::WallTime::FromUnixNanos(1));
    if (d[6] != static_cast<uint8_t>(telemetry::PacketId::kLapData)) return;
    if (st.Lap == lap + 1 && lap > 0) {
      laps.push_back({static_cast<int>(lap), static_cast<uint32_t>(st.LastLapTimeMS), invalid});
      invalid = false;
    }
    lap = st.Lap;
    invalid = invalid || st.LapInvalid;
  };
  for (uint64_t n = 0; n < uint64_t{kSeconds} * kRate; ++n) game.Step(apply);
  game.Finish(apply);
  return laps;
}

std::vector<std::vector<std::string>> readCsv(const std::filesystem::path& p) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_TRUE(!line.empty() && line.back() == '\r') << p << ": a line without CRLF: " << line;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) cells.push_back(cell);
    if (!line.empty() && line.back() == ',') cells.emplace_back();
    rows.push_back(cells);
  }
  return rows;
}

std::string lapTime(uint32_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u:%02u.%03u", ms / 60000, ms / 1000 % 60, ms % 1000);
  return buf;
}

TEST(Laps, FromARecordingTheLapsAreTheOnesTheSimulatorSent) {
  const auto sent = lapsSent();
  ASSERT_GE(sent.size(), 2u) << "the play is too short for two laps";

  testsupport::TempDir tmp;
  testsupport::RoziService rozi(tmp);
  rozi.WriteConfig();
  ASSERT_EQ(rozi.Start(), "");
  auto sim = rozi.Sim({"-duration", std::to_string(kSeconds), "-speed", "8", "-rate", std::to_string(kRate), "-track",
                       std::to_string(kTrack), "-uid", std::to_string(kUid)});
  ASSERT_EQ(sim->Wait(180s), 0) << sim->Stderr();
  ASSERT_EQ(rozi.Stop(), 0) << rozi.Stderr();

  std::vector<std::string> files;
  for (const auto& p : FilesEndingIn(tmp / "spool/raw", ".f1cap")) files.push_back(p.string());
  ASSERT_FALSE(files.empty());
  const std::string why = "rozi-sim said: " + sim->Stderr();
  auto cap = [&](std::vector<std::string> args) {
    args.insert(args.end(), files.begin(), files.end());
    auto p = std::make_unique<Process>(ROZI_CAP, args, rozi.Env(), tmp.path());
    EXPECT_EQ(p->Wait(60s), 0) << args[0] << ": " << p->Stderr() << "\n" << why;
    return p;
  };

  // The best lap is the fastest valid one.
  const SentLap* best = nullptr;
  for (const auto& l : sent) {
    if (!l.invalid && (best == nullptr || l.ms < best->ms)) best = &l;
  }

  // laps: a row per lap with the game's time.
  const std::string table = cap({"laps"})->Stdout();
  for (const auto& l : sent) {
    const std::string row = std::to_string(l.number) + "  " + lapTime(l.ms) + "  " + (l.invalid ? "no " : "yes");
    EXPECT_NE(table.find(row), std::string::npos) << "lap " << l.number << " (" << row << ") is not in\n" << table;
  }
  EXPECT_NE(table.find("cut off"), std::string::npos) << "the last lap ends with the recording:\n" << table;

  // export: laps.csv holds the same, and each lap has its rows.
  const std::filesystem::path out = tmp / "export";
  cap({"export", "-o", out.string()});
  const auto laps = readCsv(out / "laps.csv");
  ASSERT_GE(laps.size(), sent.size() + 1);
  ASSERT_EQ(laps[0].size(), 11u);
  std::map<int, std::vector<std::string>> byLap;
  for (size_t i = 1; i < laps.size(); ++i) {
    ASSERT_EQ(laps[i].size(), 11u) << "row " << i;
    EXPECT_EQ(laps[i][0], std::to_string(kUid));
    EXPECT_EQ(laps[i][1], "Suzuka Short");
    byLap[std::stoi(laps[i][3])] = laps[i];
  }
  for (const auto& l : sent) {
    const auto& row = byLap[l.number];
    ASSERT_FALSE(row.empty()) << "lap " << l.number;
    EXPECT_EQ(row[4], "complete") << "lap " << l.number;
    EXPECT_EQ(row[5], std::to_string(l.ms)) << "lap " << l.number;
    EXPECT_EQ(row[7], l.invalid ? "true" : "false") << "lap " << l.number;
    EXPECT_EQ(row[10], &l == best ? "true" : "false") << "lap " << l.number;
    const auto rows = readCsv(out / (std::to_string(kUid) + "_lap_" + std::to_string(l.number) + ".csv"));
    ASSERT_GT(rows.size(), 100u) << "lap " << l.number;
    EXPECT_EQ(rows[0][0], "sessionTime");
    double distance = -1e9;
    for (size_t i = 1; i < rows.size(); ++i) {
      ASSERT_EQ(rows[i].size(), rows[0].size()) << "lap " << l.number << " row " << i;
      EXPECT_EQ(rows[i][1], std::to_string(l.number)) << "lap " << l.number << " row " << i;
      distance = std::max(distance, std::stod(rows[i][3]));
    }
    EXPECT_GT(distance, 2000) << "lap " << l.number << " reaches the line";
  }

  // report: one self-contained page with the times and the traces.
  const std::filesystem::path page = tmp / "report.html";
  cap({"report", "-o", page.string()});
  const std::string html = testsupport::ReadFileText(page.string());
  EXPECT_NE(html.find("<svg"), std::string::npos);
  for (const char* outside : {"<script", "http:", "https:", "src=", "@import", "url("}) {
    EXPECT_EQ(html.find(outside), std::string::npos) << "the page reaches outside: " << outside;
  }
  for (const auto& l : sent) EXPECT_NE(html.find(lapTime(l.ms)), std::string::npos) << "lap " << l.number;
  // The dashboard's colours, not a copy of them: its style sheet's palette.
  const std::string css = testsupport::ReadFileText(std::string(ROZI_SOURCE_DIR) + "/web/styles.css");
  const size_t root = css.find(":root");
  ASSERT_NE(root, std::string::npos);
  const std::string palette = css.substr(root, css.find('}', root) + 1 - root);
  const size_t at = html.find(palette);
  ASSERT_NE(at, std::string::npos) << "the report's palette is not the dashboard's:\n" << palette;
  std::string rest = html;
  rest.erase(at, palette.size());
  for (const char* colour : {"#3ed598", "#5aa9ff", "#27313c", "#edf2f7"}) {
    EXPECT_EQ(rest.find(colour), std::string::npos) << colour << " written again outside the palette";
  }
}

}  // namespace
}  // namespace rozi
