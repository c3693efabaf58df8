// The wire layout of packet format 2026 as the game writes it, by the field
// offsets of the catalogue (telemetry/catalogue.hpp) that the decoder reads by.
#include "simgame/packet_builder.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace rozi::simgame {

using namespace telemetry;

namespace {

// Prints the reason to stderr and aborts. Since it does not return, the checks below need no else
// branch and the writes after them run only when the check held.
[[noreturn]] void misuse(const char* what) {
  std::fprintf(stderr, "PacketBuilder: %s\n", what);
  std::abort();
}

using wire::Write;

}  // namespace

// The vector starts zeroed at the catalogue size for this type, so only the header is left to
// write. Header takes the packet id from id_, which is therefore initialised first.
PacketBuilder::PacketBuilder(PacketId id, const HeaderFields& header) : id_(id), bytes_(Kind(id).size) {
  Header(header);
}

// Clearing comes before the header, which it would otherwise wipe. The size does not change, so a
// span from an earlier View still points at this buffer and now shows the new contents.
PacketBuilder& PacketBuilder::Reset(const HeaderFields& header) {
  std::fill(bytes_.begin(), bytes_.end(), uint8_t{0});
  return Header(header);
}

// Writes the header fields and leaves the body as it is, so it can also change the header of a
// filled packet. The packet id comes from the builder, not from the caller, and so matches the
// datagram size.
PacketBuilder& PacketBuilder::Header(const HeaderFields& h) {
  namespace o = offsets::header;
  uint8_t* p = bytes_.data();
  Write(p + o::kPacketFormat, h.PacketFormat);
  p[o::kGameYear] = 25;
  p[o::kGameMajorVersion] = 1;
  p[o::kGameMinorVersion] = 0;
  p[o::kPacketVersion] = 1;
  p[o::kPacketId] = static_cast<uint8_t>(id_);
  Write(p + o::kSessionUID, h.SessionUID);
  Write(p + o::kSessionTime, h.SessionTime);
  Write(p + o::kFrameIdentifier, h.FrameIdentifier);
  Write(p + o::kOverallFrameIdentifier, h.OverallFrameIdentifier);
  p[o::kPlayerCarIndex] = h.PlayerCarIndex;
  p[o::kSecondPlayerCarIndex] = 255;  // no second player
  return *this;
}

void PacketBuilder::expect(PacketId expected) const {
  if (id_ != expected) misuse("field written to a packet of another type");
}

// The offset is tested first so that the subtraction cannot wrap: in a 100-byte datagram, offset
// 98 with width 4 fails because 4 > 2, while offset 101 already fails the first test.
void PacketBuilder::checkSpan(size_t offset, size_t width) const {
  if (offset > bytes_.size() || width > bytes_.size() - offset) misuse("write past the end of the datagram");
}

// Finds the start of a car's record after checking type and index. The records follow the header
// back to back, so car 2 starts at kHeaderSize + 2 * stride; the per-car offsets count from there.
uint8_t* PacketBuilder::record(PacketId expected, size_t car) {
  expect(expected);
  if (car >= kMaxCars) misuse("car index out of range");
  return bytes_.data() + kHeaderSize + Kind(expected).stride * car;
}

// Like the other setters, it writes just the fields listed; the remaining bytes of the record keep
// what they held, which is zero after Reset.
PacketBuilder& PacketBuilder::Motion(size_t car, const MotionCar& v) {
  namespace o = offsets::motion;
  uint8_t* r = record(PacketId::kMotion, car);
  Write(r + o::kWorldX, v.WorldX);
  Write(r + o::kWorldY, v.WorldY);
  Write(r + o::kWorldZ, v.WorldZ);
  Write(r + o::kGForceLateral, v.GForceLateral);
  Write(r + o::kGForceLongitudinal, v.GForceLongitudinal);
  Write(r + o::kYaw, v.Yaw);
  return *this;
}

// There is one session record and no car index, so these offsets count from the start of the
// datagram, not from a record as in the per-car setters.
PacketBuilder& PacketBuilder::Session(const SessionInfo& v) {
  namespace o = offsets::session;
  expect(PacketId::kSession);
  uint8_t* d = bytes_.data();
  d[o::kWeather] = v.Weather;
  Write(d + o::kTrackTemperature, v.TrackTemperature);
  Write(d + o::kAirTemperature, v.AirTemperature);
  Write(d + o::kTrackLength, v.TrackLength);
  d[o::kSessionType] = v.SessionType;
  Write(d + o::kTrackId, v.TrackId);
  Write(d + o::kSessionTimeLeft, v.SessionTimeLeft);
  return *this;
}

