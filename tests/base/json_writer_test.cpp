// The JSON writer's output rules: numbers, escapes, times, layout.
#include "base/json_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace rozi::base {
namespace {

// Compares the writer's exact output with expected text for numbers, strings, times and layout.
// JsonWriter appends to a string the caller owns, so a case gives it a new string and looks at
// that string afterwards; a value it cannot encode shows in failed() and errorText(). A table
// covers the edges of number formatting, and the last test sets AppendJsonNumber against a second
// formatter, referenceNumber, over random doubles and reads the text back.
std::string number(double v) {
  std::string out;
  JsonWriter w(out);
  w.Double(v);
  EXPECT_FALSE(w.failed()) << v;
  return out;
}

TEST(JsonWriter, NumbersTakeTheShortestRoundTripForm) {
  struct Case {
    const char* name;
    double value;
    const char* want;
  };
  // 0.8f widened to double is not the double nearest to 0.8, so it needs more digits to read back
  // the same. Exponents carry a sign but no leading zeros: 1e-7, 1e+21.
  const Case cases[] = {
      {"32-bit 0.8 widened", static_cast<double>(0.8f), "0.800000011920929"},
      {"whole number has no fraction", 100.0, "100"},
      {"large whole number", 123456789.0, "123456789"},
      {"just below exponent form", 1e-6, "0.000001"},
      {"below 1e-6 uses exponent", 1e-7, "1e-7"},
      {"fraction in exponent form", 1.5e-8, "1.5e-8"},
      {"from 1e21 uses exponent", 1e21, "1e+21"},
      {"just below 1e21", 999999999999999900000.0, "999999999999999900000"},
      {"negative zero", -0.0, "-0"},
      {"zero", 0.0, "0"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"largest double", 1.7976931348623157e308, "1.7976931348623157e+308"},
      {"negative exponent form", -2.5e-7, "-2.5e-7"},
      {"negative", -0.25, "-0.25"},
      {"two-digit negative exponent", 1.25e-12, "1.25e-12"},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.value), c.want) << c.name;
}

TEST(JsonWriter, IntegersAreExact) {
  std::string out;
  JsonWriter w(out);
  w.BeginArray();
  // 2^53 + 1 is the first whole number a double cannot hold; passed through one, it would end in
  // 992 instead of 993.
  w.Uint((uint64_t{1} << 53) + 1);
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.Int(std::numeric_limits<int64_t>::min());
  w.Int(-1);
  w.EndArray();
  EXPECT_EQ(out, "[9007199254740993,18446744073709551615,-9223372036854775808,-1]");
}

