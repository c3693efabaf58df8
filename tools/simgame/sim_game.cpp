// The simulated session. The track is a loop of straights and constant-radius
// turns scaled to the real circuit's length; a speed profile (cornering limit,
// then braking and acceleration limits) gives every car its speed along it, and
// throttle, brake, gear, engine speed, g-forces, fuel, tyres, brakes and ERS
// follow from that speed and its change, so the values agree with each other.
#include "simgame/sim_game.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "simgame/packet_builder.hpp"
#include "telemetry/catalogue.hpp"

namespace rozi::simgame {

using namespace telemetry;

namespace {

constexpr double kG = 9.81;
constexpr double kTopSpeed = 95.0;       // m/s, about 340 km/h
constexpr double kBrakeDecel = 38.0;     // m/s², close to 4 g
// Target spacing. Track stretches it slightly so that a whole number of intervals fits the lap
// exactly.
constexpr double kPointSpacing = 2.0;    // metres between points of the racing line
constexpr double kFuelPerLap = 1.7;      // kg
// Serves as two limits: what the store can hold, and what one lap may deploy.
constexpr double kErsCapacity = 4.0e6;   // J
// Used both for deployment and for recovery at full brake. At 60 frames per second it moves 2000 J
// per frame.
constexpr double kErsPower = 120e3;      // W
constexpr double kSessionLength = 7200;  // s, the race's time limit

// Approximate lengths in metres, by track id; 0 where the table has no track.
constexpr std::array<uint16_t, 43> kTrackLengths{
    5278, 5842, 5451, 5412, 4657, 3337, 4361, 5891, 4574, 4381, 7004, 5793, 4940, 5807, 5281,
    5513, 4309, 4318, 5848, 4304, 6003, 3543, 2975, 3702, 2243, 5607, 4259, 4909, 4653, 6174,
    5412, 6201, 5419, 5470, 0,    0,    0,    0,    0,    5891, 4318, 4259, 5470,
};

// Negative ids, ids past the table and zero entries fall back to 5000 m, so Track never gets a
// length of 0 to divide by.
uint16_t trackLength(int8_t id) {
  if (id >= 0 && static_cast<size_t>(id) < kTrackLengths.size() && kTrackLengths[static_cast<size_t>(id)] != 0) {
    return kTrackLengths[static_cast<size_t>(id)];
  }
  return 5000;
}

// One lap as pieces: a straight (angle 0, size = share of the lap) or a turn
// (angle in degrees, positive to the right; size = radius as a share of the
// lap). The angles add up to one full turn.
struct Piece {
  double angleDeg;
  double size;
};
// The sizes need not add up to 1, because Track divides by their total length, about 0.804 here.
// The angles must still sum to 360 degrees when a piece is edited, or the lap ends facing the
// wrong way.
constexpr std::array<Piece, 18> kLayout{{
    {0, 0.14},
    {90, 0.010},
    {0, 0.06},
    {-40, 0.020},
    {60, 0.015},
    {0, 0.10},
    {150, 0.004},
    {0, 0.12},
    {-30, 0.030},
    {30, 0.030},
    {0, 0.05},
    {75, 0.008},
    {0, 0.09},
    {-90, 0.006},
    {95, 0.006},
    {0, 0.07},
    {20, 0.020},
    {0, 0.05},
}};

// A turn's length is its arc, the angle in radians times the radius: 90 degrees at 0.010 gives
// about 0.0157 of a lap before scaling.
double pieceLength(const Piece& p) {
  return p.angleDeg == 0 ? p.size : std::abs(p.angleDeg) * std::numbers::pi / 180.0 * p.size;
}

// Grip grows with speed through downforce: a_lat = 20 + 0.004 v² m/s².
double cornerSpeed(double curvature) {
  if (curvature == 0) return kTopSpeed;
  const double radius = 1.0 / std::abs(curvature);
  // The formula below solves v²/r = 20 + 0.004 v² for v, and its denominator reaches zero at r =
  // 250. Returning early keeps the division and the root valid; the result is unchanged, since the
  // cap already applies from about 161 m. A 50 m radius gives sqrt(1000 / 0.8), about 35 m/s.
  if (radius >= 240) return kTopSpeed;
  return std::min(kTopSpeed, std::sqrt(20.0 * radius / (1.0 - 0.004 * radius)));
}

// Traction-limited at low speed, drag-limited near the top.
double acceleration(double v) { return std::max(0.3, 13.0 * (1.0 - (v / kTopSpeed) * (v / kTopSpeed))); }

// Brings an angle into -pi to pi by whole turns, one per pass, so it suits inputs that are at most
// a few turns out.
double wrapAngle(double a) {
  while (a > std::numbers::pi) a -= 2 * std::numbers::pi;
  while (a < -std::numbers::pi) a += 2 * std::numbers::pi;
  return a;
}

// The racing line as a closed table of points. Point i lies i * spacing metres after the line, and
// the point after the last is point 0. The constructor fills the table and the const lookups read
// it at any distance, including the negative ones of the grid.
struct Track {
  double length = 0;
  double spacing = 0;
  // Parallel arrays with one entry per point: position in metres, heading in radians, curvature in
  // 1/m (positive to the right) and speed limit in m/s.
  std::vector<double> x, z, yaw, curvature, speed;

