// LiveState, the one current picture of the player's car and session, and
// Sample, a time-stamped copy of it: the unit of the history, the batch files
// and the event stream. Both are plain values; live::LiveStore (src/live)
// guards the one shared LiveState.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_writer.hpp"
#include "base/time.hpp"
#include "telemetry/catalogue.hpp"

namespace rozi::telemetry {

// The live state's keys, one definition each: its JSON form (WriteLiveStateFields)
// and the columns of rozi-cap's lap files say them the same way.
namespace key {
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kLastPacketAt = "lastPacketAt";
inline constexpr std::string_view kPacketsTotal = "packetsTotal";
inline constexpr std::string_view kInvalidPackets = "invalidPackets";
inline constexpr std::string_view kBytesTotal = "bytesTotal";
inline constexpr std::string_view kPacketCounts = "packetCounts";
inline constexpr std::string_view kSessionUid = "sessionUid";
inline constexpr std::string_view kSourceSessionUid = "sourceSessionUid";
inline constexpr std::string_view kSessionGeneration = "sessionGeneration";
inline constexpr std::string_view kSessionTime = "sessionTime";
inline constexpr std::string_view kFrameId = "frameId";
inline constexpr std::string_view kTrackId = "trackId";
inline constexpr std::string_view kTrackName = "trackName";
inline constexpr std::string_view kTrackLength = "trackLength";
inline constexpr std::string_view kSessionType = "sessionType";
inline constexpr std::string_view kSessionTimeLeft = "sessionTimeLeft";
inline constexpr std::string_view kWeather = "weather";
inline constexpr std::string_view kTrackTemp = "trackTemp";
inline constexpr std::string_view kAirTemp = "airTemp";
inline constexpr std::string_view kLap = "lap";
inline constexpr std::string_view kPosition = "position";
inline constexpr std::string_view kLapTimeMs = "lapTimeMs";
inline constexpr std::string_view kLastLapTimeMs = "lastLapTimeMs";
inline constexpr std::string_view kLapDistance = "lapDistance";
inline constexpr std::string_view kLapInvalid = "lapInvalid";
inline constexpr std::string_view kPitStatus = "pitStatus";
inline constexpr std::string_view kSpeedTrap = "speedTrap";
inline constexpr std::string_view kSpeed = "speed";
inline constexpr std::string_view kThrottle = "throttle";
inline constexpr std::string_view kBrake = "brake";
inline constexpr std::string_view kSteer = "steer";
inline constexpr std::string_view kGear = "gear";
inline constexpr std::string_view kRpm = "rpm";
inline constexpr std::string_view kStraightMode = "straightMode";
inline constexpr std::string_view kWorldX = "worldX";
inline constexpr std::string_view kWorldY = "worldY";
inline constexpr std::string_view kWorldZ = "worldZ";
inline constexpr std::string_view kGForceLat = "gForceLat";
inline constexpr std::string_view kGForceLong = "gForceLong";
inline constexpr std::string_view kYaw = "yaw";
inline constexpr std::string_view kFuelInTank = "fuelInTank";
inline constexpr std::string_view kFuelLaps = "fuelLaps";
inline constexpr std::string_view kTyreCompound = "tyreCompound";
inline constexpr std::string_view kTyreAge = "tyreAge";
inline constexpr std::string_view kErsStore = "ersStore";
inline constexpr std::string_view kErsDeployed = "ersDeployed";
inline constexpr std::string_view kTyreWear = "tyreWear";
inline constexpr std::string_view kBrakeTemps = "brakeTemps";
inline constexpr std::string_view kTyreTemps = "tyreTemps";
inline constexpr std::string_view kWingDamage = "wingDamage";
inline constexpr std::string_view kFloorDamage = "floorDamage";
inline constexpr std::string_view kEngineDamage = "engineDamage";
inline constexpr std::string_view kGearboxDamage = "gearboxDamage";
inline constexpr std::string_view kLastError = "lastError";
inline constexpr std::string_view kCapturedAt = "capturedAt";
}  // namespace key

// Accepted datagrams per packet type. A fixed table indexed by packet id, so a
// copy of the live state always owns its counts and copying costs no
// allocation; a type has an entry (is written) once its count is above zero.
class PacketCountTable {
 public:
  void Add(uint8_t packetId) { counts_[packetId] += 1; }
  uint64_t Get(uint8_t packetId) const { return counts_[packetId]; }
  bool Has(uint8_t packetId) const { return counts_[packetId] != 0; }
  size_t Size() const;
  friend bool operator==(const PacketCountTable&, const PacketCountTable&) = default;

