// Reading rules: one value, key matching, nulls, types, integer range.
#include "base/json_reader.hpp"

#include <gtest/gtest.h>

namespace rozi::base {
namespace {

struct Target {
  std::string name = "keep";
  int64_t n = 7;
};

Status decode(std::string_view text, Target& t) {
  auto doc = ParseJson(text);
  if (!doc) return doc.error();
  JsonObjectReader r(*doc, "doc");
  r.ReadString("name", t.name);
  r.ReadInt64("n", t.n);
  return r.status();
}

TEST(JsonReader, AcceptedDocuments) {
  struct Case {
    const char* name;
    const char* text;
    const char* wantName;
    int64_t wantN;
  };
  const Case cases[] = {
      {"exact keys", R"({"name":"x","n":5})", "x", 5},
      {"other case", R"({"NAME":"x","N":5})", "x", 5},
      {"exact key wins over other case", R"({"NAME":"upper","name":"exact"})", "exact", 7},
      {"missing keys keep values", "{}", "keep", 7},
      {"nulls keep values", R"({"name":null,"n":null})", "keep", 7},
      {"unknown keys ignored", R"({"other":[1,2,{"x":1}]})", "keep", 7},
      {"null document decodes nothing", "null", "keep", 7},
      {"surrounding white space", " \n{\"n\":-3}\t\n", "keep", -3},
      {"int64 limits", R"({"n":-9223372036854775808})", "keep", INT64_MIN},
      {"int64 max", R"({"n":9223372036854775807})", "keep", INT64_MAX},
  };
  for (const auto& c : cases) {
    Target t;
    const auto st = decode(c.text, t);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().text;
    EXPECT_EQ(t.name, c.wantName) << c.name;
    EXPECT_EQ(t.n, c.wantN) << c.name;
  }
}

TEST(JsonReader, RejectedDocuments) {
  struct Case {
    const char* name;
    const char* text;
    const char* wantInError;
  };
  const Case cases[] = {
      {"empty input", "", "invalid JSON"},
      {"only white space", "  \n", "invalid JSON"},
      {"syntax error", R"({"n":})", "offset"},
      {"trailing data", R"({"n":1} x)", "after the top-level value"},
      {"two values", R"({} {})", "after the top-level value"},
      {"cut off", R"({"n":1)", "invalid JSON"},
      {"fraction", R"({"n":100.5})", "n:"},
      {"exponent", R"({"n":1e2})", "n:"},
      {"whole number written with a fraction", R"({"n":100.0})", "n:"},
      {"above int64", R"({"n":9223372036854775808})", "n:"},
      {"far above int64", R"({"n":99999999999999999999999})", "n:"},
      {"integer as string", R"({"n":"100"})", "expected an integer, got string"},
      {"string as number", R"({"name":5})", "expected a string, got number"},
      {"string as bool", R"({"NaMe":true})", "name:"},
      {"array document", "[1]", "expected a JSON object"},
  };
  for (const auto& c : cases) {
    Target t;
    const auto st = decode(c.text, t);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_NE(st.error().text.find(c.wantInError), std::string::npos) << c.name << ": " << st.error().text;
  }
}

}  // namespace
}  // namespace rozi::base
