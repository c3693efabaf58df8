// Helpers for the decoder tests: datagrams from the packet builder, a fixed
// receive time, and a field-by-field comparison of two live states that names
// the JSON keys that differ.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "simgame/packet_builder.hpp"
#include "support/json_text.hpp"
#include "telemetry/decoder.hpp"
#include "telemetry/live_state.hpp"

namespace rozi::telemetry::testing {

using namespace simgame;
using testsupport::EncodeLiveState;

inline const base::WallTime kReceivedAt = base::WallTime::FromUnixNanos(1'784'000'000'123'456'789);

inline LiveState freshState() {
  LiveState s;
  s.TrackID = -1;
  return s;
}

inline HeaderFields header(uint64_t uid, float sessionTime, uint8_t player = 0, uint32_t frame = 0) {
  return HeaderFields{.SessionUID = uid,
                      .SessionTime = sessionTime,
                      .FrameIdentifier = frame,
                      .OverallFrameIdentifier = frame,
                      .PlayerCarIndex = player};
}

// Not "apply": std::apply would be found through the arguments' namespace.
inline Applied feed(LiveState& s, std::span<const uint8_t> datagram) { return applyPacket(s, datagram, kReceivedAt); }

inline Applied feed(LiveState& s, const PacketBuilder& b) { return feed(s, b.View()); }

// "worldX: got 999, want -412.75" for each key that differs; empty when the two
// states write the same JSON.
inline std::string diffStates(const LiveState& got, const LiveState& want) {
  const auto g = EncodeLiveState(got);
  const auto w = EncodeLiveState(want);
  if (!g.ok()) return "got cannot be encoded: " + g.error().text;
  if (!w.ok()) return "want cannot be encoded: " + w.error().text;
  const auto go = boost::json::parse(*g).as_object();
  const auto wo = boost::json::parse(*w).as_object();
  std::string out;
  for (const auto& [key, wantValue] : wo) {
    const auto* gotValue = go.if_contains(key);
    if (gotValue == nullptr) {
      out += std::string(key) + ": missing; ";
    } else if (*gotValue != wantValue) {
      out += std::string(key) + ": got " + boost::json::serialize(*gotValue) + ", want " +
             boost::json::serialize(wantValue) + "; ";
    }
  }
  for (const auto& [key, gotValue] : go) {
    if (!wo.contains(key)) out += std::string(key) + ": unexpected " + boost::json::serialize(gotValue) + "; ";
  }
  return out;
}

}  // namespace rozi::telemetry::testing
