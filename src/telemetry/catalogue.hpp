// The packet catalogue of packet format 2026: for each of the 17 packet ids its
// name (also the key of the per-type counters), the one datagram size accepted
// for it, and the stride of its per-car records where the decoder reads them;
// and the track and session-type tables that give the session packet's ids
// their display names. Constant data: any thread may read it without a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace rozi::telemetry {

inline constexpr size_t kPacketTypes = 17;
inline constexpr size_t kHeaderSize = 29;
inline constexpr uint16_t kPacketFormat = 2026;
inline constexpr size_t kMaxCars = 24;

struct PacketKind {
  std::string_view name;
  size_t size;
  size_t stride;  // 0 where no per-car record is read
};

inline constexpr std::array<PacketKind, kPacketTypes> kCatalogue{{
    {"Motion", 1325, 54},
    {"Session", 926, 0},
    {"Lap Data", 1399, 57},
    {"Event", 45, 0},
    {"Participants", 1470, 0},
    {"Car Setups", 1233, 0},
    {"Car Telemetry", 1448, 59},
    {"Car Status", 1445, 59},
    {"Final Classification", 1134, 0},
    {"Lobby Info", 1062, 0},
    {"Car Damage", 1133, 46},
    {"Session History", 1460, 0},
    {"Tyre Sets", 231, 0},
    {"Motion Ex", 273, 0},
    {"Time Trial", 104, 0},
    {"Lap Positions", 1231, 0},
    {"Car Telemetry 2", 269, 10},
}};

// The packet ids, so that callers name a type instead of a number.
enum class PacketId : uint8_t {
  kMotion = 0,
  kSession = 1,
  kLapData = 2,
  kEvent = 3,
  kParticipants = 4,
  kCarSetups = 5,
  kCarTelemetry = 6,
  kCarStatus = 7,
  kFinalClassification = 8,
  kLobbyInfo = 9,
  kCarDamage = 10,
  kSessionHistory = 11,
  kTyreSets = 12,
  kMotionEx = 13,
  kTimeTrial = 14,
  kLapPositions = 15,
  kCarTelemetry2 = 16,
};

// Where each field the service reads (and the simulated game writes) sits in
// a datagram: header fields and the session packet's from the datagram's
// start, per-car fields from the start of the car's record (kHeaderSize +
// stride * car). The decoder and the packet builder go by these names alone,
// so a field is added here once; its byte position is checked against the
// documented layout in the packet builder's test.
namespace offsets {
namespace header {
inline constexpr size_t kPacketFormat = 0;  // uint16
inline constexpr size_t kGameYear = 2;
inline constexpr size_t kGameMajorVersion = 3;
inline constexpr size_t kGameMinorVersion = 4;
inline constexpr size_t kPacketVersion = 5;
inline constexpr size_t kPacketId = 6;
inline constexpr size_t kSessionUID = 7;               // uint64
inline constexpr size_t kSessionTime = 15;             // float
inline constexpr size_t kFrameIdentifier = 19;         // uint32
inline constexpr size_t kOverallFrameIdentifier = 23;  // uint32
inline constexpr size_t kPlayerCarIndex = 27;
inline constexpr size_t kSecondPlayerCarIndex = 28;
}  // namespace header
namespace motion {
inline constexpr size_t kWorldX = 0;  // float, and so to kYaw
inline constexpr size_t kWorldY = 4;
inline constexpr size_t kWorldZ = 8;
inline constexpr size_t kGForceLateral = 36;       // int16, thousandths of g
inline constexpr size_t kGForceLongitudinal = 38;  // int16
inline constexpr size_t kYaw = 42;
}  // namespace motion
namespace session {
inline constexpr size_t kWeather = 29;
inline constexpr size_t kTrackTemperature = 30;  // int8
inline constexpr size_t kAirTemperature = 31;    // int8
inline constexpr size_t kTrackLength = 33;       // uint16
inline constexpr size_t kSessionType = 35;
inline constexpr size_t kTrackId = 36;          // int8
inline constexpr size_t kSessionTimeLeft = 38;  // uint16
}  // namespace session
namespace lap_data {
inline constexpr size_t kLastLapTimeMS = 0;     // uint32
inline constexpr size_t kCurrentLapTimeMS = 4;  // uint32
inline constexpr size_t kLapDistance = 20;      // float
inline constexpr size_t kCarPosition = 32;
inline constexpr size_t kCurrentLapNum = 33;
inline constexpr size_t kPitStatus = 34;
inline constexpr size_t kCurrentLapInvalid = 37;
inline constexpr size_t kSpeedTrapFastestSpeed = 52;  // float
}  // namespace lap_data
namespace car_telemetry {
inline constexpr size_t kSpeed = 0;     // uint16
inline constexpr size_t kThrottle = 2;  // float, and so kSteer and kBrake
inline constexpr size_t kSteer = 6;
inline constexpr size_t kBrake = 10;
inline constexpr size_t kGear = 15;                     // int8
inline constexpr size_t kEngineRPM = 16;                // uint16
inline constexpr size_t kBrakesTemperature = 22;        // 4 x uint16, one per wheel
inline constexpr size_t kTyresSurfaceTemperature = 30;  // 4 x uint8
}  // namespace car_telemetry
namespace car_status {
inline constexpr size_t kFuelInTank = 5;  // float, and so the other two pairs
inline constexpr size_t kFuelRemainingLaps = 13;
inline constexpr size_t kActualTyreCompound = 26;
inline constexpr size_t kTyresAgeLaps = 27;
inline constexpr size_t kERSStoreEnergy = 37;
inline constexpr size_t kERSDeployedThisLap = 54;
}  // namespace car_status
namespace car_damage {
inline constexpr size_t kTyresWear = 0;  // 4 x float
inline constexpr size_t kFrontLeftWingDamage = 28;
inline constexpr size_t kFrontRightWingDamage = 29;
inline constexpr size_t kRearWingDamage = 30;
inline constexpr size_t kFloorDamage = 31;
inline constexpr size_t kGearBoxDamage = 36;
inline constexpr size_t kEngineDamage = 37;
}  // namespace car_damage
namespace car_telemetry2 {
inline constexpr size_t kStraightModeActive = 0;
inline constexpr size_t kStraightModeState = 5;
}  // namespace car_telemetry2
namespace event {
inline constexpr size_t kCode = kHeaderSize;  // four letters
inline constexpr size_t kFastestLapCar = 33;
inline constexpr size_t kFastestLapTime = 34;  // float, seconds
}  // namespace event
}  // namespace offsets

