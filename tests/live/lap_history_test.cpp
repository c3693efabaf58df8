// The lap history's feeder beside a disk that runs low, and with no history
// to keep: what it gives back, and what it leaves.
#include "live/lap_history.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.hpp"
#include "history/history.hpp"
#include "live/hub.hpp"
#include "simgame/sim_game.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace rozi::live {
namespace {

using namespace std::chrono_literals;

// Sessions "1" to "n", a minute apart, each with 20 laps of 5 km traces.
void fill(const std::string& path, int n) {
  auto w = history::HistoryWriter::Open(path, uint64_t{1} << 30);
  ASSERT_TRUE(w) << w.error().text;
  for (int s = 1; s <= n; ++s) {
    const history::SessionInfo info{std::to_string(s), "Monza", "Race", s * 60'000, s * 60'000 + 1};
    for (int lap = 1; lap <= 20; ++lap) {
      history::LapRecord r;
      r.Number = lap;
      r.Status = std::string(history::kComplete);
      r.Trace.resize(1000);
      for (size_t i = 0; i < r.Trace.size(); ++i) r.Trace[i].Distance = 5.0f * static_cast<float>(i);
      ASSERT_TRUE((*w)->CommitLap(info, r));
    }
  }
}

int sessionsIn(const std::string& path) {
  auto r = history::HistoryReader::Open(path);
  if (!r) return -1;
  auto page = (*r)->ListSessions(200, std::nullopt);
  return page ? static_cast<int>(page->Sessions.size()) : -1;
}

// Below the spool's reserve and the margin, the oldest sessions go until
// the history gave back what recording lacks; with room again, nothing more.
TEST(LapHistoryTest, ALowDiskTakesTheOldestSessionsFirstForRecording) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/history.db";
  fill(path, 6);
  ASSERT_EQ(sessionsIn(path), 6);
  const uint64_t reserve = 100 << 20;
  // 1 MiB short of the reserve and margin: about two sessions' worth.
  std::atomic<uint64_t> free{reserve + kHistoryYieldMargin - (1 << 20)};
  LapHistory h;
  HistoryOptions o;
  o.MaxBytes = uint64_t{1} << 30;
  o.MinFreeBytes = reserve;
  o.FreeBytes = [&] { return free.load(); };
  h.Start(path, std::move(o));
  ASSERT_TRUE(testsupport::WaitFor([&] { return h.Figures().yields.load() > 0; }, 30s));
  free = reserve + kHistoryYieldMargin;  // the room it made
  const int left = sessionsIn(path);
  EXPECT_LT(left, 6);
  EXPECT_GE(left, 3) << "only what recording lacked";
  auto r = history::HistoryReader::Open(path);
  ASSERT_TRUE(r);
  auto page = (*r)->ListSessions(200, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Sessions.back().Info.Key, std::to_string(6 - left + 1)) << "the oldest went first";
  ASSERT_TRUE(h.Stop(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(sessionsIn(path), left);
}

// historyMB 0: what an earlier run kept goes, and nothing is kept from now on.
TEST(LapHistoryTest, NoHistoryToKeepEmptiesTheOneKeptBefore) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/history.db";
  fill(path, 2);
  LapHistory h;
  h.Start(path, HistoryOptions{});
  ASSERT_TRUE(testsupport::WaitFor([&] { return h.Done(); }, 30s)) << "nothing to keep: the thread ends";
  EXPECT_EQ(sessionsIn(path), 0);
  const std::string none = dir.path() + "/none.db";
  LapHistory other;
  other.Start(none, HistoryOptions{});
  ASSERT_TRUE(testsupport::WaitFor([&] { return other.Done(); }, 30s));
  EXPECT_NE(::access(none.c_str(), F_OK), 0) << "no file made";
}

// Every lap kept as it is driven goes out on the laps' hub once committed,
// in the API's form, with the best mark the session had at that moment: a
// faster valid lap takes it, a slower one never does.
TEST(LapHistoryTest, EachLapKeptIsBroadcastAsTheApiGivesItWithTheBestOfThatMoment) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/history.db";
  Hub laps;
  auto queue = laps.Subscribe();
  LapHistory h;
  HistoryOptions o;
  o.MaxBytes = uint64_t{1} << 30;
  o.LapEvents = &laps;
  h.Start(path, std::move(o));

