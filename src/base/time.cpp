// Clock readings and the two text forms of a time the service writes.
#include "base/time.hpp"

#include <ctime>

namespace rozi::base {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Division rounding towards minus infinity, where C++ rounds towards zero. For -1 / 1000000000 the
// quotient is 0 with remainder -1; the signs differ, so q becomes -1 and the time falls in the
// second before 1970.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
Civil civilFromDays(int64_t z) {
  // Shifts day 0 to 0000-03-01, so that a leap day ends its year. Day 0 of 1970 becomes 719468:
  // era 4, doe 135080, yoe 369, doy 306, mp 10, which gives day 1, month 1 and, after the step
  // from 1969, year 1970.
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{m <= 2 ? y + 1 : y, m, d};
}

// Writes exactly width digits, zero-padded, filling from the right. v must not be negative, and
// digits beyond width are dropped; years reachable from 64-bit nanoseconds fit in four.
char* putDigits(char* p, int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

}  // namespace

int64_t WallTime::UnixMilli() const {
  const int64_t sec = floorDiv(unixNanos, kNanosPerSecond);
  // Never negative, because sec was rounded down: -1 ns gives sec -1 and sub 999999999, so -1000 +
  // 999 = -1 ms.
  const int64_t sub = unixNanos - sec * kNanosPerSecond;
  return sec * 1000 + sub / 1'000'000;
}

WallTime WallNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return WallTime::FromUnixNanos(static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec);
}

TimePoint TimePoint::Now() {
  TimePoint t;
  t.wall = WallNow();
  t.mono = std::chrono::steady_clock::now();
  return t;
}

int FormatRFC3339(WallTime t, char* out) {
  char* p = out;
  // The set flag decides, not the number: a set time of 0 ns is written as 1970-01-01T00:00:00Z.
  if (t.IsZero()) {
    constexpr char kZero[] = "0001-01-01T00:00:00Z";
    for (const char c : std::string_view(kZero)) *p++ = c;
    return static_cast<int>(p - out);
  }
  const int64_t sec = floorDiv(t.unixNanos, kNanosPerSecond);
  auto frac = t.unixNanos - sec * kNanosPerSecond;
  const int64_t days = floorDiv(sec, 86400);
  const int64_t secOfDay = sec - days * 86400;
  const Civil c = civilFromDays(days);
  p = putDigits(p, c.year, 4);
  *p++ = '-';
  p = putDigits(p, c.month, 2);
  *p++ = '-';
  p = putDigits(p, c.day, 2);
  *p++ = 'T';
  p = putDigits(p, secOfDay / 3600, 2);
  *p++ = ':';
  p = putDigits(p, secOfDay / 60 % 60, 2);
  *p++ = ':';
  p = putDigits(p, secOfDay % 60, 2);
  if (frac != 0) {
    int digits = 9;
    // Ends because frac is not zero. For 1500000 ns five zeros go, leaving 15 with digits 4, and
    // putDigits restores the leading zeros: ".0015".
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    *p++ = '.';
    p = putDigits(p, frac, digits);
  }
  *p++ = 'Z';
  return static_cast<int>(p - out);
}

std::string FormatRFC3339(WallTime t) {
  char buf[kRFC3339Max];
  return std::string(buf, static_cast<size_t>(FormatRFC3339(t, buf)));
}

std::string LocalLogStamp() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char buf[32];
  const size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(buf, n);
}

}  // namespace rozi::base
