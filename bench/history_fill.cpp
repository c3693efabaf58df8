// Writes a lap history for history_api.sh: SESSIONS sessions of one lap
// each, a minute apart, and one more, the newest, of LAPS laps; every lap
// with a trace of a 5.8 km lap on the grid (1160 points), as the service
// keeps them.
//
//   rozi_history_fill DB SESSIONS LAPS
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "history/history.hpp"

namespace {

rozi::history::LapRecord lapOf(int n) {
  rozi::history::LapRecord r;
  r.Number = n;
  r.TimeMs = static_cast<uint32_t>(88'000 + (n * 137) % 3000);
  r.Status = std::string(rozi::history::kComplete);
  r.TopSpeed = 330;
  r.FuelUsed = 1.9;
  for (int i = 0; i < 1160; ++i) {
    rozi::history::GridPoint p;
    p.Distance = 5.0f * static_cast<float>(i);
    p.LapTimeMs = static_cast<uint32_t>(i * 76);
    p.Speed = static_cast<uint16_t>(200 + i % 120);
    p.Throttle = static_cast<float>(i % 10) / 10;
    p.Gear = static_cast<int8_t>(1 + i % 8);
    p.Rpm = static_cast<uint16_t>(9000 + i % 3000);
    p.WorldX = 500 * std::cos(static_cast<float>(i) / 185);
    p.WorldZ = 500 * std::sin(static_cast<float>(i) / 185);
    r.Trace.push_back(p);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: rozi_history_fill DB SESSIONS LAPS\n");
    return 2;
  }
  const int sessions = std::atoi(argv[2]), laps = std::atoi(argv[3]);
  auto w = rozi::history::HistoryWriter::Open(argv[1], uint64_t{4} << 30);
  if (!w) {
    std::fprintf(stderr, "%s\n", w.error().text.c_str());
    return 1;
  }
  const int64_t t0 = 1'790'000'000'000;
  for (int s = 0; s <= sessions; ++s) {
    const bool last = s == sessions;
    const rozi::history::SessionInfo info{std::to_string(9'000'000 + s), "Silverstone", "Race", t0 + s * 60'000,
                                          t0 + s * 60'000 + 50'000};
    for (int n = 1; n <= (last ? laps : 1); ++n) {
      if (auto st = (*w)->CommitLap(info, lapOf(n)); !st) {
        std::fprintf(stderr, "%s\n", st.error().text.c_str());
        return 1;
      }
    }
  }
  std::printf("%d sessions and one of %d laps, %llu bytes\n", sessions, laps,
              static_cast<unsigned long long>((*w)->SizeBytes()));
  return 0;
}
