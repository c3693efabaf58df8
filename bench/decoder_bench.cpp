// applyPacket per packet type, and over one second of a simulated race in its
// natural mix: the cost of one datagram on the intake's hot path, under the
// live store's lock.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "simgame/packet_builder.hpp"
#include "simgame/sim_game.hpp"
#include "telemetry/decoder.hpp"

namespace {

using namespace rozi::telemetry;
using namespace rozi::simgame;

const rozi::base::WallTime kAt = rozi::base::WallTime::FromUnixNanos(1'784'000'000'000'000'000);

SimOptions raceOptions() {
  SimOptions o;
  o.SessionUID = 12'345'678'901'234'567'890ULL;  // 20 digits, as the game's are
  o.PlayerCarIndex = 11;
  return o;
}

// One second of a race after a second of warm-up, in sending order.
const std::vector<std::vector<uint8_t>>& raceSecond() {
  static const auto datagrams = [] {
    SimGame game(raceOptions());
    std::vector<std::vector<uint8_t>> out;
    for (int f = 0; f < 120; ++f) {
      game.Step([&](std::span<const uint8_t> d) {
        if (f >= 60) out.emplace_back(d.begin(), d.end());
      });
    }
    return out;
  }();
  return datagrams;
}

// A realistic datagram of each type: from the race where it sends one, else
// built with the race's header.
std::vector<uint8_t> sampleOf(uint8_t id) {
  for (const auto& d : raceSecond()) {
    if (d[offsets::header::kPacketId] == id) return d;
  }
  const SimOptions o = raceOptions();
  return PacketBuilder(static_cast<PacketId>(id),
                       {.SessionUID = o.SessionUID, .SessionTime = 1.5f, .PlayerCarIndex = o.PlayerCarIndex})
      .Build();
}

void BM_ApplyPacket(benchmark::State& state) {
  const auto id = static_cast<uint8_t>(state.range(0));
  const auto datagram = sampleOf(id);
  LiveState s;
  s.TrackID = -1;
  for (const auto& d : raceSecond()) (void)applyPacket(s, d, kAt);  // session texts in place
  for (auto _ : state) {
    auto r = applyPacket(s, datagram, kAt);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::string(PacketName(id)));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ApplyPacket)->DenseRange(0, static_cast<int64_t>(kPacketTypes) - 1);

void BM_ApplyRaceSecond(benchmark::State& state) {
  const auto& datagrams = raceSecond();
  LiveState s;
  s.TrackID = -1;
  for (auto _ : state) {
    for (const auto& d : datagrams) {
      auto r = applyPacket(s, d, kAt);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(datagrams.size()));
  // Seconds per datagram, printed with an SI prefix ("49n" is 49 ns).
  state.counters["per_datagram"] =
      benchmark::Counter(static_cast<double>(datagrams.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel(std::to_string(datagrams.size()) + " datagrams");
}
BENCHMARK(BM_ApplyRaceSecond);

void BM_RejectShort(benchmark::State& state) {
  const std::vector<uint8_t> datagram(20, 0xEA);
  LiveState s;
  for (auto _ : state) {
    auto r = applyPacket(s, datagram, kAt);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RejectShort);

}  // namespace