TEST(JsonWriter, NonFiniteNumbersFailTheEncoding) {
  const double cases[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
  for (const double v : cases) {
    std::string out;
    JsonWriter w(out);
    w.BeginObject();
    w.PlainKey("x");
    w.Double(v);
    w.EndObject();
    // Checked after EndObject, so the failure must outlast the calls that follow the bad value.
    EXPECT_TRUE(w.failed()) << v;
    EXPECT_NE(w.errorText().find("unsupported value"), std::string::npos) << w.errorText();
  }
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  };
  // The explicit length 3 keeps the nul byte, at which a plain C string would end. The "a\xff"
  // literal is split before "b" because b is a hex digit and would be taken into the escape.
  const Case cases[] = {
      {"plain", "Silverstone", R"("Silverstone")"},
      {"html characters", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"backslash and controls", std::string("a\\b\n\r\t\b\f\x01\x1f", 10), R"("a\\b\n\r\t\b\f\u0001\u001f")"},
      {"nul byte", std::string("a\0b", 3), R"("a\u0000b")"},
      {"line and paragraph separators", "x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      {"valid multi-byte kept", "Portim\xc3\xa3o \xe2\x82\xac \xf0\x9f\x8f\x81",
       "\"Portim\xc3\xa3o \xe2\x82\xac \xf0\x9f\x8f\x81\""},
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"truncated sequence", "a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"overlong encoding", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate half", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"delete passes", "\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter w(out);
    w.String(c.in);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(JsonWriter, Times) {
  struct Case {
    const char* name;
    WallTime t;
    const char* want;
  };
  // A default WallTime is year 1, not the Unix epoch. One nanosecond before 1970 belongs to the
  // second before it, so the fraction is .999999999 and not a negative number.
  const Case cases[] = {
      {"zero time", WallTime{}, "0001-01-01T00:00:00Z"},
      {"epoch", WallTime::FromUnixNanos(0), "1970-01-01T00:00:00Z"},
      {"nanoseconds", WallTime::FromUnixNanos(1'784'110'673'123'456'789), "2026-07-15T10:17:53.123456789Z"},
      {"trailing zeros dropped", WallTime::FromUnixNanos(1'784'110'673'120'000'000), "2026-07-15T10:17:53.12Z"},
      {"whole second drops the dot", WallTime::FromUnixNanos(1'784'110'673'000'000'000), "2026-07-15T10:17:53Z"},
      {"one nanosecond", WallTime::FromUnixNanos(1), "1970-01-01T00:00:00.000000001Z"},
      {"before 1970", WallTime::FromUnixNanos(-1), "1969-12-31T23:59:59.999999999Z"},
      {"leap day", WallTime::FromUnixNanos(1'709'164'800'000'000'000), "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    std::string out;
    JsonWriter w(out);
    w.Time(c.t);
    EXPECT_EQ(out, std::string("\"") + c.want + "\"") << c.name;
  }
}

// Plain integer division rounds towards zero and would give 0 for -1 ns and -1 for -1'000'001 ns;
// the expected values are -1 and -2. An exact -1'000'000 ns stays -1.
TEST(JsonWriter, UnixMillisRoundTowardsMinusInfinity) {
  EXPECT_EQ(WallTime::FromUnixNanos(1'999'999).UnixMilli(), 1);
  EXPECT_EQ(WallTime::FromUnixNanos(-1).UnixMilli(), -1);
  EXPECT_EQ(WallTime::FromUnixNanos(-1'000'000).UnixMilli(), -1);
  EXPECT_EQ(WallTime::FromUnixNanos(-1'000'001).UnixMilli(), -2);
}

TEST(JsonWriter, CompactAndIndentedLayout) {
  auto write = [](std::string& out, int indent) {
    JsonWriter w(out, indent);
    w.BeginObject();
    w.PlainKey("a");
    w.Int(1);
    w.Key("b<");
    w.BeginArray();
    w.Bool(true);
    w.Null();
    w.EndArray();
    w.PlainKey("empty");
    // Empty objects and arrays must print as {} and [] in the indented form too, with no line
    // break between the brackets.
    w.BeginObject();
    w.EndObject();
    w.PlainKey("none");
    w.BeginArray();
    w.EndArray();
    w.EndObject();
  };
  std::string compact;
  write(compact, 0);
  EXPECT_EQ(compact, R"({"a":1,"b\u003c":[true,null],"empty":{},"none":[]})");
  std::string indented;
  write(indented, 2);
  EXPECT_EQ(indented,
            "{\n  \"a\": 1,\n  \"b\\u003c\": [\n    true,\n    null\n  ],\n  \"empty\": {},\n  \"none\": []\n}");
}

}  // namespace
}  // namespace rozi::base

namespace rozi::base {
namespace {

// Reference layout: the shortest digits from the scientific form, written as a
// plain decimal inside [1e-6, 1e21) and in exponent form outside it.
std::string referenceNumber(double v) {
  char sci[64];
  // Without a precision, to_chars gives the fewest digits that read back as v. It writes no
  // terminating nul, so r.ptr marks the end.
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string s(sci, r.ptr);
  std::string sign;
  if (s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  const auto e = s.find('e');
  std::string digits = s.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // stoi takes the sign and leading zeros of the exponent: "-08" becomes -8.
  const int exp = std::stoi(s.substr(e + 1));
  const int n = static_cast<int>(digits.size());
  const double a = std::fabs(v);
  // Zero is below 1e-6 too, but must print as "0", so it is kept out of the exponent form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string m = digits.substr(0, 1);
    if (n > 1) m += "." + digits.substr(1);
    return sign + m + "e" + (exp < 0 ? "-" : "+") + std::to_string(std::abs(exp));
  }
  // No digit falls after the point: 100 has digits "1" and exp 2, so two zeros are added.
  if (exp >= n - 1) return sign + digits + std::string(static_cast<size_t>(exp - (n - 1)), '0');
  if (exp >= 0)
    return sign + digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
  // 0.00025 has digits "25" and exp -4, so three zeros go between the point and the digits.
  return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
}

TEST(JsonWriter, NumbersMatchTheReferenceLayoutAcrossMagnitudes) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(20261217);
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = rng();
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    // Random bits can form a NaN or an infinity, which have no JSON form.
    if (!std::isfinite(v)) continue;
    // Also walk the magnitudes that matter most: around 1e-6, 2^53 and 1e21.
    const double scaled = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 140) - 90);
    for (const double x : {v, scaled, static_cast<double>(static_cast<float>(scaled))}) {
      std::string got;
      ASSERT_TRUE(AppendJsonNumber(got, x));
      ASSERT_EQ(got, referenceNumber(x)) << "bits " << bits;
      // This comparison takes -0 and 0 as equal; the text comparison above checks the sign.
      ASSERT_EQ(std::strtod(got.c_str(), nullptr), x) << got << " reads back";
    }
  }
}

}  // namespace
}  // namespace rozi::base
