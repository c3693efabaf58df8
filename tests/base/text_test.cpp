// EqualFold: ASCII letters without case, every other byte exactly.
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace rozi::base {
namespace {

TEST(EqualFold, FoldsOnlyAsciiLetters) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"LOCALHOST", "localhost", true},
      {"", "", true},
      {"host", "hosts", false},
      {"a", "b", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are not letters
      {"@", "`", false},
      {"\xC9", "\xE9", false},  // Latin-1 É and é: not ASCII, compared as bytes
      {std::string_view("x\0y", 3), std::string_view("X\0Y", 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << "\"" << c.a << "\" vs \"" << c.b << "\"";
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << "\"" << c.b << "\" vs \"" << c.a << "\"";
  }
}

}  // namespace
}  // namespace rozi::base
