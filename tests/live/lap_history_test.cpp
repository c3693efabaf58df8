// The lap history's feeder beside a disk that runs low, and with no history
// to keep: what it gives back, and what it leaves.
#include "live/lap_history.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <string>

#include "history/history.hpp"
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

}  // namespace
}  // namespace rozi::live
