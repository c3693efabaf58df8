// Little-endian field access for datagram bytes, shared by the decoder and the
// packet builder. Callers guarantee the bounds; memcpy keeps unaligned reads
// defined.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace rozi::telemetry::wire {

// The game and both target machines (x86-64, arm64) are little-endian, so a
// field's bytes are copied as they are.
static_assert(std::endian::native == std::endian::little, "datagram fields are read without byte swapping");

template <class T>
requires std::is_arithmetic_v<T>
inline T Read(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
requires std::is_arithmetic_v<T>
inline void Write(uint8_t* p, T v) { std::memcpy(p, &v, sizeof v); }

}  // namespace rozi::telemetry::wire
