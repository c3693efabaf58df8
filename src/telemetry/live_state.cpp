// JSON form of LiveState and Sample.
#include "telemetry/live_state.hpp"

namespace rozi::telemetry {

// The number of packet types seen so far, not the length of the table: counters still at zero are
// left out.
size_t PacketCountTable::Size() const {
  size_t n = 0;
  for (const auto c : counts_) n += c != 0 ? 1 : 0;
  return n;
}

namespace {

template <class T>
void writeArray(base::JsonWriter& w, const std::array<T, 4>& a) {
  w.BeginArray();
  for (const T v : a) {
    // Chosen at compile time from the element type, so one template serves both the wear fractions
    // and the whole-number temperatures.
    if constexpr (std::is_floating_point_v<T>) {
      w.Double(v);
    } else {
      w.Int(v);
    }
  }
  w.EndArray();
}

}  // namespace

// Writes members only, without the braces, so the caller must have an object open. That lets
// WriteSample put its capture time in the same object, ahead of the state.
void WriteLiveStateFields(base::JsonWriter& w, const LiveState& s) {
  w.PlainKey(key::kConnected);
  w.Bool(s.Connected);
  w.PlainKey(key::kLastPacketAt);
  w.Time(s.LastPacketAt);
  w.PlainKey(key::kPacketsTotal);
  w.Uint(s.PacketsTotal);
  w.PlainKey(key::kInvalidPackets);
  w.Uint(s.InvalidPackets);
  w.PlainKey(key::kBytesTotal);
  w.Uint(s.BytesTotal);
  w.PlainKey(key::kPacketCounts);
  w.BeginObject();
  // Walking kIdsByName instead of the ids gives the keys in ascending byte order, so "Car Damage"
  // (id 10) comes before "Motion" (id 0).
  for (const uint8_t id : kIdsByName) {
    // Types without a count get no key; the enclosing object is written even if it ends up empty.
    if (!s.PacketCounts.Has(id)) continue;
    w.PlainKey(kCatalogue[id].name);
    w.Uint(s.PacketCounts.Get(id));
  }
  w.EndObject();
  w.PlainKey(key::kSessionUid);
  w.String(s.SessionUID);
  w.PlainKey(key::kSourceSessionUid);
  w.String(s.SourceSessionUID);
  w.PlainKey(key::kSessionGeneration);
  w.Int(s.SessionGeneration);
  w.PlainKey(key::kSessionTime);
  w.Double(s.SessionTime);
  w.PlainKey(key::kFrameId);
  w.Uint(s.FrameID);
  w.PlainKey(key::kTrackId);
  w.Int(s.TrackID);
  w.PlainKey(key::kTrackName);
  w.String(s.TrackName);
  w.PlainKey(key::kTrackLength);
  w.Int(s.TrackLength);
  w.PlainKey(key::kSessionType);
  w.String(s.SessionType);
  w.PlainKey(key::kSessionTimeLeft);
  w.Int(s.SessionTimeLeft);
  w.PlainKey(key::kWeather);
  w.Int(s.Weather);
  w.PlainKey(key::kTrackTemp);
  w.Int(s.TrackTemp);
  w.PlainKey(key::kAirTemp);
  w.Int(s.AirTemp);
  w.PlainKey(key::kLap);
  w.Int(s.Lap);
  w.PlainKey(key::kPosition);
  w.Int(s.Position);
  w.PlainKey(key::kLapTimeMs);
  w.Int(s.LapTimeMS);
  w.PlainKey(key::kLastLapTimeMs);
  w.Int(s.LastLapTimeMS);
  w.PlainKey(key::kLapDistance);
  w.Double(s.LapDistance);
  w.PlainKey(key::kLapInvalid);
  w.Bool(s.LapInvalid);
  w.PlainKey(key::kPitStatus);
  w.Int(s.PitStatus);
  w.PlainKey(key::kSpeedTrap);
  w.Double(s.SpeedTrap);
  w.PlainKey(key::kSpeed);
  w.Int(s.Speed);
  w.PlainKey(key::kThrottle);
  w.Double(s.Throttle);
  w.PlainKey(key::kBrake);
  w.Double(s.Brake);
  w.PlainKey(key::kSteer);
  w.Double(s.Steer);
  w.PlainKey(key::kGear);
  w.Int(s.Gear);
  w.PlainKey(key::kRpm);
  w.Int(s.RPM);
  w.PlainKey(key::kStraightMode);
  w.Bool(s.StraightMode);
  w.PlainKey(key::kWorldX);
  w.Double(s.WorldX);
  w.PlainKey(key::kWorldY);
  w.Double(s.WorldY);
  w.PlainKey(key::kWorldZ);
  w.Double(s.WorldZ);
  w.PlainKey(key::kGForceLat);
  w.Double(s.GForceLat);
  w.PlainKey(key::kGForceLong);
  w.Double(s.GForceLong);
  w.PlainKey(key::kYaw);
  w.Double(s.Yaw);
  w.PlainKey(key::kFuelInTank);
  w.Double(s.FuelInTank);
  w.PlainKey(key::kFuelLaps);
  w.Double(s.FuelLaps);
  w.PlainKey(key::kTyreCompound);
  w.Int(s.TyreCompound);
  w.PlainKey(key::kTyreAge);
  w.Int(s.TyreAge);
  w.PlainKey(key::kErsStore);
  w.Double(s.ERSStore);
  w.PlainKey(key::kErsDeployed);
  w.Double(s.ERSDeployed);
  w.PlainKey(key::kTyreWear);
  writeArray(w, s.TyreWear);
  w.PlainKey(key::kBrakeTemps);
  writeArray(w, s.BrakeTemps);
  w.PlainKey(key::kTyreTemps);
  writeArray(w, s.TyreTemps);
  w.PlainKey(key::kWingDamage);
  w.Int(s.WingDamage);
  w.PlainKey(key::kFloorDamage);
  w.Int(s.FloorDamage);
  w.PlainKey(key::kEngineDamage);
  w.Int(s.EngineDamage);
  w.PlainKey(key::kGearboxDamage);
  w.Int(s.GearboxDamage);
  // The key is absent when there is no error. applyPacket clears the text on each accepted
  // datagram, so its presence tells that the latest datagram was rejected.
  if (!s.LastError.empty()) {
    w.PlainKey(key::kLastError);
    w.String(s.LastError);
  }
}

void WriteLiveState(base::JsonWriter& w, const LiveState& s) {
  w.BeginObject();
  WriteLiveStateFields(w, s);
  w.EndObject();
}

void WriteSample(base::JsonWriter& w, const Sample& s) {
  w.BeginObject();
  w.PlainKey(key::kCapturedAt);
  w.Time(s.CapturedAt);
  WriteLiveStateFields(w, s.State);
  w.EndObject();
}

// Takes the sample by value because it moves the session UID out of it at the end.
SharedSample MakeSharedSample(Sample s) {
  // Encoded into a buffer kept per thread, then copied once at its exact
  // size: 1200 records live in the history, and a reserve for the largest
  // sample in each would cost a fifth of its memory.
  thread_local std::string scratch;
  // Drops the previous sample's text but keeps the memory, so after the first call on a thread the
  // reserve normally has nothing to do.
  scratch.clear();
  scratch.reserve(2048);
  base::JsonWriter w(scratch);
  WriteSample(w, s);
  auto e = std::make_shared<EncodedSample>();
  // A sample that cannot be encoded is still returned, with the writer's error and empty json. The
  // partial text in scratch is not copied.
  if (w.failed()) {
    e->error = w.errorText();
  } else {
    e->json.assign(scratch);
  }
  // Must stay after WriteSample, which still reads the UID from the state; moved any earlier, the
  // JSON could lose it.
  e->sessionUID = std::move(s.State.SessionUID);
  return e;
}

// Copies the stored JSON as it is, with no second encoding. A sample whose encoding failed passes
// its error on to this writer, so the failure shows in the document being written and not as a
// silent gap.
void WriteEncodedSample(base::JsonWriter& w, const EncodedSample& e) {
  if (!e.Encoded()) w.Fail(e.error);
  w.Raw(e.json);
}

}  // namespace rozi::telemetry