  explicit Track(double metres) : length(metres) {
    double raw = 0;
    for (const auto& p : kLayout) raw += pieceLength(p);
    const double scale = metres / raw;
    const auto n = static_cast<size_t>(metres / kPointSpacing);
    // Dividing by the truncated count makes n intervals cover the lap exactly: 5891 m gives 2945
    // points spaced 2.0003 m apart.
    spacing = metres / static_cast<double>(n);
    x.resize(n);
    z.resize(n);
    yaw.resize(n);
    curvature.resize(n);
    speed.resize(n);

    // Walk the pieces; the heading turns by the piece's curvature per metre.
    size_t piece = 0;
    double pieceEnd = pieceLength(kLayout[0]) * scale;
    double px = 0, pz = 0, heading = 0;
    for (size_t i = 0; i < n; ++i) {
      const double s = static_cast<double>(i) * spacing;
      // Looks at the middle of the interval, so a step takes the curvature of the piece that holds
      // most of it. The second test keeps rounding at the end of the lap from running past the
      // last piece.
      while (s + spacing / 2 > pieceEnd && piece + 1 < kLayout.size()) {
        ++piece;
        pieceEnd += pieceLength(kLayout[piece]) * scale;
      }
      const Piece& p = kLayout[piece];
      // Curvature is one over the scaled radius, signed by the direction of the turn.
      const double k = p.angleDeg == 0 ? 0.0 : (p.angleDeg > 0 ? 1.0 : -1.0) / (p.size * scale);
      x[i] = px;
      z[i] = pz;
      curvature[i] = k;
      // Stepping along the heading at mid-interval follows the chord of the arc; the heading at
      // the start would drift outwards in turns. Heading 0 points along +z, and positive headings
      // lean towards +x.
      const double mid = heading + k * spacing / 2;
      px += spacing * std::sin(mid);
      pz += spacing * std::cos(mid);
      heading += k * spacing;
    }
    // The pieces leave a small gap at the line; spread its closing over the lap.
    for (size_t i = 0; i < n; ++i) {
      // After the walk, px and pz hold the end point's offset from the start at (0, 0). Point 0
      // does not move, and a point n would land exactly on it.
      const double share = static_cast<double>(i) / static_cast<double>(n);
      x[i] -= px * share;
      z[i] -= pz * share;
    }
    for (size_t i = 0; i < n; ++i) {
      // Adding n before subtracting 1 keeps the unsigned index from wrapping below zero at i = 0.
      const size_t prev = (i + n - 1) % n, next = (i + 1) % n;
      // Taken from the neighbours after the gap is closed, so the heading agrees with the
      // positions that are sent. The x difference comes first because heading 0 is +z.
      yaw[i] = std::atan2(x[next] - x[prev], z[next] - z[prev]);
    }

    for (size_t i = 0; i < n; ++i) speed[i] = cornerSpeed(curvature[i]);
    // Braking before each corner, acceleration out of it; twice round, so the
    // limits carry across the line.
    for (int round = 0; round < 2; ++round) {
      // Runs backwards, so the limit of the point ahead is already lowered when it is used. From
      // v² = u² + 2ad, a point one 2 m step before a 30 m/s point may be at most about 32.4 m/s.
      for (size_t k = n; k-- > 0;) {
        const double after = speed[(k + 1) % n];
        speed[k] = std::min(speed[k], std::sqrt(after * after + 2 * kBrakeDecel * spacing));
      }
      // Runs forwards for the same reason: 30 m/s at one point allows about 30.8 m/s at the next.
      // The floor of 0.3 in acceleration() lets the limit keep creeping up near top speed.
      for (size_t k = 0; k < n; ++k) {
        const double before = speed[(k + n - 1) % n];
        speed[k] = std::min(speed[k], std::sqrt(before * before + 2 * acceleration(before) * spacing));
      }
    }
  }

