// The trace BLOB: its bytes on disk, what survives the round trip, and that
// bytes it did not write are refused.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history/trace_blob.hpp"
#include "history_fixture.hpp"

namespace rozi::historytest {
namespace {

std::vector<uint8_t> encode(const std::vector<GridPoint>& points) {
  auto b = EncodeTrace(points);
  EXPECT_TRUE(b) << b.error().text;
  return b ? *b : std::vector<uint8_t>{};
}

// The layout is what files already on a box hold: a change to it must come
// with a new version byte, and this test says so.
TEST(TraceBlobTest, LayoutIsLittleEndianAtFixedOffsets) {
  GridPoint g;
  g.Distance = 5.0f;  // 0x40a00000
  g.LapTimeMs = 0x01020304;
  g.Speed = 0x0506;
  g.Throttle = 1.0f;
  g.Brake = 0.0f;
  g.Steer = -1.0f;  // -32767: 0x8001
  g.Gear = -1;
  g.Rpm = 0x0708;
  g.WorldX = 1.0f;   // 0x3f800000
  g.WorldZ = -2.0f;  // 0xc0000000
  const std::vector<uint8_t> want = {
      0x01,                    // version
      0x01, 0x00, 0x00, 0x00,  // one point
      0x00, 0x00, 0xa0, 0x40,  // distance
      0x04, 0x03, 0x02, 0x01,  // lap time
      0x06, 0x05,              // speed
      0xff,                    // throttle
      0x00,                    // brake
      0x01, 0x80,              // steer
      0xff,                    // gear
      0x08, 0x07,              // rpm
      0x00, 0x00, 0x80, 0x3f,  // world x
      0x00, 0x00, 0x00, 0xc0,  // world z
  };
  EXPECT_EQ(encode({g}), want);
}

TEST(TraceBlobTest, SizeIsTheHeaderAndTwentyFiveBytesAPoint) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{1001}, kMaxTracePoints}) {
    EXPECT_EQ(encode(ExactTrace(n)).size(), 5 + 25 * n) << n << " points";
  }
  auto tooMany = EncodeTrace(ExactTrace(kMaxTracePoints + 1));
  ASSERT_FALSE(tooMany);
  EXPECT_NE(tooMany.error().text.find("20001 points"), std::string::npos) << tooMany.error().text;
}

TEST(TraceBlobTest, RoundTripKeepsEachChannelToItsStep) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<GridPoint> in = ExactTrace(300, 7);
  // Values between the steps, out of range, and not numbers.
  in[0].Throttle = 0.3337f;
  in[0].Brake = 0.0001f;
  in[0].Steer = -0.123456f;
  in[1].Throttle = 1.7f;
  in[1].Brake = -0.2f;
  in[1].Steer = 3.0f;
  in[2].Throttle = nan;
  in[2].Steer = -nan;
  in[3].Distance = nan;
  in[3].WorldX = std::numeric_limits<float>::infinity();
  in[4].Gear = -128;
  in[4].LapTimeMs = std::numeric_limits<uint32_t>::max();
  in[4].Speed = std::numeric_limits<uint16_t>::max();

  auto out = DecodeTrace(encode(in));
  ASSERT_TRUE(out) << out.error().text;
  ASSERT_EQ(out->size(), in.size());
  auto clamped = [](float v, float lo, float hi) { return std::isnan(v) ? 0.0f : std::clamp(v, lo, hi); };
  for (size_t i = 0; i < in.size(); ++i) {
    const GridPoint& a = in[i];
    const GridPoint& b = (*out)[i];
    SCOPED_TRACE("point " + std::to_string(i));
    // Bit for bit, NaN and infinity included.
    EXPECT_EQ(std::bit_cast<uint32_t>(b.Distance), std::bit_cast<uint32_t>(a.Distance));
    EXPECT_EQ(std::bit_cast<uint32_t>(b.WorldX), std::bit_cast<uint32_t>(a.WorldX));
    EXPECT_EQ(std::bit_cast<uint32_t>(b.WorldZ), std::bit_cast<uint32_t>(a.WorldZ));
    EXPECT_EQ(b.LapTimeMs, a.LapTimeMs);
    EXPECT_EQ(b.Speed, a.Speed);
    EXPECT_EQ(b.Gear, a.Gear);
    EXPECT_EQ(b.Rpm, a.Rpm);
    EXPECT_NEAR(b.Throttle, clamped(a.Throttle, 0, 1), 0.5 / 255 + 1e-6);
    EXPECT_NEAR(b.Brake, clamped(a.Brake, 0, 1), 0.5 / 255 + 1e-6);
    EXPECT_NEAR(b.Steer, clamped(a.Steer, -1, 1), 0.5 / 32767 + 1e-6);
  }
  // Values on the steps come back exactly.
  EXPECT_EQ(*DecodeTrace(encode(ExactTrace(50, 3))), ExactTrace(50, 3));
}

TEST(TraceBlobTest, BytesItDidNotWriteAreRefused) {
  const std::vector<uint8_t> good = encode(ExactTrace(2));
  auto with = [&](auto change) {
    std::vector<uint8_t> b = good;
    change(b);
    return b;
  };
  auto count = [](uint32_t n) {
    return [n](std::vector<uint8_t>& b) {
      for (int i = 0; i < 4; ++i) b[1 + static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
    };
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> blob;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "shorter than its header"},
      {"part of a header", {0x01, 0x02, 0x00}, "shorter than its header"},
      {"version 0", with([](auto& b) { b[0] = 0; }), "version 0"},
      {"version 2", with([](auto& b) { b[0] = 2; }), "version 2"},
      {"one byte short", with([](auto& b) { b.pop_back(); }), "is 54 bytes, not 55"},
      {"one byte over", with([](auto& b) { b.push_back(0); }), "is 56 bytes, not 55"},
      {"counts more points than it holds", with(count(3)), "3 points is 55 bytes, not 80"},
      {"counts fewer points than it holds", with(count(1)), "1 points is 55 bytes, not 30"},
      {"counts more points than a lap may have", with(count(20001)), "more than 20000"},
      {"counts 2^32 - 1 points", with(count(0xffffffff)), "more than 20000"},
  };
  for (const Case& c : cases) {
    auto r = DecodeTrace(c.blob);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text.find(c.says), std::string::npos) << c.name << ": " << r.error().text;
  }
}

}  // namespace
}  // namespace rozi::historytest