// Lookups valid for ids below kPacketTypes only; callers check the id first.
constexpr std::string_view PacketName(uint8_t id) { return kCatalogue[id].name; }
constexpr size_t PacketSize(uint8_t id) { return kCatalogue[id].size; }
constexpr const PacketKind& Kind(PacketId id) { return kCatalogue[static_cast<uint8_t>(id)]; }

// The last field of each record read lies inside the record.
static_assert(offsets::motion::kYaw + 4 <= Kind(PacketId::kMotion).stride);
static_assert(offsets::lap_data::kSpeedTrapFastestSpeed + 4 <= Kind(PacketId::kLapData).stride);
static_assert(offsets::car_telemetry::kTyresSurfaceTemperature + 4 <= Kind(PacketId::kCarTelemetry).stride);
static_assert(offsets::car_status::kERSDeployedThisLap + 4 <= Kind(PacketId::kCarStatus).stride);
static_assert(offsets::car_damage::kEngineDamage + 1 <= Kind(PacketId::kCarDamage).stride);
static_assert(offsets::car_telemetry2::kStraightModeState + 1 <= Kind(PacketId::kCarTelemetry2).stride);
static_assert(offsets::session::kSessionTimeLeft + 2 <= Kind(PacketId::kSession).size);

// Packet ids ordered by their names in ascending byte order: the order in which
// tables keyed by packet name are written.
inline constexpr std::array<uint8_t, kPacketTypes> kIdsByName = [] {
  std::array<uint8_t, kPacketTypes> ids{};
  for (size_t i = 0; i < kPacketTypes; ++i) ids[i] = static_cast<uint8_t>(i);
  for (size_t i = 1; i < kPacketTypes; ++i) {
    for (size_t j = i; j > 0 && kCatalogue[ids[j]].name < kCatalogue[ids[j - 1]].name; --j) {
      std::swap(ids[j], ids[j - 1]);
    }
  }
  return ids;
}();

// Track names by id; ids 34 to 38 have no track and stay empty.
inline constexpr std::array<std::string_view, 43> kTrackNames{
    "Melbourne",
    "Paul Ricard",
    "Shanghai",
    "Bahrain",
    "Barcelona-Catalunya",
    "Monaco",
    "Montreal",
    "Silverstone",
    "Hockenheim",
    "Hungaroring",
    "Spa-Francorchamps",
    "Monza",
    "Singapore",
    "Suzuka",
    "Abu Dhabi",
    "COTA",
    "Interlagos",
    "Red Bull Ring",
    "Sochi",
    "Mexico City",
    "Baku",
    "Sakhir Short",
    "Silverstone Short",
    "COTA Short",
    "Suzuka Short",
    "Hanoi",
    "Zandvoort",
    "Imola",
    "Portimao",
    "Jeddah",
    "Miami",
    "Las Vegas",
    "Losail",
    "Madrid legacy",
    "",
    "",
    "",
    "",
    "",
    "Silverstone Reverse",
    "Austria Reverse",
    "Zandvoort Reverse",
    "Madrid",
};

inline constexpr std::array<std::string_view, 19> kSessionTypeNames{
    "Unknown",
    "P1",
    "P2",
    "P3",
    "Short P",
    "Q1",
    "Q2",
    "Q3",
    "Short Q",
    "OSQ",
    "Sprint Shootout 1",
    "Sprint Shootout 2",
    "Sprint Shootout 3",
    "Short Sprint Shootout",
    "OS Sprint Shootout",
    "Race",
    "Race 2",
    "Race 3",
    "Time Trial",
};

// The track's name, or nothing for an id outside the table (negative ids, the
// gap 34 to 38, 43 and above).
constexpr std::optional<std::string_view> LookupTrack(int8_t id) {
  if (id < 0 || static_cast<size_t>(id) >= kTrackNames.size()) return std::nullopt;
  const std::string_view name = kTrackNames[static_cast<size_t>(id)];
  if (name.empty()) return std::nullopt;
  return name;
}

constexpr std::optional<std::string_view> LookupSessionType(uint8_t type) {
  if (type >= kSessionTypeNames.size()) return std::nullopt;
  return kSessionTypeNames[type];
}

inline constexpr size_t kTrackCount = [] {
  size_t n = 0;
  for (const auto name : kTrackNames) {
    if (!name.empty()) ++n;
  }
  return n;
}();
static_assert(kTrackCount == 38);

}  // namespace rozi::telemetry
