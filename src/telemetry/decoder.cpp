// applyPacket: validation, session tracking and the field decoding of the
// seven decoded packet types. Runs for every datagram (about 400 a second)
// under the live store's lock, so it allocates nothing beyond what assigning the
// session texts needs.
#include "telemetry/decoder.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "telemetry/catalogue.hpp"
#include "telemetry/wire.hpp"

namespace rozi::telemetry {

namespace {

using wire::Read;

// A live state with NaN or an infinity cannot be written as JSON; the raw
// capture still keeps the datagram as it came.
double finite(float v) { return std::isfinite(v) ? static_cast<double>(v) : 0.0; }

double readFloat(const uint8_t* p) { return finite(Read<float>(p)); }

// The text is copied into LastError first and only then moved into the result, so the caller and
// the live state hold the same message. Connected and the decoded fields keep what the last
// accepted datagram left in them.
Applied reject(LiveState& s, PacketHeader header, std::string text) {
  s.InvalidPackets += 1;
  s.LastError = text;
  return Applied{std::move(header), base::Error{std::move(text)}};
}

std::string sizeMismatch(std::string_view name, size_t got, size_t want) {
  std::string t(name);
  t += " size ";
  t += std::to_string(got);
  t += ", expected ";
  t += std::to_string(want);
  return t;
}

// "Track -56", "Type 200": the forms of ids the tables do not know.
template <class Int>
void assignNumbered(std::string& out, std::string_view prefix, Int v) {
  // The longest prefix passed is six characters, which leaves 18 for the number; a 32-bit integer
  // with its sign needs at most 11, so to_chars cannot run out of room. A longer prefix would need
  // a larger buffer.
  char buf[24];
  std::copy(prefix.begin(), prefix.end(), buf);
  const auto r = std::to_chars(buf + prefix.size(), buf + sizeof buf, v);
  out.assign(buf, r.ptr);
}

void assignSessionKey(LiveState& s) { AssignSessionKey(s.SessionUID, s.SourceSessionUID, s.SessionGeneration); }

// Decides whether this datagram begins a new generation, before its own
// session time is stored. The restart test uses the session time as it came in
// the header, so a NaN there never counts as a restart.
void trackSession(LiveState& s, const PacketHeader& h, const uint8_t* d) {
  // Only the session packet carries a track id. A stored id below 0 means no track is known yet,
  // so the first session packet after a reset fills it in without starting another generation,
  // while going from 5 to 7 does start one.
  const bool trackChanged = h.PacketID == static_cast<uint8_t>(PacketId::kSession) && s.TrackID >= 0 &&
                            static_cast<int8_t>(d[offsets::session::kTrackId]) != s.TrackID;
  const bool sameSource = h.SessionUID == std::string_view(s.SourceSessionUID);
  // Both limits must be crossed: a stored 300 s followed by 2 s is a restart, but 300 to 290 or
  // 100 to 2 is not.
  const bool restart = sameSource && s.SessionTime > 120.0 && h.SessionTime < 10.0F;
  if (sameSource && !restart && !trackChanged) return;

  // A new source UID begins at 1 again. A header's UID has at least one digit, so it also differs
  // from an empty SourceSessionUID and the first datagram takes this path.
  s.SessionGeneration = sameSource ? s.SessionGeneration + 1 : 1;
  if (!sameSource) s.SourceSessionUID.assign(h.SessionUID.view());
  // Reads the UID and generation just stored, so it has to follow both assignments.
  assignSessionKey(s);
  // Back to "no track known", so that the next session packet is not taken for another change.
  // Only the session and lap values below are reset; speed, fuel, damage and the like stand until
  // their own packets overwrite them.
  s.TrackID = -1;
  s.TrackName.clear();
  s.SessionType.clear();
  s.TrackLength = 0;
  s.Lap = 0;
  s.LapTimeMS = 0;
  s.LastLapTimeMS = 0;
  s.LapDistance = 0.0;
}

void decodeMotion(LiveState& s, const uint8_t* r) {
  namespace o = offsets::motion;
  s.WorldX = readFloat(r + o::kWorldX);
  s.WorldY = readFloat(r + o::kWorldY);
  s.WorldZ = readFloat(r + o::kWorldZ);
  // Integers in thousandths, so 1500 becomes 1.5; no finite() is needed because an int16 cannot be
  // NaN.
  s.GForceLat = Read<int16_t>(r + o::kGForceLateral) / 1000.0;
  s.GForceLong = Read<int16_t>(r + o::kGForceLongitudinal) / 1000.0;
  s.Yaw = readFloat(r + o::kYaw);
}

void decodeSession(LiveState& s, const uint8_t* d) {
  namespace o = offsets::session;
  s.Weather = d[o::kWeather];
  // The cast restores the sign: the byte 246 is -10 degrees.
  s.TrackTemp = static_cast<int8_t>(d[o::kTrackTemperature]);
  s.AirTemp = static_cast<int8_t>(d[o::kAirTemperature]);
  s.TrackLength = Read<uint16_t>(d + o::kTrackLength);
  const uint8_t type = d[o::kSessionType];
  if (const auto name = LookupSessionType(type)) {
    s.SessionType.assign(*name);
  } else {
    assignNumbered(s.SessionType, "Type ", unsigned{type});
  }
  // Stored even when the table has no name for it, since trackSession compares the next session
  // packet with it. Id 36 falls in the table's gap and is shown as "Track 36".
  s.TrackID = static_cast<int8_t>(d[o::kTrackId]);
  if (const auto name = LookupTrack(s.TrackID)) {
    s.TrackName.assign(*name);
  } else {
    assignNumbered(s.TrackName, "Track ", int{s.TrackID});
  }
  s.SessionTimeLeft = Read<uint16_t>(d + o::kSessionTimeLeft);
}

void decodeLapData(LiveState& s, const uint8_t* r) {
  namespace o = offsets::lap_data;
  s.LastLapTimeMS = Read<uint32_t>(r + o::kLastLapTimeMS);
  s.LapTimeMS = Read<uint32_t>(r + o::kCurrentLapTimeMS);
  s.LapDistance = readFloat(r + o::kLapDistance);
  s.Position = r[o::kCarPosition];
  s.Lap = r[o::kCurrentLapNum];
  s.PitStatus = r[o::kPitStatus];
  s.LapInvalid = r[o::kCurrentLapInvalid] == 1;
  s.SpeedTrap = readFloat(r + o::kSpeedTrapFastestSpeed);
}

void decodeCarTelemetry(LiveState& s, const uint8_t* r) {
  namespace o = offsets::car_telemetry;
  s.Speed = Read<uint16_t>(r + o::kSpeed);
  s.Throttle = readFloat(r + o::kThrottle);
  s.Steer = readFloat(r + o::kSteer);
  s.Brake = readFloat(r + o::kBrake);
  s.Gear = static_cast<int8_t>(r[o::kGear]);
  s.RPM = Read<uint16_t>(r + o::kEngineRPM);
  for (size_t w = 0; w < 4; ++w) {
    // Brake temperatures take two bytes per wheel and tyre temperatures one, so the last wheel is
    // read at 22 + 6 = 28 and 30 + 3 = 33.
    s.BrakeTemps[w] = Read<uint16_t>(r + o::kBrakesTemperature + 2 * w);
    s.TyreTemps[w] = r[o::kTyresSurfaceTemperature + w];
  }
}

void decodeCarStatus(LiveState& s, const uint8_t* r) {
  namespace o = offsets::car_status;
  s.FuelInTank = readFloat(r + o::kFuelInTank);
  s.FuelLaps = readFloat(r + o::kFuelRemainingLaps);
  s.TyreCompound = r[o::kActualTyreCompound];
  s.TyreAge = r[o::kTyresAgeLaps];
  s.ERSStore = readFloat(r + o::kERSStoreEnergy);
  s.ERSDeployed = readFloat(r + o::kERSDeployedThisLap);
}

void decodeCarDamage(LiveState& s, const uint8_t* r) {
  namespace o = offsets::car_damage;
  for (size_t w = 0; w < 4; ++w) s.TyreWear[w] = readFloat(r + o::kTyresWear + 4 * w);
  // One figure for three wings, the worst of them: 10, 35 and 0 give 35.
  s.WingDamage = std::max({r[o::kFrontLeftWingDamage], r[o::kFrontRightWingDamage], r[o::kRearWingDamage]});
  s.FloorDamage = r[o::kFloorDamage];
  s.GearboxDamage = r[o::kGearBoxDamage];
  s.EngineDamage = r[o::kEngineDamage];
}

void decodeCarTelemetry2(LiveState& s, const uint8_t* r) {
  namespace o = offsets::car_telemetry2;
  s.StraightMode = r[o::kStraightModeActive] != 0 || r[o::kStraightModeState] == 1;
}

}  // namespace

// Checks run from the header to the size to the car index, and nothing is decoded until all have
// passed. Session tracking then comes before the field decoding, so that its resets cannot wipe
// values from this same datagram.
Applied applyPacket(LiveState& s, std::span<const uint8_t> datagram, base::WallTime receivedAt) {
  auto parsed = parseHeader(datagram);
  s.PacketsTotal += 1;
  s.BytesTotal += datagram.size();
  s.LastPacketAt = receivedAt;
  if (!parsed) return reject(s, PacketHeader{}, parsed.error().text);

  PacketHeader& h = parsed.value();
  const uint8_t id = h.PacketID;
  // Must precede the size check, because PacketSize and PacketName index the catalogue without a
  // bound.
  if (id >= kPacketTypes) return reject(s, h, "unknown packet id");
  if (datagram.size() != PacketSize(id))
    return reject(s, h, sizeMismatch(PacketName(id), datagram.size(), PacketSize(id)));
  // Car 23 is the last accepted. In a motion packet its record starts at 29 + 54 * 23 = 1271 and
  // ends at 1325, exactly the datagram's size.
  if (h.PlayerCarIndex >= kMaxCars) return reject(s, h, "player car index out of range");

  // Counts every accepted type, including those the switch below does not decode.
  s.PacketCounts.Add(id);
  s.Connected = true;
  s.LastError.clear();

  const uint8_t* d = datagram.data();
  // Has to run before SessionTime is overwritten, as the restart test compares the header's time
  // with the previous one.
  trackSession(s, h, d);
  s.SessionTime = finite(h.SessionTime);
  s.FrameID = h.OverallFrameIdentifier;

  // The exact-size check above puts every player record inside the datagram.
  const uint8_t* record = d + kHeaderSize + kCatalogue[id].stride * h.PlayerCarIndex;
  switch (static_cast<PacketId>(id)) {
    case PacketId::kMotion:
      decodeMotion(s, record);
      break;
    case PacketId::kSession:
      // Session offsets count from the start of the datagram, so this decoder gets d and not the
      // record.
      decodeSession(s, d);
      break;
    case PacketId::kLapData:
      decodeLapData(s, record);
      break;
    case PacketId::kCarTelemetry:
      decodeCarTelemetry(s, record);
      break;
    case PacketId::kCarStatus:
      decodeCarStatus(s, record);
      break;
    case PacketId::kCarDamage:
      decodeCarDamage(s, record);
      break;
    case PacketId::kCarTelemetry2:
      decodeCarTelemetry2(s, record);
      break;
    default:
      break;
  }
  return Applied{h, std::nullopt};
}

void AssignSessionKey(std::string& out, std::string_view uid, int64_t generation) {
  // The bare UID serves the first generation. A UID over 20 characters would not be sure to fit
  // the buffer below, so it is built in the string itself.
  if (generation <= 1 || uid.size() > 20) {
    out.assign(uid);
    if (generation > 1) out.append("-").append(std::to_string(generation));
    return;
  }
  char buf[48];  // 20 digits, a dash, 19 digits at most; no allocation on the intake's path
  std::copy(uid.begin(), uid.end(), buf);
  buf[uid.size()] = '-';
  const auto r = std::to_chars(buf + uid.size() + 1, buf + sizeof buf, generation);
  out.assign(buf, r.ptr);
}

void SplitSessionKey(std::string_view key, std::string_view& uid, int64_t& generation) {
  // Set first, so that each early return below leaves the whole key as a first start.
  uid = key;
  generation = 1;
  // The last dash is the separator, so a name with dashes of its own keeps them: "a-b-3" gives
  // "a-b" and 3. The resulting uid is a view into the key's characters and is valid only as long
  // as they are.
  const size_t dash = key.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return;
  const std::string_view digits = key.substr(dash + 1);
  int64_t g = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), g);
  // The digits must be used up to the end and give at least 2, because AssignSessionKey writes no
  // suffix for generation 1. So "77-2" splits, while "77-", "77-2x" and "77-1" stay whole.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || g < 2) return;
  uid = key.substr(0, dash);
  generation = g;
}

}  // namespace rozi::telemetry