  // Position along the lap as point index and fraction, for any distance.
  std::pair<size_t, double> locate(double s) const {
    // fmod keeps the sign of its input, so a grid position of -5 m becomes length - 5, just before
    // the line.
    double d = std::fmod(s, length);
    if (d < 0) d += length;
    const double f = d / spacing;
    // Rounding can bring f up to the number of points. The cap then gives the last point with
    // fraction 1, which lerp reads as point 0.
    const auto i = std::min(static_cast<size_t>(f), x.size() - 1);
    return {i, f - static_cast<double>(i)};
  }
  double lerp(const std::vector<double>& v, double s) const {
    const auto [i, f] = locate(s);
    return v[i] + (v[(i + 1) % v.size()] - v[i]) * f;
  }
  double SpeedAt(double s) const { return lerp(speed, s); }
  // Takes the value of the point behind without blending, so curvature changes in steps where
  // pieces meet.
  double CurvatureAt(double s) const { return curvature[locate(s).first]; }
  double X(double s) const { return lerp(x, s); }
  double Z(double s) const { return lerp(z, s); }
  // Invented hills: both sines complete whole periods per lap, so the height meets itself at the
  // line. It stays within 8 m of zero.
  double Y(double s) const {
    const double a = 2 * std::numbers::pi * s / length;
    return 6 * std::sin(a) + 2 * std::sin(3 * a + 1);
  }
  double YawAt(double s) const {
    const auto [i, f] = locate(s);
    // Turns the short way between two headings. From 3.1 to -3.1 the plain difference is -6.2,
    // which wraps to about 0.083 instead of swinging almost a full turn.
    return wrapAngle(yaw[i] + wrapAngle(yaw[(i + 1) % yaw.size()] - yaw[i]) * f);
  }
};

// Gear top speeds in km/h; the engine revs to 11800 at each.
constexpr std::array<double, 9> kGearTop{0, 98, 132, 163, 194, 224, 256, 290, 360};
constexpr double kRevLimit = 11800;
constexpr double kIdle = 4000;

// State of one car, carried from frame to frame. advance() changes it, rankCars() sets the
// position, and the fill methods turn it into packet values.
struct Car {
  double pace = 1;  // share of the racing line's speed this car manages
  double s = 0;     // metres into the lap; negative on the grid, before the line
  // Lap 1 includes the run from the grid: crossing distance 0 changes nothing, and the lap ends
  // when s reaches the track length.
  int lap = 1;
  double lapStart = 0;
  uint32_t lastLapMs = 0;
  double speed = 0;  // m/s
  double accel = 0;  // m/s²
  double curvature = 0;
  double throttle = 0, brake = 0;
  int gear = 1;
  double rpm = kIdle;
  double fuel = 105;
  double ersStore = kErsCapacity;
  double ersDeployedLap = 0;
  // Worn share of each tyre, 0 for new; fillDamage() turns it into percent. The wheel arrays run
  // RL, RR, FL, FR.
  std::array<double, 4> wear{};
  std::array<double, 4> tyreTemp{};
  std::array<double, 4> brakeTemp{};
  double speedTrap = 0;
  uint8_t tyreAge = 0;
  bool lapInvalid = false;
  double invalidFrom = -1;  // lap distance where this lap goes wide; negative: it will not
  uint8_t position = 0;
  // Metres driven since the session began, never reduced at the line; gearbox and engine damage
  // are derived from it.
  double travelled = 0;
};

// A valid lap completed in the current frame, a candidate for the fastest-lap event.
struct LapEvent {
  size_t car;
  uint32_t ms;
};

}  // namespace

struct SimGame::Impl {
  SimOptions opts;
  Track track;
  uint16_t trackMetres;
  size_t activeCars;
  std::mt19937_64 rng;
  std::vector<Car> cars;
  // Sets the packet rates and the overall frame identifier, so neither jumps back at a restart.
  // The counter below sets session time and the frame identifier.
  uint64_t frame = 0;         // frames played, restarts included
  uint64_t sessionFrame = 0;  // frames of the current session
  int restarts = 0;
  uint32_t bestLapMs = 0;
  uint8_t weather = 0;
  int8_t trackTemp = 30, airTemp = 22;
  // Next car that the Session History and Tyre Sets packets describe; both walk round the field.
  size_t historyCar = 0, tyreSetCar = 0;
  std::vector<LapEvent> laps;  // kept between frames so a frame allocates nothing
  std::vector<size_t> order;

