// The lap history's routes through real requests against an in-process
// server: a history written by the service's own writer, listed, paged and
// read back, and every malformed or hostile target answered with its 4xx.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "history/history.hpp"
#include "httpapi/routes.hpp"
#include "httpapi/server.hpp"
#include "support/http.hpp"
#include "support/live_parts.hpp"

namespace rozi::httpapi {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Fixture that puts a real server on a loopback port and runs it on its own thread. The history
// stays empty until a test calls writeHistory, and requests go through get, which also checks what
// the JSON replies have in common, or through HttpGet directly where the reply is no JSON.
class HistoryApiTest : public testing::Test, protected testsupport::LiveParts {
 protected:
  void SetUp() override {
    ASSERT_EQ(makeParts(tmp / "edge.json"), "");
    // The header hook is passed here because get() expects nosniff on each reply it reads, the 4xx
    // ones included.
    server_ = std::make_unique<Server>(routes(sources()), 5s, SetSecurityHeaders);
    // Listening comes before the thread starts, so port_ is already known when a test sends its
    // first request.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").ok());
    port_ = server_->Port();
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Shutdown has to come before join, since the thread ends only once Serve returns. The join
  // cannot be left out: the thread uses this, and destroying a joinable std::thread terminates the
  // process.
  void TearDown() override {
    server_->Shutdown(1s);
    thread_.join();
  }

  // Sessions "100", "101", ... one minute apart, each with laps 1 to laps.
  void writeHistory(int sessions, int laps) {
    // The writer works on HistoryPath() while the server is already running, and it is local, so
    // it is gone before the test sends its requests.
    auto w = history::HistoryWriter::Open(HistoryPath(), 64 << 20);
    ASSERT_TRUE(w) << w.error().text;
    for (int s = 0; s < sessions; ++s) {
      // Session s starts s minutes after the base time, so a higher key is also a later start. For
      // s = 6 the key is "106" and the start 1,800,000,360,000 ms, which is 2027-01-15T08:06:00Z.
      const history::SessionInfo info{std::to_string(100 + s), "Monza", "Race", 1'800'000'000'000 + s * 60'000,
                                      1'800'000'000'000 + s * 60'000 + 5000};
      for (int n = 1; n <= laps; ++n) {
        history::LapRecord lap;
        lap.Number = n;
        // Each lap is 100 ms faster than the one before: 89,900, 89,800, 89,700 and so on.
        lap.TimeMs = static_cast<uint32_t>(90'000 - n * 100);
        // With laps = 1 the only lap is the invalid one, so such a session has no valid lap at
        // all.
        lap.Valid = n != laps;  // the fastest is invalid: the best is the one before
        lap.Status = std::string(history::kComplete);
        lap.TopSpeed = 300 + n;
        // JSON has no NaN, so lap 1 covers the missing value, which must come back as null, and
        // the later laps cover a plain number.
        lap.FuelUsed = n == 1 ? std::numeric_limits<double>::quiet_NaN() : 1.5;
        // The points differ in most channels, so a swapped or shifted column shows in the replies.
        // Brake, steer, rpm and worldZ are left at their defaults and expected as 0. The step of
        // 0.5 in WorldX is exact in binary, so its text is predictable.
        for (int i = 0; i < 3; ++i) {
          history::GridPoint p;
          p.Distance = static_cast<float>(5 * i);
          p.LapTimeMs = static_cast<uint32_t>(100 * i);
          p.Speed = static_cast<uint16_t>(200 + i);
          p.Throttle = 1;
          p.Gear = static_cast<int8_t>(3 + i);
          p.WorldX = 0.5f * static_cast<float>(i);
          lap.Trace.push_back(p);
        }
        ASSERT_TRUE((*w)->CommitLap(info, lap));
      }
    }
  }

  // Returns the parsed reply after the checks shared by successes and errors. They are EXPECTs
  // because gtest's ASSERTs need a function returning void. Each names the target, so a failure
  // inside a loop can be traced.
  json::value get(const std::string& target, int status = 200) {
    const auto r = testsupport::HttpGet(port_, target);
    EXPECT_EQ(r.status, status) << target << ": " << r.body;
    EXPECT_EQ(testsupport::Header(r, "Content-Type"), "application/json") << target;
    EXPECT_EQ(testsupport::Header(r, "X-Content-Type-Options"), "nosniff") << target;
    // The test for an empty body comes first because back() on an empty string is undefined.
    EXPECT_TRUE(!r.body.empty() && r.body.back() == '\n') << target;
    boost::system::error_code ec;
    // With an error code the parse does not throw; bad JSON gives a null value and the failure
    // below.
    json::value v = json::parse(r.body, ec);
    EXPECT_FALSE(ec) << target << ": " << r.body;
    return v;
  }

  std::unique_ptr<Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

// Nothing has been written here, and that must not be an error for the list: it answers 200, while
// a well-formed key that names nothing gets 404.
TEST_F(HistoryApiTest, NoHistoryYetIsAnEmptyListAndNoSession) {
  EXPECT_EQ(json::serialize(get("/api/sessions")), R"({"sessions":[],"next":null})");
  EXPECT_EQ(get("/api/sessions/100", 404).at("error"), "no such session");
  // The session is missing too, but a lap's route names the lap in its error.
  EXPECT_EQ(get("/api/sessions/100/laps/1", 404).at("error"), "no such lap");
}

// Seven sessions at three a page come as 106 to 104, 103 to 101, then 100. Each next value is
// handed back unchanged as before.
TEST_F(HistoryApiTest, SessionsNewestFirstInPagesEachOnce) {
  writeHistory(7, 2);
  std::vector<std::string> keys;
  std::string target = "/api/sessions?limit=3";
  // Three pages are enough; the cap of five turns a cursor that never ends into a failed
  // comparison instead of an endless loop.
  for (int page = 0; page < 5; ++page) {
    const json::value v = get(target);
    for (const auto& s : v.at("sessions").as_array()) keys.push_back(std::string(s.at("key").as_string()));
    if (v.at("next").is_null()) break;
    target = "/api/sessions?limit=3&before=" + std::string(v.at("next").as_string());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"106", "105", "104", "103", "102", "101", "100"}));
  const json::value first = get("/api/sessions").at("sessions").at(0);
  // The best lap is lap 1 with 89,900 ms, as lap 2 is faster but invalid. Comparing serialized
  // text also fixes the order of the members.
  EXPECT_EQ(
      json::serialize(first),
      R"({"key":"106","track":"Monza","sessionType":"Race","startedAt":"2027-01-15T08:06:00Z","laps":2,"bestLapMs":89900})");
  EXPECT_EQ(get("/api/sessions").at("sessions").as_array().size(), 7u) << "up to 50 by default";
}

// Of the three laps the last, at 89,700 ms, is invalid, so lap 2 with 89,800 ms must be the best,
// both in the session and by its own flag.
TEST_F(HistoryApiTest, ASessionsLapsAndALapsTrace) {
  writeHistory(1, 3);
  const json::value s = get("/api/sessions/100");
  EXPECT_EQ(s.at("key"), "100");
  EXPECT_EQ(s.at("bestLapMs"), 89'800);
  const auto& laps = s.at("laps").as_array();
  ASSERT_EQ(laps.size(), 3u);
  EXPECT_EQ(json::serialize(laps[0]),
            R"({"lap":1,"timeMs":89900,"valid":true,"status":"complete","best":false,"topSpeed":301,"fuelUsed":null})");
  EXPECT_EQ(laps[1].at("best"), true);
  EXPECT_EQ(laps[2].at("valid"), false);
  EXPECT_EQ(laps[1].at("fuelUsed"), 1.5);

  const json::value lap = get("/api/sessions/100/laps/2");
  EXPECT_EQ(lap.at("lap"), 2);
  EXPECT_EQ(lap.at("timeMs"), 89'800);
  // This searches the raw body, because parsing and serializing again could change how a number is
  // written, and the spelling of 0.5 is part of what is checked.
  EXPECT_NE(
      testsupport::HttpGet(port_, "/api/sessions/100/laps/2")
          .body.find(
              R"("trace":{"distance":[0,5,10],"lapTimeMs":[0,100,200],"speed":[200,201,202],"throttle":[1,1,1],)"
              R"("brake":[0,0,0],"steer":[0,0,0],"gear":[3,4,5],"rpm":[0,0,0],"worldX":[0,0.5,1],"worldZ":[0,0,0]}})"),
      std::string::npos)
      << "each channel an array, the floats as written";
}

// The downloads: a lap's trace as the CSV rozi-cap export writes, under the
// name it gives the file, and the session's self-contained report.
TEST_F(HistoryApiTest, ALapsCsvAndTheSessionsReportAsDownloads) {
  writeHistory(1, 3);
  // HttpGet is used directly, since get() insists on a JSON content type and body.
  const auto csv = testsupport::HttpGet(port_, "/api/sessions/100/laps/2.csv");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(testsupport::Header(csv, "Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(testsupport::Header(csv, "Content-Disposition"), "attachment; filename=\"100_lap_2.csv\"");
  // The whole file is compared: a header line, then one row for each trace point, every line ended
  // by CRLF. The row starting with 5 is point i = 1, with speed 201, gear 4 and worldX 0.5.
  EXPECT_EQ(csv.body,
            "lapDistance,lapTimeMs,speed,throttle,brake,steer,gear,rpm,worldX,worldZ\r\n"
            "0,0,200,1,0,0,3,0,0,0\r\n"
            "5,100,201,1,0,0,4,0,0.5,0\r\n"
            "10,200,202,1,0,0,5,0,1,0\r\n");

  const auto html = testsupport::HttpGet(port_, "/api/sessions/100/report.html");
  ASSERT_EQ(html.status, 200) << html.body;
  EXPECT_EQ(testsupport::Header(html, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(testsupport::Header(html, "Content-Disposition"), "attachment; filename=\"100.html\"");
  EXPECT_TRUE(html.body.starts_with("<!doctype html>")) << html.body.substr(0, 80);
  EXPECT_NE(html.body.find("Monza"), std::string::npos);
  EXPECT_NE(html.body.find("Made by Rozi from the lap history"), std::string::npos);
  // The tag is searched without its closing bracket, so a script element with attributes would be
  // found too.
  EXPECT_EQ(html.body.find("<script"), std::string::npos);
}

// Each target is answered with its status and a JSON error; none reaches SQL
// but as a bound parameter, and the history is intact after them all.
TEST_F(HistoryApiTest, MalformedAndHostileTargetsGetTheir4xx) {
  // One session with one lap gives both kinds of miss: lap 2 of session 100 and any lap of session
  // 999 are 404.
  writeHistory(1, 1);
  // A target whose key, number or cursor is malformed gets 400; a well-formed one that names
  // nothing gets 404. So "a.b" is 400 but "unknown" is 404, and lap 0 is 400 but lap 2 is 404. A
  // limit is refused on both sides of its range, at 0 and at 201, and also with a leading zero.
  const struct {
    std::string target;
    int status;
  } cases[] = {
      {"/api/sessions?limit=0", 400},
      {"/api/sessions?limit=201", 400},
      {"/api/sessions?limit=-1", 400},
      {"/api/sessions?limit=abc", 400},
      {"/api/sessions?limit=05", 400},
      {"/api/sessions?limit=", 400},
      {"/api/sessions?before=nonsense", 400},
      {"/api/sessions?before=1.0", 400},
      {"/api/sessions/100'%20OR%20'1'='1", 400},
      {"/api/sessions/100%27;DROP%20TABLE%20sessions;--", 400},
      {"/api/sessions/" + std::string(65, '1'), 400},
      {"/api/sessions/a.b", 400},
      {"/api/sessions/999", 404},
      {"/api/sessions/unknown", 404},
      {"/api/sessions/100/laps/0", 400},
      {"/api/sessions/100/laps/x", 400},
      {"/api/sessions/100/laps/1e3", 400},
      {"/api/sessions/100/laps/99999999999", 400},
      {"/api/sessions/100/laps/", 400},
      {"/api/sessions/100/laps/2", 404},
      {"/api/sessions/999/laps/1", 404},
      {"/api/sessions/100/other", 404},
      {"/api/sessions/100/laps/2.csv", 404},
      {"/api/sessions/100/laps/x.csv", 400},
      {"/api/sessions/100/laps/.csv", 400},
      {"/api/sessions/100/laps/1.csv.csv", 400},
      {"/api/sessions/999/laps/1.csv", 404},
      {"/api/sessions/999/report.html", 404},
      {"/api/sessions/100/report.htm", 404},
  };
  for (const auto& c : cases) {
    const json::value v = get(c.target, c.status);
    EXPECT_TRUE(v.is_object() && v.as_object().contains("error")) << c.target;
  }
  // The session still has its one lap, so none of the targets above, the DROP TABLE one included,
  // changed the history.
  EXPECT_EQ(get("/api/sessions/100").at("laps").as_array().size(), 1u);
  EXPECT_EQ(testsupport::HttpGet(port_, "/api/sessionsX").status, 404) << "not a history route: the file server's";
}

}  // namespace
}  // namespace rozi::httpapi
