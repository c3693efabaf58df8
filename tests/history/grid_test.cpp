// ToGrid: interpolation onto the lap-distance grid, what it skips, and that
// it never extrapolates.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history_fixture.hpp"

namespace rozi::historytest {
namespace {

// A raw point whose channels all follow from (d, t, gear): easy to write in
// a table, and the expected grid point follows the same way (for times that
// are multiples of 5 ms, so that the integer channels interpolate exactly).
RawPoint raw(float d, uint32_t t, int8_t gear = 3) {
  RawPoint p;
  p.Distance = d;
  p.LapTimeMs = t;
  p.Speed = static_cast<uint16_t>(t / 5);
  p.Throttle = static_cast<float>(t % 1000) / 1000.0f;
  p.Brake = 1.0f - p.Throttle;
  p.Steer = p.Throttle * 2 - 1;
  p.Gear = gear;
  p.Rpm = static_cast<uint16_t>(t * 2);
  p.WorldX = d * 2;
  p.WorldZ = -d;
  return p;
}

// The grid point at d with channels as raw(d', t) would have them: what an
// interpolation between two raw() points gives where the channels are
// linear in t (all of them, within one thousand ms).
GridPoint grid(float d, uint32_t t, int8_t gear = 3) {
  const RawPoint p = raw(d, t, gear);
  return GridPoint{d, p.LapTimeMs, p.Speed, p.Throttle, p.Brake, p.Steer, p.Gear, p.Rpm, p.WorldX, p.WorldZ};
}

// Integers exactly, floats to well within what a rounding in the
// interpolation could make (a wrong blend is off by far more).
void expectGrid(const std::vector<GridPoint>& got, const std::vector<GridPoint>& want, const std::string& name) {
  ASSERT_EQ(got.size(), want.size()) << name << ": " << ::testing::PrintToString(got);
  for (size_t i = 0; i < got.size(); ++i) {
    const GridPoint& g = got[i];
    const GridPoint& w = want[i];
    const bool same = g.Distance == w.Distance && g.LapTimeMs == w.LapTimeMs && g.Speed == w.Speed &&
                      g.Gear == w.Gear && g.Rpm == w.Rpm && std::abs(g.Throttle - w.Throttle) < 1e-5f &&
                      std::abs(g.Brake - w.Brake) < 1e-5f && std::abs(g.Steer - w.Steer) < 1e-5f &&
                      std::abs(g.WorldX - w.WorldX) < 1e-4f && std::abs(g.WorldZ - w.WorldZ) < 1e-4f;
    EXPECT_TRUE(same) << name << ": point " << i << " is " << ::testing::PrintToString(g) << ", want "
                      << ::testing::PrintToString(w);
  }
}

struct Case {
  std::string name;
  std::vector<RawPoint> points;
  float step;
  std::vector<GridPoint> want;
};

TEST(ToGridTest, Cases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"interpolates between the samples around each grid distance",
       {raw(0, 0), raw(10, 100)},
       5,
       {grid(0, 0), grid(5, 50), grid(10, 100)}},
      {"the gear is the last sample's, not a blend",
       {raw(0, 0, 2), raw(8, 80, 3), raw(12, 120, 4)},
       5,
       {grid(0, 0, 2), grid(5, 50, 2), grid(10, 100, 3)}},
      {"a grid point on a sample takes that sample's gear",
       {raw(0, 0, 2), raw(5, 50, 3), raw(10, 100, 4)},
       5,
       {grid(0, 0, 2), grid(5, 50, 3), grid(10, 100, 4)}},
      {"starts at the first grid distance past the first sample",
       {raw(2, 20), raw(12, 120)},
       5,
       {grid(5, 50), grid(10, 100)}},
      {"samples before the line are skipped, not interpolated from",
       {raw(-5, 0), raw(-1, 40), raw(5, 100), raw(10, 150)},
       5,
       {grid(5, 100), grid(10, 150)}},
      {"a sample going backwards is skipped",
       {raw(0, 0), raw(10, 100), raw(6, 900), raw(20, 200)},
       5,
       {grid(0, 0), grid(5, 50), grid(10, 100), grid(15, 150), grid(20, 200)}},
      {"a flashback's samples are skipped until they pass the furthest point",
       {raw(0, 0), raw(10, 100), raw(2, 20), raw(8, 80), raw(12, 120), raw(15, 150)},
       5,
       {grid(0, 0), grid(5, 50), grid(10, 100), grid(15, 150)}},
      {"standing still: the later samples at the same distance are skipped",
       {raw(0, 0), raw(4, 40), raw(4, 540), raw(8, 580)},
       2,
       {grid(0, 0), grid(2, 20), grid(4, 40), grid(6, 310), grid(8, 580)}},
      {"no extrapolation past the last sample", {raw(0, 0), raw(7, 70)}, 5, {grid(0, 0), grid(5, 50)}},
      {"a single sample on the grid", {raw(5, 50)}, 5, {grid(5, 50)}},
      {"a single sample off the grid", {raw(3, 30)}, 5, {}},
      {"no samples", {}, 5, {}},
      {"only samples before the line", {raw(-10, 0), raw(-5, 50)}, 5, {}},
      {"not-a-number and far-off distances are skipped",
       {raw(0, 0), raw(nan, 30), raw(1e9f, 40), raw(std::numeric_limits<float>::infinity(), 45), raw(10, 100)},
       5,
       {grid(0, 0), grid(5, 50), grid(10, 100)}},
      {"another step", {raw(0, 0), raw(5, 50)}, 2.5, {grid(0, 0), grid(2.5, 25), grid(5, 50)}},
      {"a step of zero", {raw(0, 0), raw(10, 100)}, 0, {}},
      {"a negative step", {raw(0, 0), raw(10, 100)}, -5, {}},
      {"a step that is not a number", {raw(0, 0), raw(10, 100)}, nan, {}},
  };
  for (const Case& c : cases) {
    expectGrid(ToGrid(c.points, c.step), c.want, c.name);
  }
}

// A lap of 5 km sampled at 60 Hz at varying speed, its samples nowhere on
// the grid: every grid distance once, computed rather than summed (no drift
// after a thousand steps), lap time rising with distance.
TEST(ToGridTest, AFiveKilometreLapGivesAPointEveryFiveMetres) {
  std::vector<RawPoint> samples;
  double d = 0;
  uint32_t t = 0;
  for (int i = 0;; ++i) {
    samples.push_back(raw(static_cast<float>(d), t));
    if (d >= 5000) break;                                     // the line again
    const double speed = 30 + 50 * (1 + std::sin(i / 90.0));  // m/s
    d += speed / 60;
    t += 17;
  }
  const auto g = ToGrid(samples);
  ASSERT_EQ(g.size(), 1001u);
  for (size_t i = 0; i < g.size(); ++i) {
    ASSERT_EQ(g[i].Distance, 5.0f * static_cast<float>(i)) << "point " << i;
    if (i > 0) {
      ASSERT_GE(g[i].LapTimeMs, g[i - 1].LapTimeMs) << "point " << i;
    }
  }
}

TEST(ToGridTest, StopsAtTheTraceBound) {
  const std::vector<RawPoint> samples{raw(0, 0), raw(1000, 100)};
  EXPECT_EQ(ToGrid(samples, 0.01f).size(), kMaxTracePoints);
}

}  // namespace
}  // namespace rozi::historytest
