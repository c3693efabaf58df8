// Points in time: the wall clock as Unix nanoseconds (what file names and JSON
// carry) paired with a monotonic reading (what ages and periods are measured on).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace rozi::base {

// A wall-clock instant in UTC. The default value is the zero time, which is
// written 0001-01-01T00:00:00Z and means "never".
struct WallTime {
  int64_t unixNanos = 0;
  bool set = false;

  static WallTime FromUnixNanos(int64_t ns) { return WallTime{ns, true}; }
  bool IsZero() const { return !set; }
  // Whole seconds times 1000 plus the sub-second nanoseconds divided by 10^6,
  // with the seconds rounded towards minus infinity as Unix time is.
  int64_t UnixMilli() const;
  int64_t UnixNano() const { return unixNanos; }
  friend bool operator==(const WallTime&, const WallTime&) = default;
};

using MonoTime = std::chrono::steady_clock::time_point;

// One reading of both clocks, taken together.
struct TimePoint {
  WallTime wall;
  MonoTime mono;

  static TimePoint Now();
};

WallTime WallNow();

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros (and a bare
// dot) dropped, zone "Z". Writes at most kRFC3339Max bytes to out and returns
// the count.
inline constexpr int kRFC3339Max = 36;
int FormatRFC3339(WallTime t, char* out);
std::string FormatRFC3339(WallTime t);

// Local date and time as 2026/07/15 10:37:53, the log line prefix.
std::string LocalLogStamp();

}  // namespace rozi::base
