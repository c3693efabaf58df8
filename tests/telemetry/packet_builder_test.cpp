// The packet builder against the documented wire layout. The decoder tests
// rely on the builder, so this is where a field at a wrong offset would show:
// every decoded field is checked here at its literal byte position.
#include "simgame/packet_builder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rozi::telemetry {
namespace {

using namespace simgame;

// Checks the packet builder byte by byte against literal offsets, so that the tests which use the
// builder do not merely confirm its mistakes. Each LayoutCase names one write into a packet, the
// place where its bytes must land and the bytes themselves. The first test builds the packet
// before and after the write, compares the bytes at the expected place and then requires the rest
// to be unchanged. The second compares the complete 29-byte header with a literal. Offsets,
// strides and sizes are written out as numbers here and not taken from the program's own
// constants, which would hide an error shared by both.
struct LayoutCase {
  const char* name;
  PacketId id;
  std::function<void(PacketBuilder&)> write;  // writes car 5 (or the session)
  size_t offset;                              // in the record of car 5, or in the datagram
  std::vector<uint8_t> bytes;                 // little-endian
  // When false, the offset counts from the first byte of the datagram and so includes the 29-byte
  // header, as in the Session cases.
  bool perCar = true;
};

// A car other than 0 is needed to test the stride: at car 5 a stride wrong by one byte moves the
// field by five, while at car 0 it would not show.
constexpr size_t kCar = 5;

TEST(PacketBuilder, WritesEachFieldAtItsDocumentedOffset) {
  // 1.0f = 3F800000, -2.0f = C0000000, 0.5f = 3F000000, 1.5f = 3FC00000
  const std::vector<uint8_t> one{0x00, 0x00, 0x80, 0x3F}, minusTwo{0x00, 0x00, 0x00, 0xC0},
      half{0x00, 0x00, 0x00, 0x3F}, oneHalf{0x00, 0x00, 0xC0, 0x3F};
  // Each helper takes a record with one or a few fields set and returns a function that writes it.
  // The record is captured by value, because the case runs long after the temporary passed in is
  // gone.
  auto motion = [](MotionCar v) { return [v](PacketBuilder& b) { b.Motion(kCar, v); }; };
  auto lap = [](LapDataCar v) { return [v](PacketBuilder& b) { b.LapData(kCar, v); }; };
  auto tel = [](CarTelemetryCar v) { return [v](PacketBuilder& b) { b.CarTelemetry(kCar, v); }; };
  auto status = [](CarStatusCar v) { return [v](PacketBuilder& b) { b.CarStatus(kCar, v); }; };
  auto damage = [](CarDamageCar v) { return [v](PacketBuilder& b) { b.CarDamage(kCar, v); }; };
  auto tel2 = [](CarTelemetry2Car v) { return [v](PacketBuilder& b) { b.CarTelemetry2(kCar, v); }; };
  // A session's track id defaults to -1 (none); the cases name 0 to leave the byte alone.
  auto session = [](SessionInfo v) { return [v](PacketBuilder& b) { b.Session(v); }; };
  using P = PacketId;
  // Values are chosen so that their bytes give away a mistake. -250 is 65536 - 250 = 0xFF06 and
  // must appear as 06 FF, 5891 is 0x1703 and appears as 03 17, and the signed track id -56 becomes
  // 256 - 56 = 200. The brake temperatures use equal bytes within an element, so they test the
  // order of the elements, while the speed 0x0134 tests the byte order.
  const std::vector<LayoutCase> cases = {
      {"Motion WorldX", P::kMotion, motion({.WorldX = 1.0f}), 0, one},
      {"Motion WorldY", P::kMotion, motion({.WorldY = -2.0f}), 4, minusTwo},
      {"Motion WorldZ", P::kMotion, motion({.WorldZ = 0.5f}), 8, half},
      {"Motion g lateral", P::kMotion, motion({.GForceLateral = -250}), 36, {0x06, 0xFF}},
      {"Motion g longitudinal", P::kMotion, motion({.GForceLongitudinal = 0x1234}), 38, {0x34, 0x12}},
      {"Motion yaw", P::kMotion, motion({.Yaw = 1.5f}), 42, oneHalf},
      {"Session weather", P::kSession, session({.Weather = 3, .TrackId = 0}), 29, {3}, false},
      {"Session track temperature", P::kSession, session({.TrackTemperature = -10, .TrackId = 0}), 30, {0xF6}, false},
      {"Session air temperature", P::kSession, session({.AirTemperature = 21, .TrackId = 0}), 31, {21}, false},
      {"Session track length", P::kSession, session({.TrackLength = 5891, .TrackId = 0}), 33, {0x03, 0x17}, false},
      {"Session type", P::kSession, session({.SessionType = 15, .TrackId = 0}), 35, {15}, false},
      {"Session track id", P::kSession, session({.TrackId = -56}), 36, {200}, false},
      {"Session time left", P::kSession, session({.TrackId = 0, .SessionTimeLeft = 0xABCD}), 38, {0xCD, 0xAB}, false},
      {"Lap Data last lap", P::kLapData, lap({.LastLapTimeMS = 0x01020304}), 0, {4, 3, 2, 1}},
      {"Lap Data current lap", P::kLapData, lap({.CurrentLapTimeMS = 0xA0B0C0D0}), 4, {0xD0, 0xC0, 0xB0, 0xA0}},
      {"Lap Data distance", P::kLapData, lap({.LapDistance = -2.0f}), 20, minusTwo},
      {"Lap Data position", P::kLapData, lap({.CarPosition = 7}), 32, {7}},
      {"Lap Data lap", P::kLapData, lap({.CurrentLapNum = 8}), 33, {8}},
      {"Lap Data pit status", P::kLapData, lap({.PitStatus = 2}), 34, {2}},
      {"Lap Data invalid", P::kLapData, lap({.CurrentLapInvalid = 1}), 37, {1}},
      {"Lap Data speed trap", P::kLapData, lap({.SpeedTrapFastestSpeed = 1.0f}), 52, one},
      {"Car Telemetry speed", P::kCarTelemetry, tel({.Speed = 0x0134}), 0, {0x34, 0x01}},
      {"Car Telemetry throttle", P::kCarTelemetry, tel({.Throttle = 1.0f}), 2, one},
      {"Car Telemetry steer", P::kCarTelemetry, tel({.Steer = -2.0f}), 6, minusTwo},
      {"Car Telemetry brake", P::kCarTelemetry, tel({.Brake = 0.5f}), 10, half},
      {"Car Telemetry gear", P::kCarTelemetry, tel({.Gear = -1}), 15, {0xFF}},
      {"Car Telemetry rpm", P::kCarTelemetry, tel({.EngineRPM = 0x2EE0}), 16, {0xE0, 0x2E}},
      {"Car Telemetry brake temperatures",
       P::kCarTelemetry,
       tel({.BrakesTemperature = {0x0101, 0x0202, 0x0303, 0x0404}}),
       22,
       {1, 1, 2, 2, 3, 3, 4, 4}},
      {"Car Telemetry tyre temperatures",
       P::kCarTelemetry,
       tel({.TyresSurfaceTemperature = {9, 8, 7, 6}}),
       30,
       {9, 8, 7, 6}},
      {"Car Status fuel", P::kCarStatus, status({.FuelInTank = 1.0f}), 5, one},
      {"Car Status fuel laps", P::kCarStatus, status({.FuelRemainingLaps = -2.0f}), 13, minusTwo},
      {"Car Status compound", P::kCarStatus, status({.ActualTyreCompound = 18}), 26, {18}},
      {"Car Status tyre age", P::kCarStatus, status({.TyresAgeLaps = 9}), 27, {9}},
      {"Car Status ERS store", P::kCarStatus, status({.ERSStoreEnergy = 0.5f}), 37, half},
      {"Car Status ERS deployed", P::kCarStatus, status({.ERSDeployedThisLap = 1.5f}), 54, oneHalf},
      {"Car Damage tyre wear",
       P::kCarDamage,
       damage({.TyresWear = {1.0f, -2.0f, 0.5f, 1.5f}}),
       0,
       {0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0, 0, 0, 0, 0x3F, 0, 0, 0xC0, 0x3F}},
      {"Car Damage wings",
       P::kCarDamage,
       damage({.FrontLeftWingDamage = 1, .FrontRightWingDamage = 2, .RearWingDamage = 3, .FloorDamage = 4}),
       28,
       {1, 2, 3, 4}},
      {"Car Damage gearbox and engine", P::kCarDamage, damage({.GearBoxDamage = 5, .EngineDamage = 6}), 36, {5, 6}},
      {"Car Telemetry 2 byte 0", P::kCarTelemetry2, tel2({.StraightModeActive = 3}), 0, {3}},
      {"Car Telemetry 2 byte 5", P::kCarTelemetry2, tel2({.StraightModeState = 1}), 5, {1}},
  };
  // Bytes per car record, indexed by packet id. A 0 stands at the ids that have no per-car case
  // here, so a new per-car case for such a packet needs its stride filled in first, or its offset
  // would be counted from the end of the header.
  const std::vector<size_t> strides = {54, 0, 57, 0, 0, 0, 59, 59, 0, 0, 46, 0, 0, 0, 0, 0, 10};
  for (const auto& c : cases) {
    PacketBuilder b(c.id);
    // The same builder is built twice, before and after the write. The first result is the
    // baseline, so bytes that a packet holds by default do not count as changes.
    const auto before = b.Build();
    c.write(b);
    const auto after = b.Build();
    // For the gear of Car Telemetry this gives 29 + 59 * 5 + 15 = 339; for the Session weather it
    // is simply 29.
    const size_t at = c.perCar ? 29 + strides[static_cast<size_t>(c.id)] * kCar + c.offset : c.offset;
    // Has to stop the test when it fails, because the iterators below would otherwise run past the
    // end of the datagram.
    ASSERT_LE(at + c.bytes.size(), after.size()) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + static_cast<std::ptrdiff_t>(at),
                                   after.begin() + static_cast<std::ptrdiff_t>(at + c.bytes.size())),
              c.bytes)
        << c.name;
    // Nothing outside the field changes.
    for (size_t i = 0; i < after.size(); ++i) {
      if (i >= at && i < at + c.bytes.size()) continue;
      // Stops at the first stray byte, since a shifted record would otherwise report a failure for
      // nearly every byte after it.
      ASSERT_EQ(after[i], before[i]) << c.name << ": byte " << i;
    }
  }
}

