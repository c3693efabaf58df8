// The single-dash flag parser.
#include "base/flags.hpp"

#include <gtest/gtest.h>

namespace rozi::base {
namespace {

// Runs a table of argument lists through a flag set with one string flag, config, whose default is
// "def". Each row gets its own FlagSet, so no value carries over from one row to the next. A
// successful parse must yield the expected value and leftover arguments and print nothing; help
// and errors must both print the usage text.
TEST(FlagSet, Parsing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    FlagSet::Outcome want;
    // Compared only when the parse returns kOk; in the help and error rows this and wantRest are
    // not checked.
    std::string wantConfig;
    // A lone "--" is consumed, so {"--", "-config", "a"} leaves {"-config", "a"}, while a lone "-"
    // stays as the first leftover.
    std::vector<std::string> wantRest;
  };
  const Case cases[] = {
      {"no arguments", {}, FlagSet::Outcome::kOk, "def", {}},
      {"separate value", {"-config", "a.json"}, FlagSet::Outcome::kOk, "a.json", {}},
      {"equals value", {"-config=a.json"}, FlagSet::Outcome::kOk, "a.json", {}},
      {"double dash", {"--config", "a.json"}, FlagSet::Outcome::kOk, "a.json", {}},
      {"empty value with equals", {"-config="}, FlagSet::Outcome::kOk, "", {}},
      {"value that looks like a flag", {"-config", "-x"}, FlagSet::Outcome::kOk, "-x", {}},
      {"stops at a non-flag",
       {"stats", "-config", "a.json"},
       FlagSet::Outcome::kOk,
       "def",
       {"stats", "-config", "a.json"}},
      {"stops after lone double dash", {"--", "-config", "a"}, FlagSet::Outcome::kOk, "def", {"-config", "a"}},
      {"lone dash is not a flag", {"-", "x"}, FlagSet::Outcome::kOk, "def", {"-", "x"}},
      {"last one wins", {"-config", "a", "-config", "b"}, FlagSet::Outcome::kOk, "b", {}},
      {"help", {"-h"}, FlagSet::Outcome::kHelp, "def", {}},
      {"long help", {"--help"}, FlagSet::Outcome::kHelp, "def", {}},
      {"undefined flag", {"-version"}, FlagSet::Outcome::kError, "def", {}},
      {"missing value", {"-config"}, FlagSet::Outcome::kError, "def", {}},
      {"bad syntax", {"---config"}, FlagSet::Outcome::kError, "def", {}},
  };
  for (const auto& c : cases) {
    FlagSet fs("run");
    // Bound before Parse and read after it, so it must refer to the flag's live value; a copy
    // would still hold "def".
    const std::string& config = fs.Define("config", "def", "configuration file");
    testing::internal::CaptureStderr();
    const auto got = fs.Parse(c.args);
    // Ends the capture, which has to happen before the next row starts another.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << c.name;
    if (got == FlagSet::Outcome::kOk) {
      EXPECT_EQ(config, c.wantConfig) << c.name;
      EXPECT_EQ(fs.Rest(), c.wantRest) << c.name;
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_NE(err.find("Usage of run:"), std::string::npos) << c.name;
      EXPECT_NE(err.find("configuration file (default \"def\")"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace rozi::base
