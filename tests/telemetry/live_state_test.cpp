// JSON form of the live state and of samples.
#include "telemetry/live_state.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/json_text.hpp"
#include "support/sample_fixture.hpp"

namespace rozi::telemetry {
namespace {

using testsupport::EncodeLiveState;
using testsupport::EncodeSample;

// Pins the JSON text that live states and samples are encoded to, since readers of that text
// depend on key names, key order and number formatting. Tests start either from initial(), a
// default state whose track id is -1 because 0 is a real track, or from the fixture's FullSample,
// change a field or two, and encode through EncodeLiveState or EncodeSample. The result is either
// the text or an error, so ok() is asserted before the text is searched. The last test compares
// the record made by MakeSharedSample with what EncodeSample gives for the same sample.
LiveState initial() {
  LiveState s;
  s.TrackID = -1;
  return s;
}

TEST(LiveStateJSON, InitialState) {
  auto json = EncodeLiveState(initial());
  ASSERT_TRUE(json.ok());
  // The whole text is compared, so a new, renamed or moved key fails here. Unset values are still
  // written: the time as year 1, the counts as an empty object, the strings as "". Only lastError
  // is left out while it is empty.
  EXPECT_EQ(*json, R"({"connected":false,"lastPacketAt":"0001-01-01T00:00:00Z","packetsTotal":0,"invalidPackets":0,)"
                   R"("bytesTotal":0,"packetCounts":{},"sessionUid":"","sourceSessionUid":"","sessionGeneration":0,)"
                   R"("sessionTime":0,"frameId":0,"trackId":-1,"trackName":"","trackLength":0,"sessionType":"",)"
                   R"("sessionTimeLeft":0,"weather":0,"trackTemp":0,"airTemp":0,"lap":0,"position":0,"lapTimeMs":0,)"
                   R"("lastLapTimeMs":0,"lapDistance":0,"lapInvalid":false,"pitStatus":0,"speedTrap":0,"speed":0,)"
                   R"("throttle":0,"brake":0,"steer":0,"gear":0,"rpm":0,"straightMode":false,"worldX":0,"worldY":0,)"
                   R"("worldZ":0,"gForceLat":0,"gForceLong":0,"yaw":0,"fuelInTank":0,"fuelLaps":0,"tyreCompound":0,)"
                   R"("tyreAge":0,"ersStore":0,"ersDeployed":0,"tyreWear":[0,0,0,0],"brakeTemps":[0,0,0,0],)"
                   R"("tyreTemps":[0,0,0,0],"wingDamage":0,"floorDamage":0,"engineDamage":0,"gearboxDamage":0})");
}

TEST(LiveStateJSON, FullSampleHasEveryKeyInOrder) {
  auto json = EncodeSample(testsupport::FullSample());
  ASSERT_TRUE(json.ok());
  const char* keys[] = {"capturedAt",
                        "connected",
                        "lastPacketAt",
                        "packetsTotal",
                        "invalidPackets",
                        "bytesTotal",
                        "packetCounts",
                        "sessionUid",
                        "sourceSessionUid",
                        "sessionGeneration",
                        "sessionTime",
                        "frameId",
                        "trackId",
                        "trackName",
                        "trackLength",
                        "sessionType",
                        "sessionTimeLeft",
                        "weather",
                        "trackTemp",
                        "airTemp",
                        "lap",
                        "position",
                        "lapTimeMs",
                        "lastLapTimeMs",
                        "lapDistance",
                        "lapInvalid",
                        "pitStatus",
                        "speedTrap",
                        "speed",
                        "throttle",
                        "brake",
                        "steer",
                        "gear",
                        "rpm",
                        "straightMode",
                        "worldX",
                        "worldY",
                        "worldZ",
                        "gForceLat",
                        "gForceLong",
                        "yaw",
                        "fuelInTank",
                        "fuelLaps",
                        "tyreCompound",
                        "tyreAge",
                        "ersStore",
                        "ersDeployed",
                        "tyreWear",
                        "brakeTemps",
                        "tyreTemps",
                        "wingDamage",
                        "floorDamage",
                        "engineDamage",
                        "gearboxDamage",
                        "lastError"};
  // Guards the list itself: a key dropped from the array would otherwise just go unchecked. The
  // initial state shows 53 of the 54 fields, and lastError is the 54th.
  EXPECT_EQ(std::size(keys), 55u) << "capturedAt and the 54 fields";
  size_t at = 0;
  for (const char* k : keys) {
    // Each search starts where the previous key was found, so a key that comes too early is
    // reported as missing. The quotes and the colon belong to the needle, which keeps "lap" from
    // matching "lapTimeMs" and "speed" from matching "speedTrap".
    const auto pos = json->find(std::string("\"") + k + "\":", at);
    ASSERT_NE(pos, std::string::npos) << k << " missing or out of order";
    at = pos;
  }
  // rfind with position 0 can only match at the start, so this tests a prefix without searching
  // the whole text.
  EXPECT_EQ(json->rfind("{\"capturedAt\":\"2026-07-14T03:33:20.123456789Z\",\"connected\":true", 0), 0u) << *json;
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. A counter that passed through
  // floating point would come out as 9007199254740992.
  EXPECT_NE(json->find("\"packetsTotal\":9007199254740993"), std::string::npos);
  // This is 0.8 stored as a 32-bit float and then widened to double. The encoder prints the
  // widened value and does not round it back to 0.8.
  EXPECT_NE(json->find("\"throttle\":0.800000011920929"), std::string::npos);
  EXPECT_NE(json->find("\"trackTemp\":-10"), std::string::npos);
  // 4000000000 is above 2147483647, so a frame id squeezed into a signed 32-bit integer would turn
  // negative.
  EXPECT_NE(json->find("\"frameId\":4000000000"), std::string::npos);
  EXPECT_NE(json->find("\"brakeTemps\":[512,498,620,611]"), std::string::npos);
  // The closing brace in the needle shows that lastError is the last key.
  EXPECT_NE(json->find("\"lastError\":\"Car Telemetry size 1445, expected 1448\"}"), std::string::npos);
}

// The counts are added out of order on purpose: by id, Motion and Session would come first. The
// order is that of the bare names, where "Car Telemetry" precedes the longer "Car Telemetry 2".
// Sorting the quoted text would reverse those two, since a space (0x20) is below a quote (0x22).
TEST(LiveStateJSON, PacketCountsInByteOrderOfNames) {
  LiveState s = initial();
  s.PacketCounts.Add(0);   // Motion
  s.PacketCounts.Add(6);   // Car Telemetry
  s.PacketCounts.Add(16);  // Car Telemetry 2
  s.PacketCounts.Add(1);   // Session
  s.PacketCounts.Add(1);
  auto json = EncodeLiveState(s);
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find(R"("packetCounts":{"Car Telemetry":1,"Car Telemetry 2":1,"Motion":1,"Session":2})"),
            std::string::npos)
      << *json;
}

TEST(LiveStateJSON, CopiesOwnTheirCounts) {
  LiveState s = initial();
  s.PacketCounts.Add(0);
  // The sample copies the state here, when Motion stands at 1. The later additions bring s to 2
  // and must not reach the copy, or a stored sample would change while new packets are counted.
  Sample taken{base::WallTime::FromUnixNanos(1), s};
  s.PacketCounts.Add(0);
  s.PacketCounts.Add(3);
  EXPECT_EQ(taken.State.PacketCounts.Get(0), 1u);
  EXPECT_FALSE(taken.State.PacketCounts.Has(3));
}

TEST(LiveStateJSON, LastErrorOnlyWhenSet) {
  LiveState s = initial();
  s.LastError = "write /spool/raw/x.f1cap.open: No space left on device";
  auto json = EncodeLiveState(s);
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find(R"("gearboxDamage":0,"lastError":"write /spool/raw/x.f1cap.open: No space left on device"})"),
            std::string::npos);
  s.LastError.clear();
  EXPECT_EQ(EncodeLiveState(s)->find("lastError"), std::string::npos);
}

