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

// Lookups valid for ids below kPacketTypes only; callers check the id first.
constexpr std::string_view PacketName(uint8_t id) { return kCatalogue[id].name; }
constexpr size_t PacketSize(uint8_t id) { return kCatalogue[id].size; }
constexpr const PacketKind& Kind(PacketId id) { return kCatalogue[static_cast<uint8_t>(id)]; }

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
