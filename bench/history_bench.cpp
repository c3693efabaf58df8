// Cost of the lap history: CommitLap of a lap of 5 km (one fsync of the WAL
// and the checkpoint's, so the disk's flush dominates), with and without
// pruning at the cap; the reads the HTTP API makes over 1000 sessions; and
// ToGrid of a lap sampled at 60 Hz. The space a lap takes is reported as
// counters (bytes_per_lap, and bytes_per_hour for 40 laps).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "history/history.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace rozi::history;
using rozi::testsupport::TempDir;

// 2^40 bytes, far above what these benchmarks write, so pruning never sets in. BM_CommitLap5km
// also compares against it to decide whether growth per lap can be reported.
constexpr uint64_t kNoCap = uint64_t{1} << 40;

// A lap of 5 km at 60 Hz, speed rising and falling as through corners.
std::vector<RawPoint> rawLap() {
  std::vector<RawPoint> out;
  double d = 0;
  uint32_t t = 0;
  for (int i = 0;; ++i) {
    // The sine keeps v between 30 and 130 m/s, so the stored km/h stays between 108 and 468 and
    // fits uint16_t.
    const double v = 30 + 50 * (1 + std::sin(i / 90.0));
    RawPoint p;
    p.Distance = static_cast<float>(d);
    p.LapTimeMs = t;
    p.Speed = static_cast<uint16_t>(v * 3.6);
    p.Throttle = static_cast<float>(0.5 + 0.5 * std::sin(i / 40.0));
    p.Brake = 1 - p.Throttle;
    p.Steer = static_cast<float>(std::sin(i / 25.0));
    p.Gear = static_cast<int8_t>(1 + (i / 120) % 8);
    p.Rpm = static_cast<uint16_t>(9000 + 2000 * std::sin(i / 15.0));
    p.WorldX = static_cast<float>(400 * std::cos(d / 800));
    p.WorldZ = static_cast<float>(400 * std::sin(d / 800));
    out.push_back(p);
    // Tested after the push, so the last point lies at or just past 5000 m and the trace covers
    // the whole lap.
    if (d >= 5000) return out;
    d += v / 60;
    // Whole milliseconds: a 60 Hz frame lasts 16.67 ms, rounded up to 17.
    t += 17;
  }
}

LapRecord lap(int number) {
  // Gridded on the first call only; later laps copy the same trace, so the commit loop does not
  // measure ToGrid again.
  static const std::vector<GridPoint> trace = ToGrid(rawLap());
  LapRecord l;
  l.Number = number;
  l.TimeMs = 90'000 + static_cast<uint32_t>(number);
  l.Status = "complete";
  l.TopSpeed = 310;
  l.FuelUsed = 1.7;
  l.Trace = trace;
  return l;
}