TEST(PacketBuilder, WritesTheHeader) {
  // Within each integer the bytes all differ, and so do the integers from each other, so a
  // reversed, swapped or overlapping field cannot yield the expected text by chance.
  const auto bytes = PacketBuilder(PacketId::kCarStatus, {.SessionUID = 0x0102030405060708,
                                                          .SessionTime = 1.0f,
                                                          .FrameIdentifier = 0x11121314,
                                                          .OverallFrameIdentifier = 0x21222324,
                                                          .PlayerCarIndex = 19})
                         .Build();
  // 1445 is the header plus 24 records of 59 bytes: 29 + 1416. The assertion also covers the 29
  // bytes read below.
  ASSERT_EQ(bytes.size(), 1445U);
  // The format 2026 is 0x07EA and leads as EA 07. The session UID fills bytes 7 to 14, lowest byte
  // first, then come the time at 15, the two frame counters at 19 and 23, and the player index 19
  // at byte 27.
  const std::vector<uint8_t> want{0xEA, 0x07, 25,   1,    0,    1,    7,    8,    7,    6,    5,    4,    3,  2,  1,
                                  0x00, 0x00, 0x80, 0x3F, 0x14, 0x13, 0x12, 0x11, 0x24, 0x23, 0x22, 0x21, 19, 255};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 29), want);
}

}  // namespace
}  // namespace rozi::telemetry
