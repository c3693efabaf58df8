// Reading rules: one value, key matching, nulls, types, integer range,
// invalid UTF-8, nesting depth.
#include "base/json_reader.hpp"

#include <gtest/gtest.h>

#include "base/json_writer.hpp"

namespace rozi::base {
namespace {

// Runs ParseJson, ParseJsonPrefix and JsonObjectReader over tables of small documents. decode
// parses a text and lets a reader fill a Target, so a case is judged by the Status and by which
// fields were overwritten. The starting values "keep" and 7 remain wherever a document gives
// nothing to store. The invalid UTF-8 cases also pass through AppendJsonString, which holds reader
// and writer to the same text.
struct Target {
  std::string name = "keep";
  int64_t n = 7;
};

Status decode(std::string_view text, Target& t) {
  auto doc = ParseJson(text);
  // Syntax errors leave here; errors of type and range come out of r.status() below, so a test
  // sees both kinds as one Status.
  if (!doc) return doc.error();
  JsonObjectReader r(*doc, "doc");
  r.ReadString("name", t.name);
  r.ReadInt64("n", t.n);
  // Neither read is checked on its own, so a failure in the first must still show in status()
  // after the second.
  return r.status();
}

TEST(JsonReader, AcceptedDocuments) {
  struct Case {
    const char* name;
    const char* text;
    const char* wantName;
    int64_t wantN;
  };
  // An expected "keep" or 7 means the field was not written. In the third case "exact" wins
  // although "NAME" comes first, and n stays 7 because the document has no such key.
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
  // The wanted texts are fragments of the message. "NaMe" must be reported as "name:", the name
  // the reader asked for and not the document's spelling. 9223372036854775808 is one more than
  // INT64_MAX, and 100.0 is refused although its value is whole.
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

// Each byte that starts no valid sequence is one U+FFFD, exactly as the writer
// writes such a string; valid text around it is kept.
TEST(JsonReader, InvalidUtf8InAStringReadsAsReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* name;
    std::string raw;  // the string's bytes between the quotes
    std::string want;
  };
  // E2 82 is the start of a three-byte sequence, and without its last byte each of the two becomes
  // its own U+FFFD. F4 90 80 80 would encode U+110000, just past the last code point, and gives
  // four.
  const Case cases[] = {
      {"one invalid byte", "rig\xff", "rig" + r},
      {"lone continuation byte", "a\x80z", "a" + r + "z"},
      {"truncated sequence", "a\xe2\x82", "a" + r + r},
      {"truncated before ASCII", "\xe2\x82z", r + r + "z"},
      {"overlong encoding", "\xc0\xaf", r + r},
      {"surrogate half", "\xed\xa0\x80", r + r + r},
      {"above U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
      {"invalid then valid", "\xff\xc3\xa3\xe2\x82\xac", r + "\xc3\xa3\xe2\x82\xac"},
      {"valid text untouched", "Portim\xc3\xa3o \xf0\x9f\x8f\x81", "Portim\xc3\xa3o \xf0\x9f\x8f\x81"},
      {"replacement character itself", r, r},
  };
  for (const auto& c : cases) {
    Target t;
    const auto st = decode("{\"name\":\"" + c.raw + "\",\"n\":1}", t);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().text;
    EXPECT_EQ(t.name, c.want) << c.name;
    EXPECT_EQ(t.n, 1) << c.name << ": the rest of the document is read";
    // The writer's form of the raw bytes, read strictly, is the same text.
    std::string written;
    // written is a whole document holding just a quoted string, so its root is read with
    // get_string and not through a JsonObjectReader.
    AppendJsonString(written, c.raw);
    const auto strict = ParseJson(written);
    ASSERT_TRUE(strict.ok()) << c.name;
    EXPECT_EQ(std::string(strict->get_string()), c.want) << c.name << ": as the writer writes it";
  }
  // A key with such bytes is just another key.
  Target t;
  // If the bad byte were dropped, the first key would become an exact "name", beat "NAME" and
  // leave "x" here.
  ASSERT_TRUE(decode("{\"na\xffme\":\"x\",\"NAME\":\"y\"}", t).ok());
  EXPECT_EQ(t.name, "y");
}

TEST(JsonReader, NestingUpToTheDepthBound) {
  // arrays(3) gives "[[[]]]", so the nesting depth is exactly n.
  const auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The enclosing object takes one level itself, so inside it kJsonMaxDepth - 1 arrays reach the
  // bound and kJsonMaxDepth arrays pass it.
  const Case cases[] = {
      {"arrays at the bound", arrays(kJsonMaxDepth), true},
      {"arrays one past the bound", arrays(kJsonMaxDepth + 1), false},
      {"inside an object at the bound", "{\"other\":" + arrays(kJsonMaxDepth - 1) + ",\"n\":2}", true},
      {"inside an object one past the bound", "{\"other\":" + arrays(kJsonMaxDepth) + ",\"n\":2}", false},
  };
  for (const auto& c : cases) {
    const auto v = ParseJson(c.text);
    EXPECT_EQ(v.ok(), c.ok) << c.name << ": " << (v.ok() ? "" : v.error().text);
    // EXPECT_EQ does not stop the loop, so a text that parsed against expectation still gets here;
    // the second test keeps error() from being called on a success.
    if (!c.ok && !v.ok()) {
      EXPECT_NE(v.error().text.find("too deep"), std::string::npos) << c.name << ": " << v.error().text;
    }
  }
  Target t;
  ASSERT_TRUE(decode("{\"other\":" + arrays(kJsonMaxDepth - 1) + ",\"n\":2}", t).ok());
  EXPECT_EQ(t.n, 2) << "keys after a deep value are read";
}

TEST(JsonReader, PrefixReadsOneValueAndIgnoresTheRest) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  // Just the text after a finished value is ignored. "{} {" passes here, while ParseJson refuses
  // "{} {}"; a value that is itself cut off fails in both.
  const Case cases[] = {
      {"value then garbage", R"({"n":1} garbage)", true},
      {"value then a second value", "{} {", true},
      {"null", "null", true},
      {"cut off", R"({"n":1)", false},
      {"empty", "", false},
      {"syntax error", "{,}", false},
  };
  for (const auto& c : cases) {
    const auto v = ParseJsonPrefix(c.text);
    EXPECT_EQ(v.ok(), c.ok) << c.name;
  }
  // One bad byte lies inside the value and is replaced, the other lies after it and must not
  // matter.
  const auto v = ParseJsonPrefix("{\"name\":\"a\xff\"} \xff");
  ASSERT_TRUE(v.ok()) << "invalid UTF-8 is no error in a prefix either";
  std::string name;
  JsonObjectReader r(*v, "doc");
  r.ReadString("name", name);
  EXPECT_EQ(name, "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace rozi::base