SessionInfo session(int i) {
  // The key depends on i alone: commits with the same i land in one session, and the read
  // benchmarks can rebuild a key instead of storing it.
  return SessionInfo{"1234567890123456789-" + std::to_string(i), "Monza", "Time Trial",
                     1'784'000'000'000 + i * 3600'000, 1'784'000'000'000 + i * 3600'000 + 3000'000};
}

std::unique_ptr<HistoryWriter> openWriter(const std::string& path, uint64_t cap) {
  auto w = HistoryWriter::Open(path, cap);
  if (!w) std::abort();
  return std::move(*w);
}

// Arg: the cap in MiB, 0 for none (nothing pruned).
void BM_CommitLap5km(benchmark::State& state) {
  TempDir dir;
  // The shift turns MiB into bytes: Arg(2) gives 2,097,152.
  const uint64_t cap = state.range(0) > 0 ? static_cast<uint64_t>(state.range(0)) << 20 : kNoCap;
  auto w = openWriter(dir / "h.db", cap);
  int n = 0;
  // Taken after opening, so the counters leave out what an empty database occupies.
  const uint64_t before = w->SizeBytes();
  for (auto _ : state) {
    // Forty laps to a session: n = 39 is lap 40 of session 0, n = 40 is lap 1 of session 1.
    if (!w->CommitLap(session(n / 40), lap(1 + n % 40))) std::abort();
    ++n;
  }
  // Under a real cap pruning offsets growth, so the size difference would not be the cost of n
  // laps.
  if (cap == kNoCap) {
    const double perLap = static_cast<double>(w->SizeBytes() - before) / n;
    state.counters["bytes_per_lap"] = perLap;
    state.counters["bytes_per_hour"] = 40 * perLap;
  }
  state.counters["points"] = static_cast<double>(lap(1).Trace.size());
}
// The fixed count makes both caps commit the same 200 laps, five full sessions.
BENCHMARK(BM_CommitLap5km)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(200);

// 1000 sessions of 4 laps each.
class Filled : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    // SetUp runs again for every benchmark of the fixture; the static reader makes the 4000
    // commits happen once.
    if (reader) return;
    {
      // The inner scope destroys the writer before the reader opens the same file.
      auto w = openWriter(dir / "h.db", kNoCap);
      for (int s = 0; s < 1000; ++s) {
        for (int l = 1; l <= 4; ++l) {
          if (!w->CommitLap(session(s), lap(l))) std::abort();
        }
      }
    }
    auto r = HistoryReader::Open(dir / "h.db");
    if (!r) std::abort();
    reader = std::move(*r);
  }

  // Declared before reader, so that at exit the reader is destroyed first, while the directory
  // still exists.
  static inline TempDir dir;
  static inline std::unique_ptr<HistoryReader> reader;
};

BENCHMARK_DEFINE_F(Filled, ListSessionsFirstPage)(benchmark::State& state) {
  for (auto _ : state) {
    auto page = reader->ListSessions(static_cast<int>(state.range(0)), std::nullopt);
    if (!page) std::abort();
    benchmark::DoNotOptimize(page->Sessions.data());
  }
}
BENCHMARK_REGISTER_F(Filled, ListSessionsFirstPage)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

BENCHMARK_DEFINE_F(Filled, ListSessionsAllPages)(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<Cursor> at;
    int sessions = 0;
    // An empty cursor means both the first page and no further page, so the test has to follow the
    // read.
    do {
      auto page = reader->ListSessions(200, at);
      if (!page) std::abort();
      sessions += static_cast<int>(page->Sessions.size());
      at = page->Next;
    } while (at);
    if (sessions != 1000) std::abort();
  }
}
BENCHMARK_REGISTER_F(Filled, ListSessionsAllPages)->Unit(benchmark::kMicrosecond);

BENCHMARK_DEFINE_F(Filled, GetSession)(benchmark::State& state) {
  for (auto _ : state) {
    auto d = reader->GetSession(session(500).Key);
    // The outer check catches a failed read, the inner one a session that was not found.
    if (!d || !*d) std::abort();
    benchmark::DoNotOptimize((*d)->Laps.data());
  }
}
BENCHMARK_REGISTER_F(Filled, GetSession)->Unit(benchmark::kMicrosecond);

BENCHMARK_DEFINE_F(Filled, GetLap)(benchmark::State& state) {
  for (auto _ : state) {
    auto l = reader->GetLap(session(500).Key, 2);
    if (!l || !*l) std::abort();
    benchmark::DoNotOptimize((*l)->Trace.data());
  }
}
BENCHMARK_REGISTER_F(Filled, GetLap)->Unit(benchmark::kMicrosecond);

void BM_ToGrid5km(benchmark::State& state) {
  const auto raw = rawLap();
  for (auto _ : state) {
    auto g = ToGrid(raw);
    benchmark::DoNotOptimize(g.data());
  }
  state.counters["raw_points"] = static_cast<double>(raw.size());
}
BENCHMARK(BM_ToGrid5km)->Unit(benchmark::kMicrosecond);

}  // namespace