  // One builder per packet type, reused through Reset(). The view handed to emit points into its
  // buffer and is overwritten the next time that type is filled.
  PacketBuilder motion{PacketId::kMotion}, session{PacketId::kSession}, lapData{PacketId::kLapData},
      event{PacketId::kEvent}, participants{PacketId::kParticipants}, setups{PacketId::kCarSetups},
      telemetry{PacketId::kCarTelemetry}, status{PacketId::kCarStatus}, classification{PacketId::kFinalClassification},
      damage{PacketId::kCarDamage}, history{PacketId::kSessionHistory}, tyreSets{PacketId::kTyreSets},
      motionEx{PacketId::kMotionEx}, lapPositions{PacketId::kLapPositions}, telemetry2{PacketId::kCarTelemetry2};

  // The field has 20 cars, or more if the player's index needs it: index 22 gives 23 cars. The
  // index must stay below 24, where the builder's setters abort.
  explicit Impl(const SimOptions& o)
      : opts(o),
        track(trackLength(o.TrackId)),
        trackMetres(trackLength(o.TrackId)),
        activeCars(std::max<size_t>(20, size_t{o.PlayerCarIndex} + 1)),
        rng(o.SessionUID ^ 0x5851f42d4c957f2dULL) {
    // dt() and due() divide by the rate, so 0 is replaced before either runs.
    if (opts.Rate == 0) opts.Rate = 60;
    beginSession();
  }

  double dt() const { return 1.0 / opts.Rate; }
  double sessionTime() const { return static_cast<double>(sessionFrame) * dt(); }

  // All randomness comes from this one generator, so the order of calls is part of the result: an
  // added or moved draw changes everything after it for the same UID.
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }

  // Puts everything that belongs to a session back to its start. The generator, the overall frame
  // count and the restart count carry on, so a restarted session draws a new grid and new paces.
  void beginSession() {
    sessionFrame = 0;
    bestLapMs = 0;
    weather = uniform(0, 1) < 0.7 ? uint8_t{0} : uint8_t{1};
    trackTemp = static_cast<int8_t>(uniform(26, 42));
    airTemp = static_cast<int8_t>(trackTemp - static_cast<int>(uniform(6, 12)));
    cars.assign(activeCars, Car{});
    std::vector<size_t> grid(activeCars);
    for (size_t i = 0; i < activeCars; ++i) grid[i] = i;
    // After the shuffle, grid[slot] is the index of the car starting there, so car index and
    // starting place are unrelated.
    std::shuffle(grid.begin(), grid.end(), rng);
    for (size_t slot = 0; slot < activeCars; ++slot) {
      Car& c = cars[grid[slot]];
      // Slot 0 stands 5 m before the line and each further slot 8 m behind the one ahead; slot 19
      // is at -157 m.
      c.s = -(static_cast<double>(slot) * 8.0 + 5.0);
      c.pace = grid[slot] == opts.PlayerCarIndex ? playerPace(1) : uniform(0.975, 1.0);
      c.tyreTemp.fill(80);
      c.brakeTemp.fill(300);
      // The first frame is sent without ranking, so the starting order must be written here.
      c.position = static_cast<uint8_t>(slot + 1);
      planLap(c);
    }
  }

  double playerPace(int lap) const {
    if (opts.PlayerPaces.empty()) return 0.99;
    // Lap numbers below 1 count as lap 1, and laps past the list use its last entry: with {0.9,
    // 0.95}, lap 2 and lap 7 both run at 0.95.
    const size_t i = std::min(static_cast<size_t>(std::max(lap, 1) - 1), opts.PlayerPaces.size() - 1);
    return opts.PlayerPaces[i];
  }

  // One lap in twelve has a moment off the track somewhere.
  void planLap(Car& c) { c.invalidFrom = uniform(0, 1) < 1.0 / 12 ? uniform(0, 0.9) * track.length : -1; }