 private:
  std::array<uint64_t, kPacketTypes> counts_{};
};

struct LiveState {
  bool Connected = false;
  base::WallTime LastPacketAt;
  uint64_t PacketsTotal = 0;
  uint64_t InvalidPackets = 0;
  uint64_t BytesTotal = 0;
  PacketCountTable PacketCounts;
  std::string SessionUID;
  std::string SourceSessionUID;
  int64_t SessionGeneration = 0;
  double SessionTime = 0;
  uint32_t FrameID = 0;
  int8_t TrackID = -1;
  std::string TrackName;
  int64_t TrackLength = 0;
  std::string SessionType;
  int64_t SessionTimeLeft = 0;
  int64_t Weather = 0;
  int64_t TrackTemp = 0;
  int64_t AirTemp = 0;
  int64_t Lap = 0;
  int64_t Position = 0;
  int64_t LapTimeMS = 0;
  int64_t LastLapTimeMS = 0;
  double LapDistance = 0;
  bool LapInvalid = false;
  int64_t PitStatus = 0;
  double SpeedTrap = 0;
  int64_t Speed = 0;
  double Throttle = 0;
  double Brake = 0;
  double Steer = 0;
  int64_t Gear = 0;
  int64_t RPM = 0;
  bool StraightMode = false;
  double WorldX = 0;
  double WorldY = 0;
  double WorldZ = 0;
  double GForceLat = 0;
  double GForceLong = 0;
  double Yaw = 0;
  double FuelInTank = 0;
  double FuelLaps = 0;
  int64_t TyreCompound = 0;
  int64_t TyreAge = 0;
  double ERSStore = 0;
  double ERSDeployed = 0;
  std::array<double, 4> TyreWear{};
  std::array<int64_t, 4> BrakeTemps{};
  std::array<int64_t, 4> TyreTemps{};
  int64_t WingDamage = 0;
  int64_t FloorDamage = 0;
  int64_t EngineDamage = 0;
  int64_t GearboxDamage = 0;
  std::string LastError;
};

struct Sample {
  // The moment of sampling; written in the same RFC 3339 form as lastPacketAt.
  base::WallTime CapturedAt;
  LiveState State;
};

// A sample's compact JSON text, made once when the sample is taken and then
// only shared: the history, the event streams and the batch files all hold
// the same record, so a sample is encoded exactly once. The Sample itself is
// not kept: every reader wants the text, and 1200 copies of the live state in
// the history would cost more than their texts.
struct EncodedSample {
  std::string json;        // WriteSample's text; empty when it cannot be encoded
  std::string error;       // why it cannot be encoded; empty when it can
  std::string sessionUID;  // the sample's LiveState::SessionUID, which names a batch
  bool Encoded() const { return error.empty(); }
};
using SharedSample = std::shared_ptr<const EncodedSample>;

// Encodes s once into a new shared record, which takes s's session id.
SharedSample MakeSharedSample(Sample s);
// Writes the record's stored text as one value; a record that could not be
// encoded fails the writer with its error, as writing the sample would.
void WriteEncodedSample(base::JsonWriter& w, const EncodedSample& e);

// Writes the keys of a LiveState into the object the writer has open, in field
// order; lastError only when it is not empty.
void WriteLiveStateFields(base::JsonWriter& w, const LiveState& s);
void WriteLiveState(base::JsonWriter& w, const LiveState& s);
// One flat object: capturedAt, then every key of the live state.
void WriteSample(base::JsonWriter& w, const Sample& s);

}  // namespace rozi::telemetry
