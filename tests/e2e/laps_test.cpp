// Laps from a real recording: rozi-sim plays laps of a short track to a
// running rozi, and rozi-cap's laps, export and report, run on the captures
// the service wrote, give the lap times the simulator sent.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "simgame/sim_game.hpp"
#include "support/files.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/rozi_service.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "telemetry/decoder.hpp"
#include "upload/ingest_server.hpp"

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

  // The history the service kept while it recorded: the laps rozi-cap reads
  // from the same captures, after a restart and after a kill.
  const auto historyOf = [&] {
    const auto r = testsupport::HttpGet(rozi.HttpPort(), "/api/sessions/" + std::to_string(kUid));
    EXPECT_EQ(r.status, 200) << r.body;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    return v;
  };
  ASSERT_EQ(rozi.Start(), "");
  const boost::json::value kept = historyOf();
  rozi.Signal(SIGKILL);
  ASSERT_EQ(rozi.Wait(), 128 + SIGKILL);
  ASSERT_EQ(rozi.Start(), "");
  EXPECT_EQ(historyOf(), kept) << "the same after a kill";
  ASSERT_EQ(rozi.Stop(), 0) << rozi.Stderr();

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
  // Every lap of laps.csv is in the history with the same figures.
  const auto& keptLaps = kept.at("laps").as_array();
  EXPECT_EQ(keptLaps.size(), byLap.size()) << boost::json::serialize(kept);
  for (const auto& lap : keptLaps) {
    const int n = static_cast<int>(lap.at("lap").as_int64());
    ASSERT_TRUE(byLap.contains(n)) << "lap " << n << " is kept but not read: " << boost::json::serialize(lap);
    const auto& row = byLap[n];
    const std::string status = row[4] == "out lap" ? "out" : row[4];
    EXPECT_EQ(lap.at("status").as_string(), status) << "lap " << n;
    EXPECT_EQ(std::to_string(lap.at("timeMs").as_int64()), row[5].empty() ? "0" : row[5]) << "lap " << n;
    EXPECT_EQ(lap.at("valid").as_bool(), row[7] == "false") << "lap " << n;
    EXPECT_EQ(lap.at("best").as_bool(), row[10] == "true") << "lap " << n;
    EXPECT_EQ(std::to_string(lap.at("topSpeed").as_int64()), row[8]) << "lap " << n;
    if (row[9].empty()) {
      EXPECT_TRUE(lap.at("fuelUsed").is_null()) << "lap " << n;
    } else {
      EXPECT_NEAR(lap.at("fuelUsed").as_double(), std::stod(row[9]), 0.0005) << "lap " << n;
    }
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

// With a cloud that accepts everything the captures are uploaded and deleted
// within seconds; the laps stay on the box, and a trace of each on the grid.
TEST(Laps, TheHistoryOutlivesTheUpload) {
  const auto sent = lapsSent();
  uploadtest::IngestServer cloud(
      [](const uploadtest::Received&) { return uploadtest::Reply::Status("HTTP/1.1 200 OK"); });
  testsupport::TempDir tmp;
  testsupport::RoziService rozi(tmp);
  rozi.WriteConfig({.more = ",\"captureSeconds\":5,\"cloudUrl\":\"" + cloud.URL() + "\",\"apiKey\":\"k\""});
  ASSERT_EQ(rozi.Start(), "");
  auto sim = rozi.Sim({"-duration", std::to_string(kSeconds), "-speed", "8", "-rate", std::to_string(kRate), "-track",
                       std::to_string(kTrack), "-uid", std::to_string(kUid)});
  ASSERT_EQ(sim->Wait(180s), 0) << sim->Stderr();
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        return FilesEndingIn(tmp / "spool/raw", ".f1cap").empty() && FilesEndingIn(tmp / "spool/raw", ".open").empty();
      },
      60s))
      << "every capture uploaded and deleted";
  const auto r = testsupport::HttpGet(rozi.HttpPort(), "/api/sessions");
  ASSERT_EQ(r.status, 200);
  const auto list = boost::json::parse(r.body);
  ASSERT_EQ(list.at("sessions").as_array().size(), 1u) << r.body;
  const auto& session = list.at("sessions").at(0);
  EXPECT_EQ(session.at("key").as_string(), std::to_string(kUid));
  EXPECT_EQ(session.at("track").as_string(), "Suzuka Short");
  EXPECT_GE(session.at("laps").as_int64(), static_cast<int64_t>(sent.size())) << r.body;
  for (const auto& l : sent) {
    const auto lap = testsupport::HttpGet(
        rozi.HttpPort(), "/api/sessions/" + std::to_string(kUid) + "/laps/" + std::to_string(l.number));
    ASSERT_EQ(lap.status, 200) << "lap " << l.number << ": " << lap.body;
    const auto v = boost::json::parse(lap.body);
    EXPECT_EQ(v.at("timeMs").as_int64(), l.ms) << "lap " << l.number;
    const auto& distance = v.at("trace").at("distance").as_array();
    // Suzuka Short is 2243 m: a point every 5 m of it.
    EXPECT_GT(distance.size(), 400u) << "lap " << l.number;
    EXPECT_LE(distance.size(), 450u) << "lap " << l.number;
    EXPECT_EQ(v.at("trace").at("lapTimeMs").as_array().size(), distance.size());
  }
  ASSERT_EQ(rozi.Stop(), 0) << rozi.Stderr();
}

// A box that recorded before it kept laps: the captures still in its spool
// are read into the history at the next start, once.
TEST(Laps, CapturesRecordedBeforeTheHistoryAreReadIntoItOnce) {
  const auto sent = lapsSent();
  testsupport::TempDir tmp;
  testsupport::RoziService rozi(tmp);
  rozi.WriteConfig({.more = ",\"historyMB\":0"});
  ASSERT_EQ(rozi.Start(), "");
  auto sim = rozi.Sim({"-duration", std::to_string(kSeconds), "-speed", "8", "-rate", std::to_string(kRate), "-track",
                       std::to_string(kTrack), "-uid", std::to_string(kUid)});
  ASSERT_EQ(sim->Wait(180s), 0) << sim->Stderr();
  ASSERT_EQ(rozi.Stop(), 0) << rozi.Stderr();
  ASSERT_FALSE(std::filesystem::exists(tmp / "spool/history.db")) << "historyMB 0 keeps none";

  rozi.WriteConfig();
  ASSERT_EQ(rozi.Start(), "");
  const std::string target = "/api/sessions/" + std::to_string(kUid);
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        const auto r = testsupport::HttpGet(rozi.HttpPort(), target);
        return r.status == 200 && boost::json::parse(r.body).at("laps").as_array().size() > sent.size();
      },
      60s))
      << "every lap read, the cut-off one too: " << testsupport::HttpGet(rozi.HttpPort(), target).body << "\n"
      << rozi.Stderr();
  const auto v = boost::json::parse(testsupport::HttpGet(rozi.HttpPort(), target).body);
  for (const auto& l : sent) {
    const auto& lap = v.at("laps").at(static_cast<size_t>(l.number - 1));
    EXPECT_EQ(lap.at("lap").as_int64(), l.number);
    EXPECT_EQ(lap.at("timeMs").as_int64(), l.ms) << "lap " << l.number;
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return rozi.Stderr().find("read from the captures") != std::string::npos; }))
      << rozi.Stderr();
  ASSERT_EQ(rozi.Stop(), 0) << rozi.Stderr();
  // Once: the next start finds the mark and reads nothing again.
  EXPECT_TRUE(std::filesystem::exists(tmp / "spool/history.db.imported"));
}

}  // namespace
}  // namespace rozi
