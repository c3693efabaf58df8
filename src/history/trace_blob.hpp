// A lap's trace as one BLOB in its laps row: a fixed little-endian layout,
// the same on every machine, checked in full when decoded (the file on disk
// is outside input: a corrupt BLOB is an error, never a crash).
//
//   offset  size  field
//   0       1     version, 1
//   1       4     n, the number of points (u32), at most kMaxTracePoints
//   5       25n   n points of 25 bytes:
//     +0   4  Distance    f32, as given
//     +4   4  LapTimeMs   u32
//     +8   2  Speed       u16, km/h
//     +10  1  Throttle    u8, round(v * 255), v clamped to 0..1
//     +11  1  Brake       u8, likewise
//     +12  2  Steer       i16, round(v * 32767), v clamped to -1..1
//     +14  1  Gear        i8
//     +15  2  Rpm         u16
//     +17  4  WorldX      f32, as given
//     +21  4  WorldZ      f32, as given
//
// The pedals in steps of 1/255 and the wheel in steps of 1/32767 of their
// range are finer than a trace on a screen can show; everything else is kept
// exactly (a pedal or wheel value that is not a number is stored as 0).
//
// A lap of 5 km on the 5 m grid: 1001 points, 25,030 bytes; stored, with its
// row and its share of the b-tree pages, 25,190 bytes (bench/history_bench
// measures it). An hour of about 40 such laps: about 1.0 MB.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "history/history.hpp"

namespace rozi::history {

inline constexpr uint8_t kTraceVersion = 1;
inline constexpr size_t kTraceHeaderBytes = 5;
inline constexpr size_t kTracePointBytes = 25;

// The BLOB of points; more than kMaxTracePoints is an error.
base::Result<std::vector<uint8_t>> EncodeTrace(std::span<const GridPoint> points);
// The points of a BLOB EncodeTrace made; any other bytes (a short or long
// BLOB, another version, too many points) are an error saying what is wrong.
base::Result<std::vector<GridPoint>> DecodeTrace(std::span<const uint8_t> blob);

}  // namespace rozi::history
