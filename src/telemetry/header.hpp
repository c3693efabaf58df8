// The 29-byte header that opens every datagram of packet format 2026, and its
// parser. Any thread may call parseHeader; the only state behind it is each
// thread's own last UID and its digits (UidText).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace rozi::telemetry {

// The decimal text of a 64-bit session UID, held inline: a header is parsed
// for every datagram, and 20 digits do not fit std::string's inline buffer.
class UidText {
 public:
  UidText() = default;
  explicit UidText(uint64_t uid);

  std::string_view view() const { return {digits_.data(), size_}; }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  bool empty() const { return size_ == 0; }

  friend bool operator==(const UidText& a, const UidText& b) { return a.view() == b.view(); }
  friend bool operator==(const UidText& a, std::string_view b) { return a.view() == b; }

 private:
  std::array<char, 20> digits_{};
  uint8_t size_ = 0;
};

struct PacketHeader {
  uint8_t PacketID = 0;
  UidText SessionUID;
  float SessionTime = 0;
  uint32_t FrameIdentifier = 0;
  uint32_t OverallFrameIdentifier = 0;
  uint8_t PlayerCarIndex = 0;
};

// Reads the header of a datagram. Fails when the datagram is shorter than the
// header or its format is not 2026; never looks past byte 28 and leaves the
// packet id and the player car index to the decoder to judge.
base::Result<PacketHeader> parseHeader(std::span<const uint8_t> datagram);

}  // namespace rozi::telemetry
