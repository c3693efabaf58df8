// applyPacket: validation order and texts, bookkeeping, session generations,
// and the decoded fields of the seven decoded packet types.
#include "telemetry/decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "decoder_fixture.hpp"

namespace rozi::telemetry {
namespace {

using namespace simgame;

using testing::diffStates;
using testing::feed;
using testing::freshState;
using testing::header;
using testing::kReceivedAt;

// Feeds built datagrams to applyPacket and compares the resulting LiveState with an expected one
// through diffStates, so a field changed by mistake shows up as well as one that was missed. The
// expected state is usually a copy of the starting state, or one fed a simpler datagram, edited by
// hand to hold the intended changes. Separate tests cover rejection, the bookkeeping of accepted
// packets, the numbering of session generations, field decoding for each player index, and
// non-finite floats. Steps within one state depend on their order, since a session time or track
// is judged against what the previous datagrams left.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A state that has seen a session and a car, received at another time, so that
// a rejection visibly leaves it alone.
LiveState primedState() {
  // Both datagrams carry UID 42 with rising times, 130.5 then 131.0, so they stay in one session
  // generation. The receive time of 1000 ns differs from kReceivedAt, which makes a later update
  // of LastPacketAt visible.
  LiveState s = freshState();
  const auto earlier = base::WallTime::FromUnixNanos(1'000);
  applyPacket(
      s,
      PacketBuilder(PacketId::kSession, header(42, 130.5f, 0, 7)).Session({.TrackLength = 5891, .TrackId = 7}).View(),
      earlier);
  applyPacket(s,
              PacketBuilder(PacketId::kCarTelemetry, header(42, 131.0f, 0, 8)).CarTelemetry(0, {.Speed = 250}).View(),
              earlier);
  return s;
}

// Several rows break more than one rule at once, and the error text expected for them fixes the
// order of the checks: length of the header, format, packet id, size, then player index. The last
// check is reached only by a datagram that passes the others.
TEST(ApplyPacket, RejectsInOrderAndTouchesOnlyTheCounters) {
  // Builds a full datagram of the type and then cuts it to n bytes, so the bytes that remain are a
  // valid beginning and the length is the sole reason for rejection.
  auto truncated = [](PacketId id, size_t n) {
    auto b = PacketBuilder(id, header(42, 1.0f)).Build();
    b.resize(n);
    return b;
  };
  // Starts as a Motion datagram and overwrites the id byte in the header. With 1325 bytes, the
  // catalogue size of Motion, and player 0, the id is the one thing wrong; with 100 bytes and
  // player 255 all three are wrong and the id must still be the one reported.
  auto unknownId = [](uint8_t id, uint8_t player, size_t size) {
    auto b = PacketBuilder(PacketId::kMotion, header(42, 1.0f, player)).Put(offsets::header::kPacketId, id).Build();
    b.resize(size);
    return b;
  };
  // Without a size the datagram keeps the full length of its type, so the player index is what
  // gets tested. With a size, resize cuts it or pads it with zero bytes, and the size error must
  // win over a bad player index.
  auto withPlayer = [](PacketId id, uint8_t player, std::optional<size_t> size = std::nullopt) {
    auto b = PacketBuilder(id, header(42, 1.0f, player)).Build();
    if (size) b.resize(*size);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;
    std::optional<uint8_t> headerId;  // set when the header itself was valid
  };
  // The row that starts 0xE9, 0x07 reads as 0x07E9 = 2025 in little-endian order, a format refused
  // elsewhere in the table, yet its five bytes must be reported as too short. Player 24 is the
  // first index past the 24 cars, and 255 must not be read as a signed -1.
  const std::vector<Case> cases = {
      {"empty", {}, "packet shorter than 29-byte header", std::nullopt},
      {"28 bytes", truncated(PacketId::kMotion, 28), "packet shorter than 29-byte header", std::nullopt},
      {"wrong format and short", {0xE9, 0x07, 1, 2, 3}, "packet shorter than 29-byte header", std::nullopt},
      {"format 2025", PacketBuilder(PacketId::kMotion, {.PacketFormat = 2025, .SessionUID = 42}).Build(),
       "unsupported UDP format 2025", std::nullopt},
      {"id 17 before size and player", unknownId(17, 255, 100), "unknown packet id", 17},
      {"id 255", unknownId(255, 0, 1325), "unknown packet id", 255},
      {"Car Telemetry 1445 bytes, size before player", withPlayer(PacketId::kCarTelemetry, 255, 1445),
       "Car Telemetry size 1445, expected 1448", 6},
      {"Motion one byte over", withPlayer(PacketId::kMotion, 0, 1326), "Motion size 1326, expected 1325", 0},
      {"Event of header size", withPlayer(PacketId::kEvent, 0, 29), "Event size 29, expected 45", 3},
      {"Lap Positions of 65535 bytes", withPlayer(PacketId::kLapPositions, 0, 65535),
       "Lap Positions size 65535, expected 1231", 15},
      {"player 24", withPlayer(PacketId::kMotion, 24), "player car index out of range", 0},
      {"player 255 is not -1", withPlayer(PacketId::kSession, 255), "player car index out of range", 1},
  };
  for (const auto& c : cases) {
    LiveState s = primedState();
    // Copied before the datagram goes in, then changed in five places. Everything else, such as
    // the session, the car's speed, Connected and the counts per packet type, has to survive a
    // rejection unchanged.
    LiveState want = s;
    want.PacketsTotal += 1;
    // The bytes of a rejected datagram count too, at the length received and not at the length
    // expected for its type; the empty one adds 0.
    want.BytesTotal += c.bytes.size();
    want.LastPacketAt = kReceivedAt;
    want.InvalidPackets += 1;
    want.LastError = c.error;

    const Applied got = feed(s, c.bytes);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.Error->text, c.error) << c.name;
    EXPECT_EQ(diffStates(s, want), "") << c.name;
    if (c.headerId) {
      // Once the header has been read, a rejection still hands it back to the caller, here with
      // the offending id, for example 17, next to the UID and session time.
      EXPECT_EQ(got.Header.PacketID, *c.headerId) << c.name;
      EXPECT_EQ(got.Header.SessionUID.view(), "42") << c.name;
      EXPECT_EQ(got.Header.SessionTime, 1.0f) << c.name;
    } else {
      // A datagram refused for its length or format returns an empty header, even where the bytes
      // did carry UID 42, as in the format 2025 row.
      EXPECT_EQ(got.Header.PacketID, 0) << c.name;
      EXPECT_TRUE(got.Header.SessionUID.empty()) << c.name;
      EXPECT_EQ(got.Header.SessionTime, 0.0f) << c.name;
      EXPECT_EQ(got.Header.OverallFrameIdentifier, 0U) << c.name;
    }
  }
}

TEST(ApplyPacket, AnAcceptedEventCountsConnectsAndClearsTheLastError) {
  LiveState s = primedState();
  // Set before want is copied, so both states start disconnected and with an error, and the test
  // shows that the accepted datagram is what changes them.
  s.Connected = false;           // as the sampler leaves it after a pause
  s.LastError = "disk is full";  // as another part records a problem
  LiveState want = s;

  // The two frame numbers differ on purpose, 5 against 4,000,000,000, so reading the wrong one
  // shows. The larger one is above 2,147,483,647 and would turn negative in a signed 32-bit field.
  const auto event =
      PacketBuilder(
          PacketId::kEvent,
          {.SessionUID = 42, .SessionTime = 140.25f, .FrameIdentifier = 5, .OverallFrameIdentifier = 4'000'000'000U})
          .EventCode("FTLP");
  const Applied got = feed(s, event);
  ASSERT_TRUE(got.ok()) << got.Error->text;
  EXPECT_EQ(got.Header.OverallFrameIdentifier, 4'000'000'000U);

  want.PacketsTotal += 1;
  // 45 is the full size of an Event datagram, header included.
  want.BytesTotal += 45;
  want.LastPacketAt = kReceivedAt;
  // Packet id 3 is Event; unlike a rejected datagram, an accepted one is also counted under its
  // type.
  want.PacketCounts.Add(3);
  want.Connected = true;
  want.LastError.clear();
  want.SessionTime = 140.25;
  want.FrameID = 4'000'000'000U;  // the overall frame, not the frame identifier
  EXPECT_EQ(diffStates(s, want), "");
}

// One state takes one datagram of each type, all with player 23, the last valid index, so this is
// also the accepting side of the limit that player 24 fails. The byte total is summed from the
// builder's own sizes and must match what the state has counted.
TEST(ApplyPacket, EveryPacketTypeIsAcceptedAtItsCatalogueSize) {
  LiveState s = freshState();
  uint64_t bytes = 0;
  for (uint8_t id = 0; id < kPacketTypes; ++id) {
    const PacketBuilder b(static_cast<PacketId>(id), header(42, 1.0f, 23));
    const Applied got = feed(s, b);
    EXPECT_TRUE(got.ok()) << PacketName(id) << ": " << (got.ok() ? "" : got.Error->text);
    EXPECT_EQ(s.PacketCounts.Get(id), 1U) << PacketName(id);
    bytes += b.View().size();
  }
  EXPECT_EQ(s.PacketCounts.Size(), kPacketTypes);
  EXPECT_EQ(s.PacketsTotal, kPacketTypes);
  EXPECT_EQ(s.InvalidPackets, 0U);
  EXPECT_EQ(s.BytesTotal, bytes);
}

// One datagram of a session-tracking scenario.
struct Step {
  PacketId id;
  uint64_t uid;
  float time;
  int8_t track = 0;  // Session datagrams only
};
// These helpers keep the scenario table short. The track stays 0 in a Step that is not a Session,
// and the loop below does not write it into the datagram.
Step motion(uint64_t uid, float t) { return {PacketId::kMotion, uid, t}; }
Step lapData(uint64_t uid, float t) { return {PacketId::kLapData, uid, t}; }
Step session(uint64_t uid, float t, int8_t track) { return {PacketId::kSession, uid, t, track}; }

// A generation goes up within one UID when the session time falls from above 120 to below 10, or
// when a known track changes to another. A different UID starts again at 1. The session UID is the
// source UID alone in generation 1 and gains a suffix from generation 2 on, as in 42-2.
TEST(ApplyPacket, SessionGenerations) {
  constexpr uint64_t kMax = UINT64_MAX;
  std::vector<Step> tenRestarts;
  // Each pair contributes one restart, at the fall from 130.5 to 3.0; the climb back to 130.5 is
  // none. Ten pairs therefore end in generation 1 + 10 = 11, which also checks a suffix of two
  // digits.
  for (int i = 0; i < 10; ++i) {
    tenRestarts.push_back(motion(42, 130.5f));
    tenRestarts.push_back(motion(42, 3.0f));
  }
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string sessionUid;
    std::string source;
    int64_t generation;
    // The default is the unknown track that freshState sets, for scenarios where no Session
    // datagram arrives or a new UID has reset the track.
    int8_t trackId = -1;
  };
  // Both time limits are strict, so exactly 120 and exactly 10 do not count. A NaN as the new time
  // must not restart although it is stored as 0, which is below 10: the test has to be made on the
  // received value. Track 0 is a real track, while a negative id is unknown and moving from it to
  // 7 is no change. After 42, 43, 42 the generation is 1 again, because earlier UIDs are not
  // remembered.
  const std::vector<Case> cases = {
      {"first datagram", {motion(42, 0.5f)}, "42", "42", 1},
      {"UID 0", {motion(0, 0.5f)}, "0", "0", 1},
      {"restart 130.5 then 3.0", {motion(42, 130.5f), motion(42, 3.0f)}, "42-2", "42", 2},
      {"restart by Lap Data", {motion(42, 130.5f), lapData(42, 3.0f)}, "42-2", "42", 2},
      {"restart by Session keeps its track", {session(42, 130.5f, 7), session(42, 3.0f, 7)}, "42-2", "42", 2, 7},
      {"previous exactly 120 is no restart", {motion(42, 120.0f), motion(42, 3.0f)}, "42", "42", 1},
      {"new exactly 10 is no restart", {motion(42, 130.5f), motion(42, 10.0f)}, "42", "42", 1},
      {"just inside both bounds", {motion(42, 120.00001f), motion(42, 9.99999f)}, "42-2", "42", 2},
      {"NaN new time is no restart", {motion(42, 130.5f), motion(42, kNaN)}, "42", "42", 1},
      {"NaN previous time is no restart", {motion(42, kNaN), motion(42, 3.0f)}, "42", "42", 1},
      {"minus infinity is below 10", {motion(42, 130.5f), motion(42, -kInf)}, "42-2", "42", 2},
      {"two restarts", {motion(42, 130.5f), motion(42, 3.0f), motion(42, 125.0f), motion(42, 1.0f)}, "42-3", "42", 3},
      {"ten restarts", tenRestarts, "42-11", "42", 11},
      {"track 5 to 7", {session(42, 1.0f, 5), session(42, 2.0f, 7)}, "42-2", "42", 2, 7},
      {"track 0 is a known track", {session(42, 1.0f, 0), session(42, 2.0f, 7)}, "42-2", "42", 2, 7},
      {"same track again", {session(42, 1.0f, 7), session(42, 2.0f, 7)}, "42", "42", 1, 7},
      {"first track is no change", {motion(42, 1.0f), session(42, 2.0f, 7)}, "42", "42", 1, 7},
      {"from an unknown negative id is no change", {session(42, 1.0f, -56), session(42, 2.0f, 7)}, "42", "42", 1, 7},
      {"restart and track change count once", {session(42, 130.5f, 5), session(42, 3.0f, 7)}, "42-2", "42", 2, 7},
      {"another UID after generation 3",
       {motion(42, 130.5f), motion(42, 3.0f), motion(42, 130.5f), motion(42, 3.0f), motion(43, 1.0f)},
       "43",
       "43",
       1},
      {"back to an earlier UID starts over",
       {motion(42, 130.5f), motion(42, 3.0f), motion(43, 1.0f), motion(42, 200.0f)},
       "42",
       "42",
       1},
      {"another UID resets the track", {session(42, 1.0f, 7), motion(43, 1.0f)}, "43", "43", 1},
      {"largest UID", {motion(kMax, 130.5f), motion(kMax, 3.0f)}, "18446744073709551615-2", "18446744073709551615", 2},
  };
  for (const auto& c : cases) {
    LiveState s = freshState();
    // The steps run on one state in order, and each must be accepted; the expectations apply to
    // what remains after the last.
    for (const Step& step : c.steps) {
      PacketBuilder b(step.id, header(step.uid, step.time));
      if (step.id == PacketId::kSession) b.Session({.TrackId = step.track});
      ASSERT_TRUE(feed(s, b).ok()) << c.name;
    }
    EXPECT_EQ(s.SessionUID, c.sessionUid) << c.name;
    EXPECT_EQ(s.SourceSessionUID, c.source) << c.name;
    EXPECT_EQ(s.SessionGeneration, c.generation) << c.name;
    EXPECT_EQ(s.TrackID, c.trackId) << c.name;
  }
}

// Decoded fields. Every body byte starts as noise, the other 23 cars hold
// decoy values, and the player's record the values under test: a field read
// from a wrong offset, a neighbouring record, with the wrong width or with the
// wrong signedness shows up as a difference.
struct FieldCase {
  std::string name;
  PacketId id;
  // The second argument is the car index whose record is to be written. Session and Event cases
  // ignore it, as their content is not per car.
  std::function<void(PacketBuilder&, size_t)> player;
  std::function<void(PacketBuilder&, size_t)> decoy;  // another car's record
  // Receives a state that already holds the header's bookkeeping, so it sets just the fields this
  // packet type decodes.
  std::function<void(LiveState&)> want;
};

std::vector<FieldCase> fieldCases() {
  // The state holds doubles while the datagram holds floats. 3.1f widens to about 3.0999999, not
  // 3.1, so an expected value has to take the same path; values such as -412.75 are exact in both
  // and are written plainly.
  auto d = [](float f) { return static_cast<double>(f); };
  // The decoys differ from the values of the cases that use them, so a record picked one car too
  // early or too late cannot give the expected result by chance.
  const auto motionDecoy = [](PacketBuilder& b, size_t car) {
    b.Motion(car, {.WorldX = 999.5f,
                   .WorldY = -77.25f,
                   .WorldZ = -5.5f,
                   .GForceLateral = 1234,
                   .GForceLongitudinal = 4321,
                   .Yaw = 2.5f});
  };
  const auto lapDecoy = [](PacketBuilder& b, size_t car) {
    b.LapData(car, {.LastLapTimeMS = 1,
                    .CurrentLapTimeMS = 2,
                    .LapDistance = 777.0f,
                    .CarPosition = 3,
                    .CurrentLapNum = 4,
                    .PitStatus = 5,
                    .CurrentLapInvalid = 1,
                    .SpeedTrapFastestSpeed = 99.5f});
  };
  const auto telemetryDecoy = [](PacketBuilder& b, size_t car) {
    b.CarTelemetry(car, {.Speed = 1,
                         .Throttle = 0.25f,
                         .Steer = 0.5f,
                         .Brake = 0.75f,
                         .Gear = 3,
                         .EngineRPM = 2,
                         .BrakesTemperature = {1, 2, 3, 4},
                         .TyresSurfaceTemperature = {5, 6, 7, 8}});
  };
  const auto statusDecoy = [](PacketBuilder& b, size_t car) {
    b.CarStatus(car, {.FuelInTank = 1.0f,
                      .FuelRemainingLaps = 2.0f,
                      .ActualTyreCompound = 3,
                      .TyresAgeLaps = 4,
                      .ERSStoreEnergy = 5.0f,
                      .ERSDeployedThisLap = 6.0f});
  };
  const auto damageDecoy = [](PacketBuilder& b, size_t car) {
    b.CarDamage(car, {.TyresWear = {1.0f, 2.0f, 3.0f, 4.0f},
                      .FrontLeftWingDamage = 99,
                      .FrontRightWingDamage = 98,
                      .RearWingDamage = 97,
                      .FloorDamage = 1,
                      .GearBoxDamage = 2,
                      .EngineDamage = 3});
  };
  const auto noDecoy = [](PacketBuilder&, size_t) {};
  // A Session datagram describes the whole session, so there are no neighbouring records to fill
  // and the decoy does nothing. The info is captured by value because the stored function runs
  // after this helper has returned.
  auto sessionCase = [](std::string name, SessionInfo info, std::function<void(LiveState&)> want) {
    return FieldCase{std::move(name), PacketId::kSession, [info](PacketBuilder& b, size_t) { b.Session(info); },
                     [](PacketBuilder&, size_t) {}, std::move(want)};
  };
  // The state keeps one wing figure, the largest of the three: 200, 1, 2 gives 200 and 1, 2, 255
  // gives 255. Each row puts the maximum in a different place, and the Car Damage row covers the
  // front-right wing.
  auto wings = [&](const char* name, uint8_t fl, uint8_t fr, uint8_t rear, int64_t want) {
    return FieldCase{name, PacketId::kCarDamage,
                     [=](PacketBuilder& b, size_t car) {
                       b.CarDamage(car,
                                   {.FrontLeftWingDamage = fl, .FrontRightWingDamage = fr, .RearWingDamage = rear});
                     },
                     damageDecoy, [want](LiveState& s) { s.WingDamage = want; }};
  };
  // A non-zero active byte means true whatever the state byte says. With active at 0, the state
  // byte decides and 1 alone gives true among the values tried: 0 and 2 give false.
  auto straight = [&](const char* name, uint8_t active, uint8_t state, bool want) {
    return FieldCase{name, PacketId::kCarTelemetry2,
                     [=](PacketBuilder& b, size_t car) {
                       b.CarTelemetry2(car, {.StraightModeActive = active, .StraightModeState = state});
                     },
                     // The neighbours say the opposite.
                     [want](PacketBuilder& b, size_t car) {
                       // For an expected true the neighbours get active 0 and state 2, which reads
                       // as false; for an expected false they get active 1, which reads as true.
                       b.CarTelemetry2(
                           car, {.StraightModeActive = static_cast<uint8_t>(want ? 0 : 1), .StraightModeState = 2});
                     },
                     [want](LiveState& s) { s.StraightMode = want; }};
  };

  // The functions in these cases outlive this call, so they hold copies of the helpers and values
  // they use, never references to locals.
  return {
      {"Motion", PacketId::kMotion,
       [](PacketBuilder& b, size_t car) {
         b.Motion(car, {.WorldX = -412.75f,
                        .WorldY = 3.1f,
                        .WorldZ = 1021.3f,
                        .GForceLateral = -250,
                        .GForceLongitudinal = -32768,
                        .Yaw = -1.5707964f});
       },
       motionDecoy,
       [d](LiveState& s) {
         s.WorldX = -412.75;
         s.WorldY = d(3.1f);
         s.WorldZ = d(1021.3f);
         // The datagram carries g-forces as signed integers in thousandths: -250 becomes -0.25,
         // and the lowest 16-bit value, -32768, becomes -32.768.
         s.GForceLat = -0.25;
         s.GForceLong = -32.768;
         s.Yaw = d(-1.5707964f);
       }},
      {"Motion positive g", PacketId::kMotion,
       [](PacketBuilder& b, size_t car) { b.Motion(car, {.GForceLateral = 32767, .GForceLongitudinal = 1}); },
       motionDecoy,
       [](LiveState& s) {
         s.GForceLat = 32.767;
         s.GForceLong = 0.001;
       }},
      sessionCase("Session, unknown ids and wide values",
                  {.Weather = 5,
                   .TrackTemperature = -10,
                   .AirTemperature = -128,
                   .TrackLength = 65535,
                   .SessionType = 200,
                   .TrackId = -56,
                   .SessionTimeLeft = 40000},
                  [](LiveState& s) {
                    // The values sit where a wrong type would show: 65535 and 40000 do not fit a
                    // signed 16-bit integer, and track -56 would read as 200 if taken as unsigned.
                    // Ids without a name produce a text made from the number.
                    s.Weather = 5;
                    s.TrackTemp = -10;
                    s.AirTemp = -128;
                    s.TrackLength = 65535;
                    s.SessionType = "Type 200";
                    s.TrackID = -56;
                    s.TrackName = "Track -56";
                    s.SessionTimeLeft = 40000;
                  }),
      sessionCase("Session, named track and type",
                  {.Weather = 0,
                   .TrackTemperature = 33,
                   .AirTemperature = 24,
                   .TrackLength = 5891,
                   .SessionType = 15,
                   .TrackId = 7,
                   .SessionTimeLeft = 3600},
                  [](LiveState& s) {
                    s.TrackTemp = 33;
                    s.AirTemp = 24;
                    s.TrackLength = 5891;
                    s.SessionType = "Race";
                    s.TrackID = 7;
                    s.TrackName = "Silverstone";
                    s.SessionTimeLeft = 3600;
                  }),
      sessionCase("Session, track 39 and type 18", {.SessionType = 18, .TrackId = 39},
                  [](LiveState& s) {
                    s.SessionType = "Time Trial";
                    s.TrackID = 39;
                    s.TrackName = "Silverstone Reverse";
                  }),
      sessionCase("Session, gap track 34 and type 19", {.SessionType = 19, .TrackId = 34},
                  [](LiveState& s) {
                    s.SessionType = "Type 19";
                    s.TrackID = 34;
                    // An id that lies between named tracks falls back to the numbered text too, so
                    // the lookup must tell a gap from an entry.
                    s.TrackName = "Track 34";
                  }),
      sessionCase("Session, track byte 255 and type 255", {.SessionType = 255, .TrackId = -1},
                  [](LiveState& s) {
                    s.SessionType = "Type 255";
                    s.TrackID = -1;
                    // Track -1 equals the id a fresh state starts with, yet once it has arrived in
                    // a datagram it gets a name like other unnamed ids.
                    s.TrackName = "Track -1";
                  }),
      sessionCase("Session, track -128", {.SessionType = 0, .TrackId = -128},
                  [](LiveState& s) {
                    // Type 0 has a text of its own and does not become Type 0.
                    s.SessionType = "Unknown";
                    s.TrackID = -128;
                    s.TrackName = "Track -128";
                  }),
      {"Lap Data", PacketId::kLapData,
       [](PacketBuilder& b, size_t car) {
         b.LapData(car, {.LastLapTimeMS = 0xFFFFFFF0,
                         .CurrentLapTimeMS = 3'000'000'000U,
                         .LapDistance = -12.5f,
                         .CarPosition = 200,
                         .CurrentLapNum = 255,
                         .PitStatus = 2,
                         .CurrentLapInvalid = 1,
                         .SpeedTrapFastestSpeed = 312.4f});
       },
       lapDecoy,
       [d](LiveState& s) {
         // 0xFFFFFFF0 is 4,294,967,280. Both lap times exceed the signed 32-bit range, so a
         // narrower or signed read would come out negative.
         s.LastLapTimeMS = 4'294'967'280;
         s.LapTimeMS = 3'000'000'000;
         s.LapDistance = -12.5;
         s.Position = 200;
         s.Lap = 255;
         s.PitStatus = 2;
         s.LapInvalid = true;
         s.SpeedTrap = d(312.4f);
       }},
      {"Lap Data, invalid byte 2 is a valid lap", PacketId::kLapData,
       [](PacketBuilder& b, size_t car) { b.LapData(car, {.CurrentLapInvalid = 2}); }, lapDecoy,
       [](LiveState& s) { s.LapInvalid = false; }},
      {"Car Telemetry", PacketId::kCarTelemetry,
       [](PacketBuilder& b, size_t car) {
         b.CarTelemetry(car, {.Speed = 40000,
                              .Throttle = 0.8f,
                              .Steer = -0.3f,
                              .Brake = 0.05f,
                              .Gear = -1,
                              .EngineRPM = 50000,
                              .BrakesTemperature = {65535, 498, 620, 40000},
                              .TyresSurfaceTemperature = {255, 96, 200, 99}});
       },
       telemetryDecoy,
       [d](LiveState& s) {
         // Speed and engine speed are above 32767, which a signed 16-bit read would make negative,
         // while gear -1 has to stay signed. The four temperatures all differ, so a swapped wheel
         // order would show.
         s.Speed = 40000;
         s.Throttle = d(0.8f);
         s.Steer = d(-0.3f);
         s.Brake = d(0.05f);
         s.Gear = -1;
         s.RPM = 50000;
         s.BrakeTemps = {65535, 498, 620, 40000};
         s.TyreTemps = {255, 96, 200, 99};
       }},
      {"Car Status", PacketId::kCarStatus,
       [](PacketBuilder& b, size_t car) {
         b.CarStatus(car, {.FuelInTank = 42.17f,
                           .FuelRemainingLaps = -1.5f,
                           .ActualTyreCompound = 200,
                           .TyresAgeLaps = 255,
                           .ERSStoreEnergy = 3'456'789.5f,
                           .ERSDeployedThisLap = 1'234'567.2f});
       },
       statusDecoy,
       [d](LiveState& s) {
         s.FuelInTank = d(42.17f);
         s.FuelLaps = -1.5;
         s.TyreCompound = 200;
         s.TyreAge = 255;
         s.ERSStore = d(3'456'789.5f);
         s.ERSDeployed = d(1'234'567.2f);
       }},
      {"Car Damage", PacketId::kCarDamage,
       [](PacketBuilder& b, size_t car) {
         b.CarDamage(car, {.TyresWear = {12.5f, 13.25f, 9.1f, 100.0f},
                           .FrontLeftWingDamage = 10,
                           .FrontRightWingDamage = 60,
                           .RearWingDamage = 30,
                           .FloorDamage = 250,
                           .GearBoxDamage = 201,
                           .EngineDamage = 202});
       },
       damageDecoy,
       [d](LiveState& s) {
         s.TyreWear = {12.5, 13.25, d(9.1f), 100.0};
         // The largest of 10, 60 and 30, taken from the front-right wing.
         s.WingDamage = 60;
         s.FloorDamage = 250;
         s.GearboxDamage = 201;
         s.EngineDamage = 202;
       }},
      wings("Car Damage, front-left wing largest", 200, 1, 2, 200),
      wings("Car Damage, rear wing largest", 1, 2, 255, 255),
      wings("Car Damage, no wing damage", 0, 0, 0, 0),
      straight("Car Telemetry 2, byte 0 = 3 whatever byte 5", 3, 2, true),
      straight("Car Telemetry 2, byte 0 = 255", 255, 0, true),
      straight("Car Telemetry 2, byte 5 = 2", 0, 2, false),
      straight("Car Telemetry 2, byte 5 = 1", 0, 1, true),
      straight("Car Telemetry 2, both zero", 0, 0, false),
      {"Event decodes nothing", PacketId::kEvent, [](PacketBuilder& b, size_t) { b.EventCode("FTLP"); }, noDecoy,
       [](LiveState&) {}},
  };
}

// Each case runs for the first, a middle and the last car. Index 0 alone would hide a wrong record
// length, since its record starts at the same offset whatever the length is.
TEST(ApplyPacket, DecodesThePlayersRecordAtEveryIndex) {
  for (const auto& c : fieldCases()) {
    for (const size_t car : {size_t{0}, size_t{11}, size_t{23}}) {
      const HeaderFields h = header(42, 12.5f, static_cast<uint8_t>(car), 1000);
      PacketBuilder b(c.id, h);
      const size_t size = b.View().size();
      // Noise starts after the header, which must stay valid for the datagram to be accepted. It
      // varies with the position, for example 0xA5 ^ 29 = 0xB8 at the first body byte. The decoys
      // and the player's record are written over it, so this loop has to come first.
      for (size_t at = kHeaderSize; at < size; ++at) b.Put(at, static_cast<uint8_t>(0xA5 ^ at));
      for (size_t other = 0; other < kMaxCars; ++other) {
        if (other != car) c.decoy(b, other);
      }
      c.player(b, car);

      LiveState got = freshState();
      const Applied r = feed(got, b);
      const std::string name = c.name + ", car " + std::to_string(car);
      ASSERT_TRUE(r.ok()) << name << ": " << r.Error->text;

      // What an undecoded datagram with the same header leaves, plus the fields.
      LiveState want = freshState();
      // An Event with the same header sets the session, time, frame and connection fields without
      // decoding a body. That leaves the two things that depend on the packet type, the byte total
      // and the count per type, to be replaced below.
      ASSERT_TRUE(feed(want, PacketBuilder(PacketId::kEvent, h)).ok());
      want.BytesTotal = size;
      // Clears the count that the Event added under id 3; the next line counts the type under test
      // instead.
      want.PacketCounts = {};
      want.PacketCounts.Add(static_cast<uint8_t>(c.id));
      c.want(want);
      EXPECT_EQ(diffStates(got, want), "") << name;
    }
  }
}

// A NaN or an infinity in any float field (the header's session time too) is
// stored as 0, so the state can always be written as JSON.
TEST(ApplyPacket, StoresNonFiniteFloatsAsZero) {
  // Builds one datagram for each decoded type that has float fields, with v in all of them and in
  // the session time. The g-forces are left out because they travel as integers and cannot be NaN
  // or infinite.
  auto packets = [](float v) {
    const HeaderFields h = header(42, v, 5, 10);
    std::vector<PacketBuilder> out;
    out.push_back(PacketBuilder(PacketId::kMotion, h).Motion(5, {.WorldX = v, .WorldY = v, .WorldZ = v, .Yaw = v}));
    out.push_back(PacketBuilder(PacketId::kLapData, h).LapData(5, {.LapDistance = v, .SpeedTrapFastestSpeed = v}));
    out.push_back(PacketBuilder(PacketId::kCarTelemetry, h).CarTelemetry(5, {.Throttle = v, .Steer = v, .Brake = v}));
    out.push_back(
        PacketBuilder(PacketId::kCarStatus, h)
            .CarStatus(5, {.FuelInTank = v, .FuelRemainingLaps = v, .ERSStoreEnergy = v, .ERSDeployedThisLap = v}));
    out.push_back(PacketBuilder(PacketId::kCarDamage, h).CarDamage(5, {.TyresWear = {v, v, v, v}}));
    return out;
  };
  // The sign is flipped for NaN as well, so a check that recognises one bit pattern alone would
  // fail here.
  for (const float bad : {kNaN, -kNaN, kInf, -kInf}) {
    LiveState got = freshState(), want = freshState();
    // Filling both states with 1.5 first separates storing 0 from merely skipping a bad value,
    // which would leave 1.5 behind. As 1.5 is not above 120, a following minus infinity does not
    // count as a restart either.
    for (const auto& p : packets(1.5f)) {  // every field non-zero first
      ASSERT_TRUE(feed(got, p).ok());
      ASSERT_TRUE(feed(want, p).ok());
    }
    for (const auto& p : packets(bad)) ASSERT_TRUE(feed(got, p).ok()) << bad;
    // The expected state receives real zeros through the same path, so both have the same packet,
    // byte and session counts and can differ just in how the bad values were stored.
    for (const auto& p : packets(0.0f)) ASSERT_TRUE(feed(want, p).ok()) << bad;
    // These two read the state directly, because the comparison below goes through the JSON text
    // and would not notice both states being wrong in the same way.
    EXPECT_EQ(got.SessionTime, 0.0) << bad;
    EXPECT_EQ(got.WorldX, 0.0) << bad;
    EXPECT_EQ(diffStates(got, want), "") << bad;
  }
}

}  // namespace
}  // namespace rozi::telemetry
