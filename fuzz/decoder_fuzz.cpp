// applyPacket on any bytes: every datagram is counted and either applied or
// rejected with its text as the last error, a rejection leaves the session
// alone, the state stays writable as JSON, and nothing is read outside the
// datagram (AddressSanitizer watches the exact-size copy libFuzzer passes).
// Each input goes to a fresh state and to one in the middle of a session, so
// restarts, track changes and changes of UID are reachable.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "base/json_writer.hpp"
#include "simgame/packet_builder.hpp"
#include "telemetry/decoder.hpp"
#include "telemetry/live_state.hpp"

namespace {

using namespace rozi::telemetry;
using namespace rozi::simgame;

const rozi::base::WallTime kAt = rozi::base::WallTime::FromUnixNanos(1'784'000'000'000'000'000);

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "decoder invariant broken: %s\n", what);
  std::abort();
}

LiveState fresh() {
  LiveState s;
  s.TrackID = -1;
  return s;
}

// Session 42 on track 7, 130.5 s in: the seeds share the UID, so a mutated
// session time or track id lands on the restart and track-change rules.
const LiveState& midSession() {
  static const LiveState s = [] {
    LiveState m = fresh();
    const HeaderFields h{.SessionUID = 42, .SessionTime = 130.5f, .OverallFrameIdentifier = 7830};
    (void)applyPacket(m, PacketBuilder(PacketId::kSession, h).Session({.SessionType = 15, .TrackId = 7}).View(), kAt);
    (void)applyPacket(m, PacketBuilder(PacketId::kLapData, h).LapData(0, {.CurrentLapNum = 2}).View(), kAt);
    return m;
  }();
  return s;
}

void check(LiveState& s, std::span<const uint8_t> d) {
  const LiveState before = s;
  const Applied r = applyPacket(s, d, kAt);
  require(s.PacketsTotal == before.PacketsTotal + 1, "every datagram is counted");
  require(s.BytesTotal == before.BytesTotal + d.size(), "every byte is counted");
  require(s.LastPacketAt == kAt, "the receive time is kept");
  if (r.ok()) {
    const uint8_t id = r.Header.PacketID;
    require(id < kPacketTypes && d.size() == PacketSize(id), "only a known id at its exact size is applied");
    require(r.Header.PlayerCarIndex < kMaxCars, "only a valid player index is applied");
    require(s.PacketCounts.Get(id) == before.PacketCounts.Get(id) + 1, "an applied datagram counts under its type");
    require(s.InvalidPackets == before.InvalidPackets, "an applied datagram is not invalid");
    require(s.Connected && s.LastError.empty(), "an applied datagram connects and clears the error");
    require(!s.SessionUID.empty() && s.SessionGeneration >= 1, "an applied datagram has a session");
  } else {
    require(s.InvalidPackets == before.InvalidPackets + 1, "a rejected datagram is invalid");
    require(s.LastError == r.Error->text && !s.LastError.empty(), "a rejection is the last error");
    require(s.PacketCounts == before.PacketCounts && s.Connected == before.Connected, "a rejection counts no type");
    require(s.SessionUID == before.SessionUID && s.SessionGeneration == before.SessionGeneration &&
                s.SessionTime == before.SessionTime && s.FrameID == before.FrameID,
            "a rejection leaves the session alone");
  }
  std::string json;
  rozi::base::JsonWriter w(json);
  WriteLiveState(w, s);
  require(!w.failed(), "the state can be written as JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> datagram(data, size);
  LiveState first = fresh();
  check(first, datagram);
  LiveState later = midSession();
  check(later, datagram);
  return 0;
}
