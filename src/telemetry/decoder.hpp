// The packet decoder: applies one received datagram to the live state. It
// counts and validates the datagram, follows the game's session identity
// (numbering restarts and track changes of one session as generations) and
// copies the player car's values out of the seven decoded packet types.
//
// Called by the UDP intake task only, under the live store's write lock; it takes
// no lock of its own and must not run concurrently with itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "telemetry/header.hpp"
#include "telemetry/live_state.hpp"

namespace rozi::telemetry {

// What applyPacket returns. Header is the parsed header whenever the 29 header
// bytes were valid, also when a later check rejected the datagram, and empty
// otherwise. Error is absent when the datagram was applied; otherwise its text
// is the one stored in LiveState::LastError.
struct Applied {
  PacketHeader Header;
  std::optional<base::Error> Error;

  bool ok() const { return !Error.has_value(); }
};

// A rejected datagram changes only PacketsTotal, BytesTotal, LastPacketAt,
// InvalidPackets and LastError. Non-finite floats read from an accepted
// datagram are stored as 0, because a live state holding them cannot be
// written as JSON.
Applied applyPacket(LiveState& state, std::span<const uint8_t> datagram, base::WallTime receivedAt);

// The name of the generation-th start of the game's session uid, as the
// service keys it everywhere (LiveState::SessionUID, capture and batch file
// names): "uid" for the first, "uid-2", "uid-3", ... after a restart.
void AssignSessionKey(std::string& out, std::string_view uid, int64_t generation);
// The other way round: the uid and generation of a key, for keys of that
// form; anything else is a first start of its own.
void SplitSessionKey(std::string_view key, std::string_view& uid, int64_t& generation);

}  // namespace rozi::telemetry