// JSON has no literal for NaN, so a single bad array element fails the whole encoding instead of
// giving a null or a partial text.
TEST(LiveStateJSON, NonFiniteValueFailsTheEncoding) {
  Sample s = testsupport::FullSample();
  s.State.TyreWear[2] = std::nan("");
  const auto json = EncodeSample(s);
  ASSERT_FALSE(json.ok());
  EXPECT_NE(json.error().text.find("NaN"), std::string::npos);
}

// The shared record keeps what its readers need of a sample and no more:
// EncodeSample's text without slack (1200 records sit in the history), or the
// reason it could not be encoded, and the session that names a batch.
TEST(LiveStateJSON, SharedRecordHoldsTheTextOrTheErrorAndTheSession) {
  struct Case {
    const char* name;
    double throttle;
  };
  const Case cases[] = {{"encodable", 0.5}, {"not encodable", std::nan("")}};
  for (const auto& c : cases) {
    Sample s = testsupport::FullSample(3);
    s.State.SessionUID = "12345678901234567890-2";  // longer than a string keeps inline
    s.State.Throttle = c.throttle;
    // The expected result comes from encoding the same sample directly, so the test holds whatever
    // the text or the error wording is.
    const auto want = EncodeSample(s);
    const SharedSample record = MakeSharedSample(s);
    EXPECT_EQ(record->sessionUID, "12345678901234567890-2") << c.name;
    EXPECT_EQ(record->Encoded(), want.ok()) << c.name;
    if (want.ok()) {
      EXPECT_EQ(record->json, *want) << c.name;
      // A string built by appending usually keeps spare capacity. Equal capacity and size show
      // that the text was trimmed, and this text is far longer than what a string stores inline,
      // where the capacity could not shrink to the size.
      EXPECT_EQ(record->json.capacity(), record->json.size()) << c.name;
    } else {
      EXPECT_EQ(record->error, want.error().text) << c.name;
      EXPECT_TRUE(record->json.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace rozi::telemetry