  // Moves one car by one frame; now is the session time at the end of it. The speed comes first,
  // and pedals, gear and wear are derived from it. The lap change comes last, because the speed
  // trap and the invalid-lap test need the distance before it wraps.
  void advance(Car& c, double now) {
    const double h = dt();
    const double v0 = c.speed;
    const double limit = track.SpeedAt(c.s) * c.pace;
    // Only gaining speed is limited here. Braking needs no limit of its own, since the profile
    // already falls at the braking rate ahead of each corner and the car follows it down.
    const double v = std::min(limit, v0 + acceleration(v0) * h);
    c.speed = v;
    c.accel = (v - v0) / h;
    const double before = c.s;
    c.s += v * h;
    c.travelled += v * h;
    c.curvature = track.CurvatureAt(c.s);

    // At top speed the acceleration is close to zero; without this test the car would show part
    // throttle on a straight. The 2% margin covers the last slow gain.
    const bool flatOut = limit >= kTopSpeed * c.pace * 0.98;
    if (c.accel < -1.0) {
      // Half the braking limit, -19 m/s², gives 0.5. The floor of 0.15 keeps light braking
      // visible.
      c.brake = std::clamp(-c.accel / kBrakeDecel, 0.15, 1.0);
      c.throttle = 0;
    } else if (c.accel > 0.5 || flatOut) {
      c.throttle = 1;
      c.brake = 0;
    } else {
      c.throttle = std::clamp(0.25 + 0.7 * v / kTopSpeed, 0.0, 1.0);
      c.brake = 0;
    }

    const double kmh = v * 3.6;
    // Picks the lowest gear whose top speed is not exceeded, with 8 as the fallback. At 200 km/h
    // that is gear 5, at about 10500 rpm. The gear is never 0, so the division by its top speed
    // below is valid.
    c.gear = 8;
    for (int g = 1; g <= 8; ++g) {
      if (kmh <= kGearTop[static_cast<size_t>(g)]) {
        c.gear = g;
        break;
      }
    }
    c.rpm = std::clamp(kRevLimit * kmh / kGearTop[static_cast<size_t>(c.gear)], kIdle, kRevLimit);

    // Fuel, ERS, tyres and brakes follow the driving.
    const double metres = v * h;
    // The last factor runs from about 0.44 off the throttle to 1.25 at full throttle, and is 1 at
    // a throttle of about 0.69, where a lap burns exactly kFuelPerLap.
    c.fuel = std::max(0.0, c.fuel - kFuelPerLap / track.length * metres * (0.35 + 0.65 * c.throttle) / 0.8);
    // Deployment out of corners and up to the top of the straights; recovery
    // under braking (MGU-K) and from the exhaust at full power (MGU-H).
    if (c.throttle >= 0.99 && kmh > 120 && kmh < 290 && c.ersDeployedLap < kErsCapacity) {
      // Takes no more than the store holds, so it cannot go negative.
      const double e = std::min(kErsPower * h, c.ersStore);
      c.ersStore -= e;
      c.ersDeployedLap += e;
    }
    // Between 250 and 290 km/h at full throttle, deployment and this 40 kW run together, a net
    // drain of 80 kW.
    const double recovered = kErsPower * c.brake + (c.throttle >= 0.99 && kmh > 250 ? 40e3 : 0.0);
    c.ersStore = std::min(kErsCapacity, c.ersStore + recovered * h);
    const double gLat = v * v * c.curvature / kG;
    const double gLong = c.accel / kG;
    // Wheel order RL, RR, FL, FR; a right turn loads the left side.
    constexpr std::array<double, 4> bias{1.05, 1.0, 0.95, 1.1};
    const std::array<bool, 4> left{true, false, true, false};
    for (size_t w = 0; w < 4; ++w) {
      // True for a left wheel in a right turn and for a right wheel in a left one. On a straight
      // the choice has no effect, as it is multiplied by a lateral g of 0.
      const double outer = (gLat > 0) == left[w] ? 1.3 : 0.7;
      // Wear per metre scaled by load: running straight at steady speed costs 0.025 * 0.6, or 1.5%
      // per lap, before the wheel's bias.
      c.wear[w] +=
          0.025 / track.length * metres * (0.6 + 0.25 * std::abs(gLat) * outer + 0.15 * std::abs(gLong)) * bias[w];
      const double tyreTarget = 82 + 6 * std::abs(gLat) * outer + 4 * std::abs(gLong) + 6 * c.throttle;
      // Moves towards the target with a time constant of 2 s. The cap at 1 prevents overshoot when
      // a frame is longer than the time constant, which the 0.5 s of the brakes can meet at low
      // rates.
      c.tyreTemp[w] += (tyreTarget - c.tyreTemp[w]) * std::min(1.0, h / 2.0);
      const double brakeTarget = (250 + 750 * c.brake) * (w >= 2 ? 1.15 : 1.0);
      // Brakes heat ten times faster than they cool.
      const double tau = brakeTarget > c.brakeTemp[w] ? 0.5 : 5.0;
      c.brakeTemp[w] += (brakeTarget - c.brakeTemp[w]) * std::min(1.0, h / tau);
    }

    // Lies on the first straight, which takes about 17% of the lap once the layout is scaled.
    const double trap = 0.16 * track.length;
    // Comparing both ends of the step catches the crossing once per lap at any frame rate. The
    // best value is kept for the whole session.
    if (before < trap && c.s >= trap) c.speedTrap = std::max(c.speedTrap, kmh);
    if (c.invalidFrom >= 0 && c.s >= c.invalidFrom) c.lapInvalid = true;

    if (c.s >= track.length) {
      // Keeps the metres driven past the line, so no distance is lost between laps.
      c.s -= track.length;
      const auto ms = static_cast<uint32_t>(std::lround((now - c.lapStart) * 1000));
      // An invalid lap still becomes the last lap time but cannot be the fastest. The subtraction
      // recovers the car's index, so c must be an element of cars.
      if (!c.lapInvalid) laps.push_back(LapEvent{static_cast<size_t>(&c - cars.data()), ms});
      c.lastLapMs = ms;
      c.lapStart = now;
      c.lap += 1;
      // The player changes pace at the line; the other cars keep the pace drawn at the start of
      // the session.
      if (static_cast<size_t>(&c - cars.data()) == opts.PlayerCarIndex) c.pace = playerPace(c.lap);
      c.ersDeployedLap = 0;
      c.lapInvalid = false;
      c.tyreAge = static_cast<uint8_t>(std::min(255, c.tyreAge + 1));
      planLap(c);
    }
  }

