// ToGrid: a lap's raw samples resampled onto the lap-distance grid, so that
// two laps compare point by point at the same places on the track.
#include <cmath>

#include "history/history.hpp"

namespace rozi::history {

namespace {

double lerp(double a, double b, double f) { return a + (b - a) * f; }

template <class Int>
Int lerpRound(Int a, Int b, double f) {
  // Between a and b, so the rounded value fits Int.
  return static_cast<Int>(std::llround(lerp(static_cast<double>(a), static_cast<double>(b), f)));
}

float lerpFloat(float a, float b, double f) { return static_cast<float>(lerp(a, b, f)); }

GridPoint exactly(const RawPoint& p, double d) {
  return GridPoint{
      static_cast<float>(d), p.LapTimeMs, p.Speed, p.Throttle, p.Brake, p.Steer, p.Gear, p.Rpm, p.WorldX, p.WorldZ};
}

// The grid point at d, a.Distance < d < b.Distance.
GridPoint between(const RawPoint& a, const RawPoint& b, double d) {
  const double f = (d - a.Distance) / (static_cast<double>(b.Distance) - a.Distance);
  GridPoint g;
  g.Distance = static_cast<float>(d);
  g.LapTimeMs = lerpRound(a.LapTimeMs, b.LapTimeMs, f);
  g.Speed = lerpRound(a.Speed, b.Speed, f);
  g.Throttle = lerpFloat(a.Throttle, b.Throttle, f);
  g.Brake = lerpFloat(a.Brake, b.Brake, f);
  g.Steer = lerpFloat(a.Steer, b.Steer, f);
  // A gear is a step, not a slope: the one engaged at the last sample.
  g.Gear = a.Gear;
  g.Rpm = lerpRound(a.Rpm, b.Rpm, f);
  g.WorldX = lerpFloat(a.WorldX, b.WorldX, f);
  g.WorldZ = lerpFloat(a.WorldZ, b.WorldZ, f);
  return g;
}

}  // namespace

std::vector<GridPoint> ToGrid(std::span<const RawPoint> points, float step) {
  std::vector<GridPoint> out;
  if (!std::isfinite(step) || step <= 0) return out;
  const RawPoint* last = nullptr;  // the last point kept
  int64_t k = 0;                   // the next grid point is k * step
  for (const RawPoint& p : points) {
    if (!std::isfinite(p.Distance) || p.Distance < 0 || p.Distance > kMaxLapDistance) continue;
    if (last != nullptr && !(p.Distance > last->Distance)) continue;
    // The first point kept starts the grid at the first grid distance not
    // before it; p.Distance is bounded, so k is too.
    if (last == nullptr) k = static_cast<int64_t>(std::ceil(static_cast<double>(p.Distance) / step));
    // Each grid distance from the number, not by adding steps, so no
    // rounding error builds up along the lap.
    for (double d = static_cast<double>(k) * step; d <= p.Distance; d = static_cast<double>(++k) * step) {
      if (out.size() == kMaxTracePoints) return out;
      if (d == p.Distance) {
        out.push_back(exactly(p, d));
      } else if (last != nullptr) {
        out.push_back(between(*last, p, d));
      }
    }
    last = &p;
  }
  return out;
}

}  // namespace rozi::history