PacketBuilder& PacketBuilder::LapData(size_t car, const LapDataCar& v) {
  namespace o = offsets::lap_data;
  uint8_t* r = record(PacketId::kLapData, car);
  Write(r + o::kLastLapTimeMS, v.LastLapTimeMS);
  Write(r + o::kCurrentLapTimeMS, v.CurrentLapTimeMS);
  Write(r + o::kLapDistance, v.LapDistance);
  r[o::kCarPosition] = v.CarPosition;
  r[o::kCurrentLapNum] = v.CurrentLapNum;
  r[o::kPitStatus] = v.PitStatus;
  r[o::kCurrentLapInvalid] = v.CurrentLapInvalid;
  Write(r + o::kSpeedTrapFastestSpeed, v.SpeedTrapFastestSpeed);
  return *this;
}

PacketBuilder& PacketBuilder::CarTelemetry(size_t car, const CarTelemetryCar& v) {
  namespace o = offsets::car_telemetry;
  uint8_t* r = record(PacketId::kCarTelemetry, car);
  Write(r + o::kSpeed, v.Speed);
  Write(r + o::kThrottle, v.Throttle);
  Write(r + o::kSteer, v.Steer);
  Write(r + o::kBrake, v.Brake);
  Write(r + o::kGear, v.Gear);
  Write(r + o::kEngineRPM, v.EngineRPM);
  // Brake temperatures are two bytes per wheel and surface temperatures one, hence the different
  // steps: wheel 3 lies 6 bytes into the first array and 3 into the second.
  for (size_t w = 0; w < 4; ++w) {
    Write(r + o::kBrakesTemperature + 2 * w, v.BrakesTemperature[w]);
    r[o::kTyresSurfaceTemperature + w] = v.TyresSurfaceTemperature[w];
  }
  return *this;
}

PacketBuilder& PacketBuilder::CarStatus(size_t car, const CarStatusCar& v) {
  namespace o = offsets::car_status;
  uint8_t* r = record(PacketId::kCarStatus, car);
  Write(r + o::kFuelInTank, v.FuelInTank);
  Write(r + o::kFuelRemainingLaps, v.FuelRemainingLaps);
  r[o::kActualTyreCompound] = v.ActualTyreCompound;
  r[o::kTyresAgeLaps] = v.TyresAgeLaps;
  Write(r + o::kERSStoreEnergy, v.ERSStoreEnergy);
  Write(r + o::kERSDeployedThisLap, v.ERSDeployedThisLap);
  return *this;
}

PacketBuilder& PacketBuilder::CarDamage(size_t car, const CarDamageCar& v) {
  namespace o = offsets::car_damage;
  uint8_t* r = record(PacketId::kCarDamage, car);
  // Wear is a 4-byte float per wheel, so wheel 2 lies 8 bytes after the first.
  for (size_t w = 0; w < 4; ++w) Write(r + o::kTyresWear + 4 * w, v.TyresWear[w]);
  r[o::kFrontLeftWingDamage] = v.FrontLeftWingDamage;
  r[o::kFrontRightWingDamage] = v.FrontRightWingDamage;
  r[o::kRearWingDamage] = v.RearWingDamage;
  r[o::kFloorDamage] = v.FloorDamage;
  r[o::kGearBoxDamage] = v.GearBoxDamage;
  r[o::kEngineDamage] = v.EngineDamage;
  return *this;
}

PacketBuilder& PacketBuilder::CarTelemetry2(size_t car, const CarTelemetry2Car& v) {
  namespace o = offsets::car_telemetry2;
  uint8_t* r = record(PacketId::kCarTelemetry2, car);
  r[o::kStraightModeActive] = v.StraightModeActive;
  r[o::kStraightModeState] = v.StraightModeState;
  return *this;
}

// The four characters are copied without a terminator. The length check keeps a longer code from
// running into the event details that follow.
PacketBuilder& PacketBuilder::EventCode(std::string_view code) {
  expect(PacketId::kEvent);
  if (code.size() != 4) misuse("event codes have four letters");
  std::copy(code.begin(), code.end(), bytes_.begin() + offsets::event::kCode);
  return *this;
}

// Fills the details only; the caller writes the "FTLP" code with EventCode, in either order, as
// the two do not overlap.
PacketBuilder& PacketBuilder::FastestLap(uint8_t car, float lapTimeSeconds) {
  expect(PacketId::kEvent);
  bytes_[offsets::event::kFastestLapCar] = car;
  Write(bytes_.data() + offsets::event::kFastestLapTime, lapTimeSeconds);
  return *this;
}

// Both types carry the car index as the first byte after the header.
PacketBuilder& PacketBuilder::AboutCar(uint8_t car) {
  if (id_ != PacketId::kSessionHistory && id_ != PacketId::kTyreSets)
    misuse("only Session History and Tyre Sets name a car");
  bytes_[kHeaderSize] = car;
  return *this;
}

// The count sits in the first byte of the body, the same place AboutCar uses in its packets, so
// the type check is what keeps the two meanings apart.
PacketBuilder& PacketBuilder::NumCars(uint8_t n) {
  if (id_ != PacketId::kParticipants && id_ != PacketId::kFinalClassification) {
    misuse("only Participants and Final Classification carry a car count");
  }
  bytes_[kHeaderSize] = n;
  return *this;
}

}  // namespace rozi::simgame
