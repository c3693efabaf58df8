// The datagram header, the catalogue's consistency and the track and
// session-type tables.
#include "telemetry/header.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "simgame/packet_builder.hpp"
#include "telemetry/catalogue.hpp"

namespace rozi::telemetry {
namespace {

using namespace simgame;

// Builds a whole event packet and cuts it back to kHeaderSize, so a parser that reads past the
// header runs off the end of the vector instead of finding payload bytes.
std::vector<uint8_t> headerBytes(const HeaderFields& h) {
  auto bytes = PacketBuilder(PacketId::kEvent, h).Build();
  bytes.resize(kHeaderSize);
  return bytes;
}

TEST(ParseHeader, Rejects) {
  std::vector<uint8_t> swapped = headerBytes({});
  std::swap(swapped[0], swapped[1]);  // 0x07EA read as 0xEA07
  // One byte short but with a valid format, so only the length can be the reason for the
  // rejection.
  std::vector<uint8_t> shortValid = headerBytes({});
  shortValid.pop_back();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  // The order of the checks shows in the messages: 29 zero bytes are long enough and so fail on
  // format 0, while the empty input must be refused for its length before any format is read.
  const std::vector<Case> cases = {
      {"empty", {}, "packet shorter than 29-byte header"},
      {"28 bytes with a valid format", shortValid, "packet shorter than 29-byte header"},
      {"format bytes swapped", swapped, "unsupported UDP format 59911"},
      {"last year's format", headerBytes({.PacketFormat = 2025}), "unsupported UDP format 2025"},
      {"format 0", std::vector<uint8_t>(29, 0), "unsupported UDP format 0"},
      {"format 65535", headerBytes({.PacketFormat = 65535}), "unsupported UDP format 65535"},
  };
  for (const auto& c : cases) {
    const auto h = parseHeader(c.bytes);
    // Fatal, because error() on the next line is only meaningful once parsing has failed.
    ASSERT_FALSE(h.ok()) << c.name;
    EXPECT_EQ(h.error().text, c.error) << c.name;
  }
}

TEST(ParseHeader, ReadsEveryFieldFromExactly29Bytes) {
  struct Case {
    const char* name;
    HeaderFields in;
    uint8_t packetId;
    std::string uid;
  };
  // The values are chosen to expose misreads. In 0x0102030405060708 each byte differs, so a wrong
  // byte order or offset changes the digits. The two frame numbers differ, so a swap shows, and
  // both have the top bit set, so a signed read would too. -1.5 is exact in binary, which lets the
  // float be compared with EXPECT_EQ.
  const std::vector<Case> cases = {
      {"UID zero", {.SessionUID = 0}, 3, "0"},
      {"largest UID", {.SessionUID = UINT64_MAX}, 3, "18446744073709551615"},
      {"top bit only", {.SessionUID = uint64_t{1} << 63}, 3, "9223372036854775808"},
      {"19 digits", {.SessionUID = 1'000'000'000'000'000'000}, 3, "1000000000000000000"},
      {"every field wide",
       {.SessionUID = 0x0102030405060708,
        .SessionTime = -1.5f,
        .FrameIdentifier = 0xFFFFFFFE,
        .OverallFrameIdentifier = 0x80000001,
        .PlayerCarIndex = 255},
       3,
       "72623859790382856"},
  };
  for (const auto& c : cases) {
    auto bytes = headerBytes(c.in);
    bytes[offsets::header::kPacketId] = c.packetId;
    const auto h = parseHeader(bytes);  // 29 bytes: nothing after byte 28 may be read
    ASSERT_TRUE(h.ok()) << c.name << ": " << h.error().text;
    EXPECT_EQ(h->PacketID, c.packetId) << c.name;
    EXPECT_EQ(h->SessionUID.view(), c.uid) << c.name;
    EXPECT_EQ(h->SessionTime, c.in.SessionTime) << c.name;
    EXPECT_EQ(h->FrameIdentifier, c.in.FrameIdentifier) << c.name;
    EXPECT_EQ(h->OverallFrameIdentifier, c.in.OverallFrameIdentifier) << c.name;
    EXPECT_EQ(h->PlayerCarIndex, c.in.PlayerCarIndex) << c.name;
  }
}

// The digits of the last UID are kept per thread for the next datagram: a
// UID that differs in any bit, or a thread's first UID, gets its own.
TEST(UidText, EachUidGetsItsOwnDigitsOnEveryThread) {
  // The order matters. The repeated 0 and 42 reuse the kept digits; 1 << 32 after 0 has the same
  // low 32 bits, so comparing only that half would return "0"; UINT64_MAX and its neighbour differ
  // in the lowest bit alone.
  const std::vector<uint64_t> uids = {
      0, 0, uint64_t{1} << 32, 1, uint64_t{1} << 32, UINT64_MAX, UINT64_MAX - 1, UINT64_MAX, 42, 42, 0};
  const auto check = [&](const char* where) {
    for (size_t i = 0; i < uids.size(); ++i) {
      EXPECT_EQ(UidText(uids[i]).view(), std::to_string(uids[i])) << where << ", UID " << i;
    }
  };
  // Joined at once, so the checks run one after another and failures don't interleave. The first
  // UID here is 0, which a zero-initialised cache could mistake for one already converted.
  std::thread([&] { check("a new thread"); }).join();
  check("this thread");
  std::thread([&] { EXPECT_EQ(UidText(UINT64_MAX).view(), "18446744073709551615") << "another new thread"; }).join();
  // The last UID on this thread was 0 and the other thread has since converted UINT64_MAX; digits
  // shared between threads would show up here.
  EXPECT_EQ(UidText(0).view(), "0") << "this thread again";
}

// Both values must come back unchanged with ok() true; a range check added to parseHeader would
// fail here.
TEST(ParseHeader, LeavesPacketIdAndPlayerIndexToTheDecoder) {
  auto bytes = headerBytes({.PlayerCarIndex = 24});
  bytes[offsets::header::kPacketId] = 17;
  const auto h = parseHeader(bytes);
  ASSERT_TRUE(h.ok()) << h.error().text;
  EXPECT_EQ(h->PacketID, 17);
  EXPECT_EQ(h->PlayerCarIndex, 24);
}

TEST(Catalogue, EveryPlayerRecordFitsTheAcceptedSize) {
  for (uint8_t id = 0; id < kPacketTypes; ++id) {
    const auto& k = kCatalogue[id];
    // Bounds the end of the last car's record: with records starting right after the header, any
    // index below kMaxCars stays inside a datagram of k.size bytes.
    EXPECT_LE(kHeaderSize + k.stride * kMaxCars, k.size) << k.name;
    EXPECT_EQ(PacketBuilder(static_cast<PacketId>(id)).View().size(), k.size) << k.name;
  }
}

TEST(Tables, TrackLookup) {
  struct Case {
    int8_t id;
    std::optional<std::string_view> name;
  };
  // Covers both sides of the gap between 33 and 39, the end of the table at 42, and the extremes
  // of int8_t, where a negative id must not become an index.
  const std::vector<Case> cases = {
      {0, "Melbourne"},
      {4, "Barcelona-Catalunya"},
      {7, "Silverstone"},
      {33, "Madrid legacy"},
      {34, std::nullopt},
      {38, std::nullopt},
      {39, "Silverstone Reverse"},
      {40, "Austria Reverse"},
      {41, "Zandvoort Reverse"},
      {42, "Madrid"},
      {43, std::nullopt},
      {127, std::nullopt},
      {-1, std::nullopt},
      {-128, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LookupTrack(c.id), c.name) << "track " << int{c.id};
  int known = 0;
  // The counter is an int because an int8_t could never exceed 127 and the loop would not end.
  for (int id = -128; id <= 127; ++id) known += LookupTrack(static_cast<int8_t>(id)).has_value() ? 1 : 0;
  // 38 fits ids 0 to 33 (34 of them) plus 39 to 42 (4), so an entry added or dropped that the
  // cases above don't name still fails.
  EXPECT_EQ(known, 38);
}

TEST(Tables, SessionTypeLookup) {
  struct Case {
    uint8_t type;
    std::optional<std::string_view> name;
  };
  const std::vector<Case> cases = {
      {0, "Unknown"}, {4, "Short P"},     {9, "OSQ"},         {13, "Short Sprint Shootout"},
      {15, "Race"},   {18, "Time Trial"}, {19, std::nullopt}, {255, std::nullopt},
  };
  // int{} makes the message print a number; a uint8_t would be streamed as a character.
  for (const auto& c : cases) EXPECT_EQ(LookupSessionType(c.type), c.name) << "type " << int{c.type};
  int known = 0;
  for (int t = 0; t <= 255; ++t) known += LookupSessionType(static_cast<uint8_t>(t)).has_value() ? 1 : 0;
  // 19 matches types 0 to 18 with no gap.
  EXPECT_EQ(known, 19);
}

}  // namespace
}  // namespace rozi::telemetry
