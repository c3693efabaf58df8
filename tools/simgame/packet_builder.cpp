// The wire layout of packet format 2026 as the game writes it (the decoder in
// decoder.cpp reads the same offsets).
#include "simgame/packet_builder.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace rozi::simgame {

using namespace telemetry;

namespace {

[[noreturn]] void misuse(const char* what) {
  std::fprintf(stderr, "PacketBuilder: %s\n", what);
  std::abort();
}

using wire::Write;

}  // namespace

PacketBuilder::PacketBuilder(PacketId id, const HeaderFields& header) : id_(id), bytes_(Kind(id).size) {
  Header(header);
}

PacketBuilder& PacketBuilder::Reset(const HeaderFields& header) {
  std::fill(bytes_.begin(), bytes_.end(), uint8_t{0});
  return Header(header);
}

PacketBuilder& PacketBuilder::Header(const HeaderFields& h) {
  uint8_t* p = bytes_.data();
  Write(p + 0, h.PacketFormat);
  p[2] = 25;  // game year
  p[3] = 1;   // game major version
  p[4] = 0;   // game minor version
  p[5] = 1;   // version of this packet type
  p[kPacketIdOffset] = static_cast<uint8_t>(id_);
  Write(p + 7, h.SessionUID);
  Write(p + 15, h.SessionTime);
  Write(p + 19, h.FrameIdentifier);
  Write(p + 23, h.OverallFrameIdentifier);
  p[27] = h.PlayerCarIndex;
  p[28] = 255;  // no second player
  return *this;
}

void PacketBuilder::expect(PacketId expected) const {
  if (id_ != expected) misuse("field written to a packet of another type");
}

void PacketBuilder::checkSpan(size_t offset, size_t width) const {
  if (offset > bytes_.size() || width > bytes_.size() - offset) misuse("write past the end of the datagram");
}

uint8_t* PacketBuilder::record(PacketId expected, size_t car) {
  expect(expected);
  if (car >= kMaxCars) misuse("car index out of range");
  return bytes_.data() + kHeaderSize + Kind(expected).stride * car;
}

PacketBuilder& PacketBuilder::Motion(size_t car, const MotionCar& v) {
  uint8_t* r = record(PacketId::kMotion, car);
  Write(r + 0, v.WorldX);
  Write(r + 4, v.WorldY);
  Write(r + 8, v.WorldZ);
  Write(r + 36, v.GForceLateral);
  Write(r + 38, v.GForceLongitudinal);
  Write(r + 42, v.Yaw);
  return *this;
}

PacketBuilder& PacketBuilder::Session(const SessionInfo& v) {
  expect(PacketId::kSession);
  uint8_t* d = bytes_.data();
  d[29] = v.Weather;
  Write(d + 30, v.TrackTemperature);
  Write(d + 31, v.AirTemperature);
  Write(d + 33, v.TrackLength);
  d[35] = v.SessionType;
  Write(d + 36, v.TrackId);
  Write(d + 38, v.SessionTimeLeft);
  return *this;
}

PacketBuilder& PacketBuilder::LapData(size_t car, const LapDataCar& v) {
  uint8_t* r = record(PacketId::kLapData, car);
  Write(r + 0, v.LastLapTimeMS);
  Write(r + 4, v.CurrentLapTimeMS);
  Write(r + 20, v.LapDistance);
  r[32] = v.CarPosition;
  r[33] = v.CurrentLapNum;
  r[34] = v.PitStatus;
  r[37] = v.CurrentLapInvalid;
  Write(r + 52, v.SpeedTrapFastestSpeed);
  return *this;
}

PacketBuilder& PacketBuilder::CarTelemetry(size_t car, const CarTelemetryCar& v) {
  uint8_t* r = record(PacketId::kCarTelemetry, car);
  Write(r + 0, v.Speed);
  Write(r + 2, v.Throttle);
  Write(r + 6, v.Steer);
  Write(r + 10, v.Brake);
  Write(r + 15, v.Gear);
  Write(r + 16, v.EngineRPM);
  for (size_t w = 0; w < 4; ++w) {
    Write(r + 22 + 2 * w, v.BrakesTemperature[w]);
    r[30 + w] = v.TyresSurfaceTemperature[w];
  }
  return *this;
}

PacketBuilder& PacketBuilder::CarStatus(size_t car, const CarStatusCar& v) {
  uint8_t* r = record(PacketId::kCarStatus, car);
  Write(r + 5, v.FuelInTank);
  Write(r + 13, v.FuelRemainingLaps);
  r[26] = v.ActualTyreCompound;
  r[27] = v.TyresAgeLaps;
  Write(r + 37, v.ERSStoreEnergy);
  Write(r + 54, v.ERSDeployedThisLap);
  return *this;
}

PacketBuilder& PacketBuilder::CarDamage(size_t car, const CarDamageCar& v) {
  uint8_t* r = record(PacketId::kCarDamage, car);
  for (size_t w = 0; w < 4; ++w) Write(r + 4 * w, v.TyresWear[w]);
  r[28] = v.FrontLeftWingDamage;
  r[29] = v.FrontRightWingDamage;
  r[30] = v.RearWingDamage;
  r[31] = v.FloorDamage;
  r[36] = v.GearBoxDamage;
  r[37] = v.EngineDamage;
  return *this;
}

PacketBuilder& PacketBuilder::CarTelemetry2(size_t car, const CarTelemetry2Car& v) {
  uint8_t* r = record(PacketId::kCarTelemetry2, car);
  r[0] = v.StraightModeActive;
  r[5] = v.StraightModeState;
  return *this;
}

PacketBuilder& PacketBuilder::EventCode(std::string_view code) {
  expect(PacketId::kEvent);
  if (code.size() != 4) misuse("event codes have four letters");
  std::copy(code.begin(), code.end(), bytes_.begin() + kHeaderSize);
  return *this;
}

PacketBuilder& PacketBuilder::FastestLap(uint8_t car, float lapTimeSeconds) {
  expect(PacketId::kEvent);
  bytes_[33] = car;
  Write(bytes_.data() + 34, lapTimeSeconds);
  return *this;
}

PacketBuilder& PacketBuilder::AboutCar(uint8_t car) {
  if (id_ != PacketId::kSessionHistory && id_ != PacketId::kTyreSets)
    misuse("only Session History and Tyre Sets name a car");
  bytes_[kHeaderSize] = car;
  return *this;
}

PacketBuilder& PacketBuilder::NumCars(uint8_t n) {
  if (id_ != PacketId::kParticipants && id_ != PacketId::kFinalClassification) {
    misuse("only Participants and Final Classification carry a car count");
  }
  bytes_[kHeaderSize] = n;
  return *this;
}

}  // namespace rozi::simgame
