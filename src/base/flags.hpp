// Command-line flags in the single-dash style: -name value, -name=value, a
// double dash in front accepted; parsing stops at the first argument that is
// not a flag or after a lone "--". Every flag holds text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rozi::base {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines a flag; the returned reference stays valid for the set's life.
  std::string& Define(std::string name, std::string defaultValue, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // On kHelp the usage has been written to standard error (exit status 0); on
  // kError the problem and the usage (exit status 2).
  Outcome Parse(const std::vector<std::string>& args);

  // Arguments after the flags.
  const std::vector<std::string>& Rest() const { return rest_; }
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string defaultValue;
    std::string usage;
    std::string value;
  };
  Flag* lookup(std::string_view name);
  Outcome failWith(const std::string& problem);

  std::string name_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace rozi::base
