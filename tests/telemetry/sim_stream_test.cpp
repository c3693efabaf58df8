// The simulated game, decoded: every datagram is accepted and the live state
// tells a plausible story (a known track and session, laps that advance, a car
// that moves and whose speed, gears and pedals fit together), at the game's
// packet rates.
#include "simgame/sim_game.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "decoder_fixture.hpp"

namespace rozi::telemetry {
namespace {

using namespace simgame;

using testing::feed;
using testing::freshState;

struct Observed {
  uint64_t rejected = 0;
  double minX = 1e9, maxX = -1e9, minZ = 1e9, maxZ = -1e9;
  int64_t maxSpeed = 0, minRunningSpeed = 1'000, maxLap = 0;
  int64_t firstLastLapMs = 0;
  int inconsistent = 0;  // frames whose values contradict each other
  std::string firstProblem;
};

void play(SimGame& game, LiveState& s, int frames, Observed& o) {
  const SimGame::Emit emit = [&](std::span<const uint8_t> d) {
    const Applied r = feed(s, d);
    if (!r.ok()) {
      ++o.rejected;
      if (o.firstProblem.empty()) o.firstProblem = r.Error->text;
    }
  };
  for (int f = 0; f < frames; ++f) {
    game.Step(emit);
    o.minX = std::min(o.minX, s.WorldX);
    o.maxX = std::max(o.maxX, s.WorldX);
    o.minZ = std::min(o.minZ, s.WorldZ);
    o.maxZ = std::max(o.maxZ, s.WorldZ);
    o.maxSpeed = std::max(o.maxSpeed, s.Speed);
    o.maxLap = std::max(o.maxLap, s.Lap);
    if (o.firstLastLapMs == 0) o.firstLastLapMs = s.LastLapTimeMS;
    if (s.SessionTime > 10) o.minRunningSpeed = std::min(o.minRunningSpeed, s.Speed);
    const bool ok = s.Gear >= 1 && s.Gear <= 8 && s.RPM >= 4000 && s.RPM <= 13000 &&
                    !(s.Throttle > 0.1 && s.Brake > 0.1) && s.Position >= 1 && s.Position <= 20 && s.FuelInTank > 0 &&
                    s.ERSStore >= 0 && s.ERSStore <= 4e6;
    if (!ok) ++o.inconsistent;
  }
}

TEST(SimStream, DecodesIntoAPlausibleRace) {
  SimOptions opts;
  opts.SessionUID = 9'876'543'210'123'456'789ULL;
  opts.TrackId = 7;
  SimGame game(opts);
  LiveState s = freshState();
  Observed o;
  const int seconds = 200;
  play(game, s, seconds * 60, o);

  EXPECT_EQ(o.rejected, 0U) << o.firstProblem;
  EXPECT_EQ(s.InvalidPackets, 0U);
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.SessionUID, "9876543210123456789");
  EXPECT_EQ(s.SessionGeneration, 1);
  EXPECT_EQ(s.TrackName, "Silverstone");
  EXPECT_EQ(s.SessionType, "Race");
  EXPECT_EQ(s.TrackLength, game.TrackLength());
  EXPECT_NEAR(s.SessionTime, seconds - 1.0 / 60, 1e-3);

  // Laps advance and take a believable time for a 5.9 km track.
  EXPECT_GE(o.maxLap, 3);
  EXPECT_GT(s.LastLapTimeMS, 70'000);
  EXPECT_LT(s.LastLapTimeMS, 110'000);
  // The car goes round a loop of a few hundred metres at least, fast on the
  // straights and slow in the corners, and its values agree with each other.
  EXPECT_GT(std::max(o.maxX - o.minX, o.maxZ - o.minZ), 500);
  EXPECT_GT(o.maxSpeed, 280);
  EXPECT_LT(o.minRunningSpeed, 150);
  EXPECT_EQ(o.inconsistent, 0);
  EXPECT_LT(s.FuelInTank, 105);
  EXPECT_GT(s.TyreWear[0], 0);

  // The game's rates: about 415 datagrams and 420 KB a second at 60 Hz.
  EXPECT_EQ(s.PacketCounts.Get(0), static_cast<uint64_t>(seconds * 60));   // Motion, once a frame
  EXPECT_EQ(s.PacketCounts.Get(1), static_cast<uint64_t>(seconds * 2));    // Session
  EXPECT_EQ(s.PacketCounts.Get(10), static_cast<uint64_t>(seconds * 10));  // Car Damage
  EXPECT_EQ(s.PacketCounts.Get(11), static_cast<uint64_t>(seconds * 20));  // Session History
  EXPECT_EQ(s.PacketCounts.Get(4), static_cast<uint64_t>(seconds / 5));    // Participants
  EXPECT_GE(s.PacketCounts.Get(3), 2U);                                    // session start and at least one fastest lap
  const double perSecond = static_cast<double>(s.PacketsTotal) / seconds;
  const double bytesPerSecond = static_cast<double>(s.BytesTotal) / seconds;
  EXPECT_NEAR(perSecond, 415, 3);
  EXPECT_NEAR(bytesPerSecond, 420'000, 3'000);

  game.Finish([&](std::span<const uint8_t> d) { ASSERT_TRUE(feed(s, d).ok()); });
  EXPECT_EQ(s.PacketCounts.Get(8), 1U);  // Final Classification
}

TEST(SimStream, ARestartBeginsTheNextGeneration) {
  SimOptions opts;
  opts.SessionUID = 77;
  opts.TrackId = 5;  // Monaco
  opts.RestartAfter = 125;
  opts.PlayerCarIndex = 23;
  opts.Rate = 20;
  SimGame game(opts);
  LiveState s = freshState();
  Observed o;
  play(game, s, 140 * 20, o);

  EXPECT_EQ(o.rejected, 0U) << o.firstProblem;
  EXPECT_EQ(game.Restarts(), 1);
  EXPECT_EQ(s.SessionUID, "77-2");
  EXPECT_EQ(s.SessionGeneration, 2);
  EXPECT_EQ(s.TrackName, "Monaco");
  EXPECT_LT(s.SessionTime, 20);
  EXPECT_EQ(s.Lap, 1);
  EXPECT_GT(std::max(o.maxX - o.minX, o.maxZ - o.minZ), 300);
  EXPECT_EQ(o.inconsistent, 0);
  EXPECT_EQ(s.PacketCounts.Get(0), 140U * 20);
}

}  // namespace
}  // namespace rozi::telemetry
