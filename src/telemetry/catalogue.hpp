// The packet catalogue of packet format 2026: for each of the 17 packet ids its
// name (also the key of the per-type counters), the one datagram size accepted
// for it, and the stride of its per-car records where the decoder reads them.
// Constant data: any thread may read it without a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

}  // namespace rozi::telemetry