  simgame::SimOptions sim;
  sim.Rate = 10;
  sim.SessionUID = 4242;
  sim.TrackId = 24;
  // A slower lap after a fast one, then a faster one: the mark moves once more.
  sim.PlayerPaces = {0.97, 0.97, 0.9, 0.99};
  simgame::SimGame game(sim);
  // The stream's reader: takes each lap as it comes (a queue holds four).
  std::mutex mu;  // guards texts
  std::vector<std::string> texts;
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{laps.WakeFd(), POLLIN, 0};
      (void)::poll(&p, 1, 20);
      laps.ClearWake();
      while (auto m = queue->Pop()) {
        std::lock_guard lock(mu);
        texts.push_back(m->Sample().json);
      }
    }
  });
  const auto allTold = [&] {
    return testsupport::WaitFor([&] { return h.QueuedBytes() == 0; }, 60s) && testsupport::WaitFor([&] {
             std::lock_guard lock(mu);
             return texts.size() == h.Figures().lapsKept.load();
           });
  };
  // In stretches of 20 s of play, shorter than a lap, each read to its end:
  // the reader never has more than one lap waiting.
  int64_t ns = 1'784'000'000'000'000'000;
  while (game.SessionTime() < 420) {
    for (int i = 0; i < 200; ++i) {
      game.Step([&](std::span<const uint8_t> d) {
        const spool::QueuedRecord r{"4242", d, base::TimePoint{base::WallTime::FromUnixNanos(ns), base::MonoTime{}}};
        h.Recorded({&r, 1});
      });
      ns += 100'000'000;
    }
    ASSERT_TRUE(allTold()) << "every lap kept is told, and only those";
  }
  ASSERT_TRUE(h.Stop(std::chrono::steady_clock::now() + 30s));
  ASSERT_TRUE(allTold()) << "every lap kept is told, and only those";
  reader.request_stop();
  reader.join();
  ASSERT_GE(texts.size(), 5u) << "skipped " << h.Figures().datagramsSkipped.load() << "; "
                              << (texts.empty() ? "" : texts.back());
  std::vector<std::pair<std::string, boost::json::object>> events;
  for (const auto& t : texts) {
    auto v = base::ParseJson(t);
    ASSERT_TRUE(v && v->is_object()) << t;
    events.emplace_back(t, v->as_object());
  }

  auto stored = history::HistoryReader::Open(path);
  ASSERT_TRUE(stored) << stored.error().text;
  auto session = (*stored)->GetSession("4242");
  ASSERT_TRUE(session && *session);
  uint32_t best = 0;
  int bestMarks = 0;
  for (const auto& [text, e] : events) {
    SCOPED_TRACE(text);
    EXPECT_EQ(e.at("session").as_string(), "4242");
    EXPECT_EQ(e.at("track").as_string(), (*session)->Info.Track);
    const int n = static_cast<int>(e.at("lap").as_int64());
    const auto kept = std::find_if((*session)->Laps.begin(), (*session)->Laps.end(),
                                   [&](const history::LapSummary& l) { return l.Number == n; });
    ASSERT_NE(kept, (*session)->Laps.end());
    EXPECT_EQ(e.at("timeMs").as_int64(), kept->TimeMs);
    EXPECT_EQ(e.at("valid").as_bool(), kept->Valid);
    EXPECT_EQ(e.at("status").as_string(), kept->Status);
    EXPECT_EQ(e.at("topSpeed").as_int64(), kept->TopSpeed);
    const bool candidate = kept->Valid && kept->Status == history::kComplete && kept->TimeMs > 0;
    const bool expectBest = candidate && (best == 0 || kept->TimeMs < best);
    if (expectBest) best = kept->TimeMs;
    EXPECT_EQ(e.at("best").as_bool(), expectBest) << "best so far " << best;
    bestMarks += expectBest ? 1 : 0;
  }
  EXPECT_GE(bestMarks, 2) << "the faster lap after the slower one takes the mark";
}

}  // namespace
}  // namespace rozi::live
