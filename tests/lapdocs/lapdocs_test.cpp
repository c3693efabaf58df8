// The lap documents of a session read back from a real lap history file: a
// lap's CSV byte for byte, an unknown session, and the report page's table
// and self-containment.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "history/history.hpp"
#include "lapdocs/lapdocs.hpp"
#include "support/temp_dir.hpp"

namespace rozi::lapdocs {
namespace {

// Writes one small session into a lap history on disk, reads it back and compares the documents
// made from it with literal text. SetUp commits four laps through a HistoryWriter and then opens
// the HistoryReader that the tests share. The tests get the session through read(), with or
// without trace points, and pass it to LapCsvName, LapTraceCsv or ReportPage. The expected strings
// are worked out from the laps in SetUp, so a change to a lap there must be matched in the CSV and
// report tests.
history::GridPoint point(float distance, uint32_t ms, uint16_t speed, float throttle, float brake, float steer,
                         int8_t gear, uint16_t rpm, float x, float z) {
  // Filled by position: two neighbouring floats swapped here, such as throttle and brake, would
  // still compile.
  return {distance, ms, speed, throttle, brake, steer, gear, rpm, x, z};
}

history::LapRecord lap(int number, uint32_t ms, bool valid, std::string_view status, int top, double fuel,
                       std::vector<history::GridPoint> trace) {
  return {number, ms, valid, std::string(status), top, fuel, std::move(trace)};
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Session 4242 in dir/history.db: an out lap, the best lap, an invalidated
// faster one, and a lap cut off with no trace. The pedal values are steps of
// the history's 1/255, so they come back as written; one point of lap 2 has
// no world position (before the first Motion).
class LapDocsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = history::HistoryWriter::Open(path, uint64_t{1} << 30);
    ASSERT_TRUE(w) << w.error().text;
    // The markup characters in the track name are what the report test looks for in escaped form.
    const history::SessionInfo info{"4242", "Suzuka <Short> & Co", "Race", 1'784'000'000'000, 1'784'000'400'000};
    // Lap 3 at 89'000 ms beats lap 2 at 90'123 ms but is invalid, so lap 2 must come out as best.
    for (const history::LapRecord& l : {
             lap(1, 0, true, history::kOut, 250, 2.25,
                 {point(0, 0, 80, 0.2f, 0, 0, 1, 6000, -300.25f, 120.5f),
                  point(5, 410, 95, 1, 0, -1, 2, 7000, -301.5f, 124)}),
             lap(2, 90'123, true, history::kComplete, 301, 1.5,
                 {point(0, 0, 290, 1, 0, 0, 7, 11000, 10, -20), point(5, 61, 288, 0, 0.4f, 1, 6, 10500, kNaN, kNaN),
                  point(10, 125, 120, 0, 1, -1, -1, 4000, 12.75f, -22)}),
             lap(3, 89'000, false, history::kComplete, 305, 1.25, {point(0, 0, 300, 1, 0, 0, 8, 11800, 1, 2)}),
             lap(4, 0, true, history::kCutOff, 0, std::nan(""), {}),
         }) {
      auto st = (*w)->CommitLap(info, l);
      ASSERT_TRUE(st) << st.error().text;
    }
    // Opened after the last commit, so the reader starts on a file that already holds all four
    // laps.
    auto r = history::HistoryReader::Open(path);
    ASSERT_TRUE(r) << r.error().text;
    reader = std::move(*r);
  }

  // A function that returns a value can't use ASSERT macros, so a failed read is recorded with
  // EXPECT and gives an empty session. The callers' check for four laps then stops them before
  // they index into it.
  laps::SessionLaps read(bool traces) {
    auto s = ReadHistorySession(*reader, "4242", traces);
    EXPECT_TRUE(s) << s.error().text;
    // Two levels: s is false when the read failed, *s is false when the read worked but found no
    // such session.
    EXPECT_TRUE(s && *s) << "no session 4242";
    return s && *s ? std::move(**s) : laps::SessionLaps{};
  }

  testsupport::TempDir dir;
  // Initialised from dir, so it must stay declared after it. Members are destroyed in reverse
  // order, so reader goes before dir.
  std::string path = dir / "history.db";
  std::unique_ptr<history::HistoryReader> reader;
};

TEST_F(LapDocsTest, EachLapsCsvHoldsItsOwnGridPointsExactly) {
  const laps::SessionLaps s = read(true);
  ASSERT_EQ(s.Laps.size(), 4u);
  const std::string header = "lapDistance,lapTimeMs,speed,throttle,brake,steer,gear,rpm,worldX,worldZ\r\n";
  // A NaN coordinate becomes an empty cell, so the second row of lap 2 ends in two bare commas.
  // Lap 4 has no points and leaves the header alone.
  const struct {
    std::string name;
    std::string csv;
  } want[] = {
      {"4242_lap_1.csv", header + "0,0,80,0.2,0,0,1,6000,-300.25,120.5\r\n"
                                  "5,410,95,1,0,-1,2,7000,-301.5,124\r\n"},
      {"4242_lap_2.csv", header + "0,0,290,1,0,0,7,11000,10,-20\r\n"
                                  "5,61,288,0,0.4,1,6,10500,,\r\n"
                                  "10,125,120,0,1,-1,-1,4000,12.75,-22\r\n"},
      {"4242_lap_3.csv", header + "0,0,300,1,0,0,8,11800,1,2\r\n"},
      {"4242_lap_4.csv", header},
  };
  for (size_t i = 0; i < s.Laps.size(); ++i) {
    EXPECT_EQ(LapCsvName(s, s.Laps[i]), want[i].name);
    EXPECT_EQ(LapTraceCsv(s, s.Laps[i]), want[i].csv) << want[i].name;
  }
  // Read without traces, the laps are there but hold no rows.
  const laps::SessionLaps bare = read(false);
  ASSERT_EQ(bare.Laps.size(), 4u);
  // Index 1 is lap 2, which has three rows when read with traces.
  EXPECT_EQ(LapTraceCsv(bare, bare.Laps[1]), header);
}

TEST_F(LapDocsTest, AnUnknownSessionIsNoneFromAReaderAndAnErrorFromAPath) {
  for (const bool traces : {false, true}) {
    // With a reader, the unknown session is a successful result holding nothing, whether or not
    // traces are asked for.
    auto s = ReadHistorySession(*reader, "4243", traces);
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_FALSE(*s) << "traces " << traces;
  }
  auto s = ReadHistorySession(path, "4243", true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "no session 4243 in the lap history " + path);
}

TEST_F(LapDocsTest, TheReportHoldsTheLapTableAndNothingFromOutside) {
  const std::string page = ReportPage(read(true));
  // Times are minutes, seconds and milliseconds: 90'123 ms gives 1:30.123. Laps 1 and 4 have a
  // time of 0 and show their status instead, and lap 4's top speed of 0 and NaN fuel both become a
  // dash.
  for (const std::string row : {
           "<tr><td class=\"num\">1</td><td>out lap</td><td>yes</td><td class=\"num\">250 km/h</td>"
           "<td class=\"num\">2.25 kg</td><td class=\"note\">began in the pit lane</td></tr>",
           "<tr class=\"best\"><td class=\"num\">2</td><td>1:30.123</td><td>yes</td><td class=\"num\">301 km/h</td>"
           "<td class=\"num\">1.50 kg</td><td class=\"note\">best</td></tr>",
           "<tr class=\"last\"><td class=\"num\">3</td><td>1:29.000</td><td class=\"no\">no</td>"
           "<td class=\"num\">305 km/h</td><td class=\"num\">1.25 kg</td><td class=\"note\">last complete "
           "lap</td></tr>",
           "<tr><td class=\"num\">4</td><td>cut off</td><td>yes</td><td class=\"num\">-</td><td class=\"num\">-</td>"
           "<td class=\"note\">the recording stops before the lap ends</td></tr>",
       }) {
    EXPECT_NE(page.find(row), std::string::npos) << "no row " << row;
  }
  // The track name comes from the game: text in the page, never markup.
  EXPECT_NE(page.find("<h1>Suzuka &lt;Short&gt; &amp; Co</h1>"), std::string::npos);
  EXPECT_EQ(page.find("<Short>"), std::string::npos);
  std::string lower = page;
  // Lowercased so that a tag or scheme in capitals is found too. The lambda takes unsigned char
  // because std::tolower is undefined for negative values, which plain char can hold for non-ASCII
  // bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* outside : {"<script", "http://", "https://"}) {
    EXPECT_EQ(lower.find(outside), std::string::npos) << outside;
  }
}

}  // namespace
}  // namespace rozi::lapdocs
