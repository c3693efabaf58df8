// parseHeader and the decimal form of the session UID.
#include "telemetry/header.hpp"

#include <charconv>

#include "telemetry/catalogue.hpp"
#include "telemetry/wire.hpp"

namespace rozi::telemetry {

namespace {

// The UID whose digits were worked out last on this thread; text empty: none.
struct LastUid {
  uint64_t uid = 0;
  UidText text;
};
thread_local LastUid lastUid;

}  // namespace

UidText::UidText(uint64_t uid) {
  // Every datagram of a session carries the same UID, hundreds a second, and
  // its 20 digits cost more than the rest of the header.
  if (!lastUid.text.empty() && lastUid.uid == uid) {
    *this = lastUid.text;
    return;
  }
  const auto r = std::to_chars(digits_.data(), digits_.data() + digits_.size(), uid);
  size_ = static_cast<uint8_t>(r.ptr - digits_.data());
  lastUid = LastUid{uid, *this};
}

base::Result<PacketHeader> parseHeader(std::span<const uint8_t> datagram) {
  // Must come before any read, because wire::Read checks no bounds.
  if (datagram.size() < kHeaderSize) return base::Error{"packet shorter than 29-byte header"};
  const uint8_t* p = datagram.data();
  namespace o = offsets::header;
  const auto format = wire::Read<uint16_t>(p + o::kPacketFormat);
  if (format != kPacketFormat) return base::Error{"unsupported UDP format " + std::to_string(format)};
  PacketHeader h;
  h.PacketID = p[o::kPacketId];
  h.SessionUID = UidText(wire::Read<uint64_t>(p + o::kSessionUID));
  // Copied bit for bit, so it may be NaN or infinite here.
  h.SessionTime = wire::Read<float>(p + o::kSessionTime);
  h.FrameIdentifier = wire::Read<uint32_t>(p + o::kFrameIdentifier);
  h.OverallFrameIdentifier = wire::Read<uint32_t>(p + o::kOverallFrameIdentifier);
  h.PlayerCarIndex = p[o::kPlayerCarIndex];
  return h;
}

}  // namespace rozi::telemetry
