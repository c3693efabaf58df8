// Writes datagrams of packet format 2026: any of the 17 packet types at its
// exact catalogue size, any header values, and every field the decoder reads
// for any car index. Shared by the tests, the benchmarks and the simulated
// game, so that they describe what the game sends instead of byte offsets;
// besides the decoder it is the one place that knows the wire layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "telemetry/catalogue.hpp"
#include "telemetry/wire.hpp"

namespace rozi::simgame {

struct HeaderFields {
  uint16_t PacketFormat = telemetry::kPacketFormat;
  uint64_t SessionUID = 0;
  float SessionTime = 0;
  uint32_t FrameIdentifier = 0;
  uint32_t OverallFrameIdentifier = 0;
  uint8_t PlayerCarIndex = 0;
};

// The per-car and per-session values the decoder reads, in the game's units.
struct MotionCar {
  float WorldX = 0;
  float WorldY = 0;
  float WorldZ = 0;
  int16_t GForceLateral = 0;  // thousandths of g
  int16_t GForceLongitudinal = 0;
  float Yaw = 0;  // radians
};

struct SessionInfo {
  uint8_t Weather = 0;
  int8_t TrackTemperature = 0;
  int8_t AirTemperature = 0;
  uint16_t TrackLength = 0;  // metres
  uint8_t SessionType = 0;
  int8_t TrackId = -1;
  uint16_t SessionTimeLeft = 0;  // seconds
};

struct LapDataCar {
  uint32_t LastLapTimeMS = 0;
  uint32_t CurrentLapTimeMS = 0;
  float LapDistance = 0;
  uint8_t CarPosition = 0;
  uint8_t CurrentLapNum = 0;
  uint8_t PitStatus = 0;
  uint8_t CurrentLapInvalid = 0;
  float SpeedTrapFastestSpeed = 0;
};

struct CarTelemetryCar {
  uint16_t Speed = 0;  // km/h
  float Throttle = 0;
  float Steer = 0;
  float Brake = 0;
  int8_t Gear = 0;
  uint16_t EngineRPM = 0;
  std::array<uint16_t, 4> BrakesTemperature{};
  std::array<uint8_t, 4> TyresSurfaceTemperature{};
};

struct CarStatusCar {
  float FuelInTank = 0;
  float FuelRemainingLaps = 0;
  uint8_t ActualTyreCompound = 0;
  uint8_t TyresAgeLaps = 0;
  float ERSStoreEnergy = 0;  // joules
  float ERSDeployedThisLap = 0;
};

struct CarDamageCar {
  std::array<float, 4> TyresWear{};  // percent
  uint8_t FrontLeftWingDamage = 0;
  uint8_t FrontRightWingDamage = 0;
  uint8_t RearWingDamage = 0;
  uint8_t FloorDamage = 0;
  uint8_t GearBoxDamage = 0;
  uint8_t EngineDamage = 0;
};

struct CarTelemetry2Car {
  uint8_t StraightModeActive = 0;  // non-zero: the mode is on
  uint8_t StraightModeState = 0;   // 1: on, when the first byte says nothing
};

class PacketBuilder {
 public:
  // A datagram of the catalogue size for id, body zeroed, header written.
  explicit PacketBuilder(telemetry::PacketId id, const HeaderFields& header = {});

  telemetry::PacketId Id() const { return id_; }

  // Zeroes the body and writes a new header, keeping the buffer: a sender
  // reuses one builder per packet type without allocating.
  PacketBuilder& Reset(const HeaderFields& header);
  PacketBuilder& Header(const HeaderFields& header);

  // Decoded fields. Each setter aborts when called on a packet of another type
  // or with a car index of 24 or more: that is a mistake in the caller.
  PacketBuilder& Motion(size_t car, const MotionCar& v);
  PacketBuilder& Session(const SessionInfo& v);
  PacketBuilder& LapData(size_t car, const LapDataCar& v);
  PacketBuilder& CarTelemetry(size_t car, const CarTelemetryCar& v);
  PacketBuilder& CarStatus(size_t car, const CarStatusCar& v);
  PacketBuilder& CarDamage(size_t car, const CarDamageCar& v);
  PacketBuilder& CarTelemetry2(size_t car, const CarTelemetry2Car& v);

  // A few values of packets the service does not decode, so that a simulated
  // game sends believable ones: the four-letter event code ("SSTA", "FTLP");
  // the fastest-lap details of an "FTLP" event; the car that a Session History
  // or Tyre Sets packet describes; the car count of Participants and Final
  // Classification.
  PacketBuilder& EventCode(std::string_view code);
  PacketBuilder& FastestLap(uint8_t car, float lapTimeSeconds);
  PacketBuilder& AboutCar(uint8_t car);
  PacketBuilder& NumCars(uint8_t n);

  // Any value at any offset of the datagram, for what the game never sends.
  template <class T>
  PacketBuilder& Put(size_t offset, T v) {
    checkSpan(offset, sizeof v);
    telemetry::wire::Write(bytes_.data() + offset, v);
    return *this;
  }

  std::span<const uint8_t> View() const { return bytes_; }
  std::vector<uint8_t> Build() const { return bytes_; }

 private:
  uint8_t* record(telemetry::PacketId expected, size_t car);
  void expect(telemetry::PacketId expected) const;
  void checkSpan(size_t offset, size_t width) const;

  telemetry::PacketId id_;
  std::vector<uint8_t> bytes_;
};

}  // namespace rozi::simgame
