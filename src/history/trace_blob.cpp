// The trace BLOB's layout (trace_blob.hpp): byte by byte, so that it is
// little-endian and unpadded whatever the machine.
#include "history/trace_blob.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace rozi::history {

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) {
  // Each byte is widened to uint32_t before its shift: p[3] promoted to int and shifted by 24
  // would run into the sign bit once it is 0x80 or more.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// v clamped to lo..hi, in steps of 1/scale; NaN as 0.
long quantise(float v, float lo, float hi, float scale) {
  // Tested first because std::clamp passes a NaN through, and std::lround has no defined result
  // for one.
  if (std::isnan(v)) return 0;
  // Halves round away from zero: a throttle of 0.5 gives 127.5, stored as 128, and a steer of -0.5
  // gives -16383.5, stored as -16384.
  return std::lround(std::clamp(v, lo, hi) * scale);
}

}  // namespace

base::Result<std::vector<uint8_t>> EncodeTrace(std::span<const GridPoint> points) {
  if (points.size() > kMaxTracePoints) {
    return base::Error{"a trace of " + std::to_string(points.size()) + " points is more than the " +
                       std::to_string(kMaxTracePoints) + " a lap may have"};
  }
  // Sized exactly, so the writes below need no growth: 2 points take 5 + 2 * 25 = 55 bytes, and an
  // empty trace is the 5-byte header alone.
  std::vector<uint8_t> out(kTraceHeaderBytes + kTracePointBytes * points.size());
  out[0] = kTraceVersion;
  put32(&out[1], static_cast<uint32_t>(points.size()));
  uint8_t* p = out.data() + kTraceHeaderBytes;
  for (const GridPoint& g : points) {
    put32(p + 0, std::bit_cast<uint32_t>(g.Distance));
    put32(p + 4, g.LapTimeMs);
    put16(p + 8, g.Speed);
    p[10] = static_cast<uint8_t>(quantise(g.Throttle, 0, 1, 255));
    p[11] = static_cast<uint8_t>(quantise(g.Brake, 0, 1, 255));
    // Goes through int16_t to keep the two's complement bits: full lock at -1 becomes -32767,
    // stored as 0x8001, which DecodeTrace turns back by the same cast.
    put16(p + 12, static_cast<uint16_t>(static_cast<int16_t>(quantise(g.Steer, -1, 1, 32767))));
    p[14] = static_cast<uint8_t>(g.Gear);
    put16(p + 15, g.Rpm);
    put32(p + 17, std::bit_cast<uint32_t>(g.WorldX));
    put32(p + 21, std::bit_cast<uint32_t>(g.WorldZ));
    p += kTracePointBytes;
  }
  return out;
}

base::Result<std::vector<GridPoint>> DecodeTrace(std::span<const uint8_t> blob) {
  // Must come before the version and count are read, since those take the first five bytes.
  if (blob.size() < kTraceHeaderBytes) {
    return base::Error{"trace of " + std::to_string(blob.size()) + " bytes is shorter than its header"};
  }
  if (blob[0] != kTraceVersion) {
    return base::Error{"trace version " + std::to_string(blob[0]) + " is not " + std::to_string(kTraceVersion)};
  }
  const uint32_t n = get32(&blob[1]);
  // Checked before the vector is allocated, so a corrupt count cannot ask for gigabytes.
  if (n > kMaxTracePoints) {
    return base::Error{"trace claims " + std::to_string(n) + " points, more than " + std::to_string(kMaxTracePoints)};
  }
  // n is bounded, so this cannot overflow.
  const size_t want = kTraceHeaderBytes + kTracePointBytes * n;
  // An exact match is what lets the loop below read without bounds checks; trailing bytes are
  // refused too.
  if (blob.size() != want) {
    return base::Error{"trace of " + std::to_string(n) + " points is " + std::to_string(blob.size()) + " bytes, not " +
                       std::to_string(want)};
  }
  std::vector<GridPoint> out(n);
  const uint8_t* p = blob.data() + kTraceHeaderBytes;
  for (GridPoint& g : out) {
    g.Distance = std::bit_cast<float>(get32(p + 0));
    g.LapTimeMs = get32(p + 4);
    g.Speed = get16(p + 8);
    // 0 and 255 come back as exactly 0 and 1; a stored 128 comes back as about 0.502.
    g.Throttle = static_cast<float>(p[10]) / 255.0f;
    g.Brake = static_cast<float>(p[11]) / 255.0f;
    // -32768 is never written; read it as full lock rather than past it.
    g.Steer = std::max(-1.0f, static_cast<float>(static_cast<int16_t>(get16(p + 12))) / 32767.0f);
    g.Gear = static_cast<int8_t>(p[14]);
    g.Rpm = get16(p + 15);
    g.WorldX = std::bit_cast<float>(get32(p + 17));
    g.WorldZ = std::bit_cast<float>(get32(p + 21));
    p += kTracePointBytes;
  }
  return out;
}

}  // namespace rozi::history