  // More laps ranks first, then distance into the lap. Needs the whole field advanced to the same
  // frame, or cars would be compared at different times.
  void rankCars() {
    order.resize(cars.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (cars[a].lap != cars[b].lap) return cars[a].lap > cars[b].lap;
      return cars[a].s > cars[b].s;
    });
    for (size_t p = 0; p < order.size(); ++p) cars[order[p]].position = static_cast<uint8_t>(p + 1);
  }

  HeaderFields header() const {
    HeaderFields h;
    h.SessionUID = opts.SessionUID;
    h.SessionTime = static_cast<float>(sessionTime());
    h.FrameIdentifier = static_cast<uint32_t>(sessionFrame);
    h.OverallFrameIdentifier = static_cast<uint32_t>(frame);
    h.PlayerCarIndex = opts.PlayerCarIndex;
    return h;
  }

  // How often a packet type goes out in frame n: `num/den` per second.
  uint64_t due(uint64_t n, uint64_t num, uint64_t den) const {
    // Sends one of each type in the very first frame, so a receiver need not wait for the slow
    // ones.
    if (n == 0) return 1;
    const uint64_t per = den * opts.Rate;
    // Counts the sending times that fall within this frame by whole-number division, so rates do
    // not drift. At 60 frames per second, 2 per second falls on frames 30, 60 and so on. When the
    // rate is below the packet rate the result exceeds 1, hence the loops in step().
    return n * num / per - (n - 1) * num / per;
  }

  void sendEvent(const Emit& emit, const HeaderFields& h, const char* code) {
    event.Reset(h).EventCode(code);
    emit(event.View());
  }

  // Fills the packets that go out in each frame, all from the same car state. Reset() clears the
  // bodies first, so records beyond the field stay zero.
  void fillPerFrame(const HeaderFields& h) {
    motion.Reset(h);
    lapData.Reset(h);
    telemetry.Reset(h);
    status.Reset(h);
    telemetry2.Reset(h);
    motionEx.Reset(h);
    const double now = sessionTime();
    for (size_t i = 0; i < cars.size(); ++i) {
      const Car& c = cars[i];
      const double gLat = c.speed * c.speed * c.curvature / kG;
      motion.Motion(
          i, MotionCar{
                 .WorldX = static_cast<float>(track.X(c.s)),
                 .WorldY = static_cast<float>(track.Y(c.s)),
                 .WorldZ = static_cast<float>(track.Z(c.s)),
                 .GForceLateral = static_cast<int16_t>(std::lround(std::clamp(gLat, -6.0, 6.0) * 1000)),
                 .GForceLongitudinal = static_cast<int16_t>(std::lround(std::clamp(c.accel / kG, -6.0, 6.0) * 1000)),
                 .Yaw = static_cast<float>(track.YawAt(c.s)),
             });
      lapData.LapData(i, LapDataCar{
                             .LastLapTimeMS = c.lastLapMs,
                             .CurrentLapTimeMS = static_cast<uint32_t>(std::lround((now - c.lapStart) * 1000)),
                             .LapDistance = static_cast<float>(c.s),
                             .CarPosition = c.position,
                             .CurrentLapNum = static_cast<uint8_t>(std::min(c.lap, 255)),
                             .PitStatus = 0,
                             .CurrentLapInvalid = c.lapInvalid ? uint8_t{1} : uint8_t{0},
                             .SpeedTrapFastestSpeed = static_cast<float>(c.speedTrap),
                         });
      // Steering is proportional to curvature: a 100 m radius gives 0.25, and 25 m or tighter
      // gives full lock.
      CarTelemetryCar t{
          .Speed = static_cast<uint16_t>(std::lround(c.speed * 3.6)),
          .Throttle = static_cast<float>(c.throttle),
          .Steer = static_cast<float>(std::clamp(c.curvature * 25, -1.0, 1.0)),
          .Brake = static_cast<float>(c.brake),
          .Gear = static_cast<int8_t>(c.gear),
          .EngineRPM = static_cast<uint16_t>(std::lround(c.rpm)),
      };
      for (size_t w = 0; w < 4; ++w) {
        t.BrakesTemperature[w] = static_cast<uint16_t>(std::lround(c.brakeTemp[w]));
        t.TyresSurfaceTemperature[w] = static_cast<uint8_t>(std::lround(c.tyreTemp[w]));
      }
      telemetry.CarTelemetry(i, t);
      status.CarStatus(i, CarStatusCar{
                              .FuelInTank = static_cast<float>(c.fuel),
                              .FuelRemainingLaps = static_cast<float>(c.fuel / kFuelPerLap),
                              .ActualTyreCompound = 18,
                              .TyresAgeLaps = c.tyreAge,
                              .ERSStoreEnergy = static_cast<float>(c.ersStore),
                              .ERSDeployedThisLap = static_cast<float>(c.ersDeployedLap),
                          });
      // The distance test above 0 keeps the mode off while a car is still on the grid side of the
      // line.
      const bool drs = c.throttle >= 1 && c.s > 0 && c.s < 0.14 * track.length;
      telemetry2.CarTelemetry2(
          i, CarTelemetry2Car{.StraightModeActive = 0, .StraightModeState = drs ? uint8_t{1} : uint8_t{0}});
    }
  }

  // Tyre wear goes from share to percent, capped at 100. Gearbox and engine damage grow by 1% per
  // 10 and per 8 laps of distance: 80 laps give 8 and 10.
  void fillDamage(const HeaderFields& h) {
    damage.Reset(h);
    for (size_t i = 0; i < cars.size(); ++i) {
      const Car& c = cars[i];
      CarDamageCar d{
          .FloorDamage = 0,
          .GearBoxDamage = static_cast<uint8_t>(std::min(100.0, c.travelled / track.length / 10)),
          .EngineDamage = static_cast<uint8_t>(std::min(100.0, c.travelled / track.length / 8)),
      };
      for (size_t w = 0; w < 4; ++w) d.TyresWear[w] = static_cast<float>(std::min(100.0, c.wear[w] * 100));
      damage.CarDamage(i, d);
    }
  }

  void fillSession(const HeaderFields& h) {
    session.Reset(h).Session(SessionInfo{
        .Weather = weather,
        .TrackTemperature = trackTemp,
        .AirTemperature = airTemp,
        .TrackLength = trackMetres,
        .SessionType = 15,  // race
        .TrackId = opts.TrackId,
        .SessionTimeLeft = static_cast<uint16_t>(std::max(0.0, kSessionLength - sessionTime())),
    });
  }

  void step(const Emit& emit) {
    // Comes before anything is moved or sent, so a frame belongs wholly to the old session or the
    // new one.
    if (opts.RestartAfter > 0 && sessionTime() >= opts.RestartAfter) {
      beginSession();
      ++restarts;
    }
    laps.clear();
    // The first frame of a session shows the cars standing on the grid; movement starts with the
    // second.
    if (sessionFrame > 0) {
      const double now = sessionTime();
      for (Car& c : cars) advance(c, now);
      rankCars();
    }
    // Built once, after a possible restart, so all datagrams of the frame carry the same time and
    // identifiers.
    const HeaderFields h = header();
    if (sessionFrame == 0) sendEvent(emit, h, "SSTA");
    for (const LapEvent& l : laps) {
      // Needs a strictly faster time; an equal one is not announced. If two cars improve in the
      // same frame, the lower index is tested first and both may be sent.
      if (bestLapMs != 0 && l.ms >= bestLapMs) continue;
      bestLapMs = l.ms;
      event.Reset(h).EventCode("FTLP").FastestLap(static_cast<uint8_t>(l.car), static_cast<float>(l.ms) / 1000.0F);
      emit(event.View());
    }

    // Counts across restarts, so a restart does not disturb the packet rates.
    const uint64_t n = frame;
    for (uint64_t k = due(n, 2, 1); k > 0; --k) {
      fillSession(h);
      emit(session.View());
    }
    if (due(n, 1, 5) > 0) {
      participants.Reset(h).NumCars(static_cast<uint8_t>(activeCars));
      emit(participants.View());
    }
    fillPerFrame(h);
    emit(motion.View());
    emit(lapData.View());
    emit(telemetry.View());
    emit(status.View());
    emit(motionEx.View());
    emit(telemetry2.View());
    for (uint64_t k = due(n, 10, 1); k > 0; --k) {
      fillDamage(h);
      emit(damage.View());
    }
    // At 20 per second, a field of 20 cars is covered once a second.
    for (uint64_t k = due(n, 20, 1); k > 0; --k) {
      history.Reset(h).AboutCar(static_cast<uint8_t>(historyCar));
      historyCar = (historyCar + 1) % activeCars;
      emit(history.View());
      tyreSets.Reset(h).AboutCar(static_cast<uint8_t>(tyreSetCar));
      tyreSetCar = (tyreSetCar + 1) % activeCars;
      emit(tyreSets.View());
    }
    for (uint64_t k = due(n, 2, 1); k > 0; --k) {
      setups.Reset(h);
      emit(setups.View());
    }
    for (uint64_t k = due(n, 1, 1); k > 0; --k) {
      lapPositions.Reset(h);
      emit(lapPositions.View());
    }
    // Incremented last, so between calls both counters hold the number of frames already played.
    ++frame;
    ++sessionFrame;
  }

  // Moves no car. The counters have already advanced, so the header carries the time one frame
  // after the last one played.
  void finish(const Emit& emit) {
    const HeaderFields h = header();
    sendEvent(emit, h, "SEND");
    classification.Reset(h).NumCars(static_cast<uint8_t>(activeCars));
    emit(classification.View());
  }
};

SimGame::SimGame(const SimOptions& options) : impl_(std::make_unique<Impl>(options)) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
SimGame::~SimGame() = default;

void SimGame::Step(const Emit& emit) { impl_->step(emit); }
void SimGame::Finish(const Emit& emit) { impl_->finish(emit); }
uint64_t SimGame::Frames() const { return impl_->frame; }
double SimGame::PlayedSeconds() const { return static_cast<double>(impl_->frame) * impl_->dt(); }
double SimGame::SessionTime() const {
  // The counter is already one past the latest frame. The test for 0 covers the time before the
  // first Step(), where subtracting 1 would wrap round.
  return impl_->sessionFrame == 0 ? 0.0 : (static_cast<double>(impl_->sessionFrame - 1)) * impl_->dt();
}
int SimGame::Restarts() const { return impl_->restarts; }
uint16_t SimGame::TrackLength() const { return impl_->trackMetres; }

}  // namespace rozi::simgame
