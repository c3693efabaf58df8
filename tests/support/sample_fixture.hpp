// A fully populated Sample: every field set to a value that exercises its
// encoding (fractions, negatives, large counters, every packet type counted).
#pragma once

#include "telemetry/live_state.hpp"

namespace rozi::testsupport {

// Builds one Sample from fixed values, with i choosing its place in a series: each step moves both
// wall times by 100 ms and SessionTime by a whole second, while the other values stay put except
// PacketsTotal, which a negative i leaves at its base.
inline telemetry::Sample FullSample(int i = 0) {
  telemetry::Sample s;
  // Widened before multiplying, since a 32-bit product would overflow from i = 22.
  s.CapturedAt = base::WallTime::FromUnixNanos(1'784'000'000'123'456'789 + int64_t{i} * 100'000'000);
  auto& st = s.State;
  st.Connected = true;
  st.LastPacketAt = base::WallTime::FromUnixNanos(1'784'000'000'100'000'000 + int64_t{i} * 100'000'000);
  // The base is 2^53 + 1, which a double cannot hold, so a detour through double would change it.
  st.PacketsTotal = uint64_t{9'007'199'254'740'993} + static_cast<uint64_t>(i < 0 ? 0 : i);
  st.InvalidPackets = 12;
  st.BytesTotal = uint64_t{4'200'000'000};
  // Type id is counted id + 1 times (type 0 once, type 3 four times), so no two counts match.
  for (uint8_t id = 0; id < telemetry::kPacketTypes; ++id) {
    for (int k = 0; k <= id; ++k) st.PacketCounts.Add(id);
  }
  st.SessionUID = "18446744073709551615-2";
  st.SourceSessionUID = "18446744073709551615";
  st.SessionGeneration = 2;
  // The float is rounded first and then widened: 1234.567f becomes 1234.5670166015625, not
  // 1234.567.
  st.SessionTime = static_cast<double>(1234.567f) + i;
  // Above INT32_MAX, so it fits only unsigned in 32 bits.
  st.FrameID = 4'000'000'000U;
  st.TrackID = 7;
  st.TrackName = "Silverstone";
  st.TrackLength = 5891;
  st.SessionType = "Race";
  st.SessionTimeLeft = 3600;
  st.Weather = 2;
  st.TrackTemp = -10;
  st.AirTemp = 18;
  st.Lap = 12;
  st.Position = 3;
  st.LapTimeMS = 61'234;
  st.LastLapTimeMS = 90'876;
  st.LapDistance = static_cast<double>(2345.678f);
  st.LapInvalid = true;
  st.PitStatus = 1;
  st.SpeedTrap = static_cast<double>(312.4f);
  st.Speed = 287;
  st.Throttle = static_cast<double>(0.8f);
  st.Brake = static_cast<double>(0.05f);
  st.Steer = static_cast<double>(-0.125f);
  st.Gear = 7;
  st.RPM = 11'250;
  st.StraightMode = true;
  st.WorldX = static_cast<double>(-412.75f);
  st.WorldY = static_cast<double>(3.1f);
  st.WorldZ = static_cast<double>(1021.3f);
  st.GForceLat = -0.25;
  // A plain double, without the float rounding of its neighbours.
  st.GForceLong = 1.234;
  st.Yaw = static_cast<double>(-1.5707964f);
  st.FuelInTank = static_cast<double>(42.17f);
  st.FuelLaps = static_cast<double>(12.6f);
  st.TyreCompound = 16;
  st.TyreAge = 9;
  st.ERSStore = static_cast<double>(3'456'789.5f);
  st.ERSDeployed = static_cast<double>(1'234'567.2f);
  // Four different values, so swapped wheels would show.
  st.TyreWear = {static_cast<double>(12.5f), static_cast<double>(13.25f), static_cast<double>(9.1f),
                 static_cast<double>(8.7f)};
  st.BrakeTemps = {512, 498, 620, 611};
  st.TyreTemps = {95, 96, 101, 99};
  st.WingDamage = 60;
  st.FloorDamage = 4;
  st.EngineDamage = 11;
  st.GearboxDamage = 7;
  st.LastError = "Car Telemetry size 1445, expected 1448";
  return s;
}

}  // namespace rozi::testsupport
