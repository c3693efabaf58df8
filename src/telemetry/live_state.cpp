// JSON form of LiveState and Sample.
#include "telemetry/live_state.hpp"

namespace rozi::telemetry {

// Counts the packet types seen, not the packets: counts of 5, 0 and 2 with the rest zero give 2,
// the number of entries packetCounts gets in the JSON.
size_t PacketCountTable::Size() const {
  size_t n = 0;
  for (const auto c : counts_) n += c != 0 ? 1 : 0;
  return n;
}

namespace {

// The element type picks the number form at compile time: TyreWear holds doubles and goes through
// Double, while BrakeTemps and TyreTemps hold int64_t and go through Int.
template <class T>
void writeArray(base::JsonWriter& w, const std::array<T, 4>& a) {
  w.BeginArray();
  for (const T v : a) {
    if constexpr (std::is_floating_point_v<T>) {
      w.Double(v);
    } else {
      w.Int(v);
    }
  }
  w.EndArray();
}

}  // namespace

// Opens and closes no object itself, so that WriteSample can put a key of its own in front of
// these. A field added to LiveState reaches both the plain state and the samples once it is
// written here.
void WriteLiveStateFields(base::JsonWriter& w, const LiveState& s) {
  w.PlainKey("connected");
  w.Bool(s.Connected);
  w.PlainKey("lastPacketAt");
  w.Time(s.LastPacketAt);
  w.PlainKey("packetsTotal");
  w.Uint(s.PacketsTotal);
  w.PlainKey("invalidPackets");
  w.Uint(s.InvalidPackets);
  w.PlainKey("bytesTotal");
  w.Uint(s.BytesTotal);
  w.PlainKey("packetCounts");
  w.BeginObject();
  // Keys follow the order of kIdsByName, not the numeric packet id. Each id indexes both the
  // counts and kCatalogue, so it must be in range for both. With no packets counted yet, the
  // object is written empty.
  for (const uint8_t id : kIdsByName) {
    if (!s.PacketCounts.Has(id)) continue;
    w.PlainKey(kCatalogue[id].name);
    w.Uint(s.PacketCounts.Get(id));
  }
  w.EndObject();
  w.PlainKey("sessionUid");
  w.String(s.SessionUID);
  w.PlainKey("sourceSessionUid");
  w.String(s.SourceSessionUID);
  w.PlainKey("sessionGeneration");
  w.Int(s.SessionGeneration);
  w.PlainKey("sessionTime");
  w.Double(s.SessionTime);
  w.PlainKey("frameId");
  w.Uint(s.FrameID);
  w.PlainKey("trackId");
  // Stays -1 until a track is set, since 0 is a value of its own; the key is written in either
  // case.
  w.Int(s.TrackID);
  w.PlainKey("trackName");
  w.String(s.TrackName);
  w.PlainKey("trackLength");
  w.Int(s.TrackLength);
  w.PlainKey("sessionType");
  w.String(s.SessionType);
  w.PlainKey("sessionTimeLeft");
  w.Int(s.SessionTimeLeft);
  w.PlainKey("weather");
  w.Int(s.Weather);
  w.PlainKey("trackTemp");
  w.Int(s.TrackTemp);
  w.PlainKey("airTemp");
  w.Int(s.AirTemp);
  w.PlainKey("lap");
  w.Int(s.Lap);
  w.PlainKey("position");
  w.Int(s.Position);
  w.PlainKey("lapTimeMs");
  w.Int(s.LapTimeMS);
  w.PlainKey("lastLapTimeMs");
  w.Int(s.LastLapTimeMS);
  w.PlainKey("lapDistance");
  w.Double(s.LapDistance);
  w.PlainKey("lapInvalid");
  w.Bool(s.LapInvalid);
  w.PlainKey("pitStatus");
  w.Int(s.PitStatus);
  w.PlainKey("speedTrap");
  w.Double(s.SpeedTrap);
  w.PlainKey("speed");
  w.Int(s.Speed);
  w.PlainKey("throttle");
  w.Double(s.Throttle);
  w.PlainKey("brake");
  w.Double(s.Brake);
  w.PlainKey("steer");
  w.Double(s.Steer);
  w.PlainKey("gear");
  w.Int(s.Gear);
  w.PlainKey("rpm");
  w.Int(s.RPM);
  w.PlainKey("straightMode");
  w.Bool(s.StraightMode);
  w.PlainKey("worldX");
  w.Double(s.WorldX);
  w.PlainKey("worldY");
  w.Double(s.WorldY);
  w.PlainKey("worldZ");
  w.Double(s.WorldZ);
  w.PlainKey("gForceLat");
  w.Double(s.GForceLat);
  w.PlainKey("gForceLong");
  w.Double(s.GForceLong);
  w.PlainKey("yaw");
  w.Double(s.Yaw);
  w.PlainKey("fuelInTank");
  w.Double(s.FuelInTank);
  w.PlainKey("fuelLaps");
  w.Double(s.FuelLaps);
  w.PlainKey("tyreCompound");
  w.Int(s.TyreCompound);
  w.PlainKey("tyreAge");
  w.Int(s.TyreAge);
  w.PlainKey("ersStore");
  w.Double(s.ERSStore);
  w.PlainKey("ersDeployed");
  w.Double(s.ERSDeployed);
  w.PlainKey("tyreWear");
  writeArray(w, s.TyreWear);
  w.PlainKey("brakeTemps");
  writeArray(w, s.BrakeTemps);
  w.PlainKey("tyreTemps");
  writeArray(w, s.TyreTemps);
  w.PlainKey("wingDamage");
  w.Int(s.WingDamage);
  w.PlainKey("floorDamage");
  w.Int(s.FloorDamage);
  w.PlainKey("engineDamage");
  w.Int(s.EngineDamage);
  w.PlainKey("gearboxDamage");
  w.Int(s.GearboxDamage);
  // The one top-level key that may be missing, so a reader must not expect it in every record.
  if (!s.LastError.empty()) {
    w.PlainKey("lastError");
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
  w.PlainKey("capturedAt");
  w.Time(s.CapturedAt);
  // Continues the object opened above, so the state's keys sit beside capturedAt rather than in a
  // nested object.
  WriteLiveStateFields(w, s.State);
  w.EndObject();
}

// Takes the sample by value, so the session id can be moved out of it below without touching the
// caller's copy.
SharedSample MakeSharedSample(Sample s) {
  // Encoded into a buffer kept per thread, then copied once at its exact
  // size: 1200 records live in the history, and a reserve for the largest
  // sample in each would cost a fifth of its memory.
  thread_local std::string scratch;
  // Drops the previous sample's text but in practice keeps the buffer, so the reserve normally
  // allocates only on a thread's first call.
  scratch.clear();
  scratch.reserve(2048);
  base::JsonWriter w(scratch);
  WriteSample(w, s);
  auto e = std::make_shared<EncodedSample>();
  // On failure json stays empty and the partial text in scratch is not stored; the record is still
  // returned, carrying the error instead.
  if (w.failed()) {
    e->error = w.errorText();
  } else {
    e->json.assign(scratch);
  }
  // Must follow WriteSample, which reads this same string for the sessionUid key. It is set for a
  // failed record too.
  e->sessionUID = std::move(s.State.SessionUID);
  return e;
}

void WriteEncodedSample(base::JsonWriter& w, const EncodedSample& e) {
  // A record from MakeSharedSample that failed has an empty json, so Raw below adds no partial
  // text.
  if (!e.Encoded()) w.Fail(e.error);
  w.Raw(e.json);
}

}  // namespace rozi::telemetry
