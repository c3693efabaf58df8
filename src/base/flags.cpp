// Flag parsing; see flags.hpp.
#include "base/flags.hpp"

#include <cstdio>

namespace rozi::base {

namespace {
void writeStderr(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stderr); }
}  // namespace

std::string& FlagSet::Define(std::string name, std::string defaultValue, std::string usage) {
  // The default is stored twice: value starts as the default, so a flag missing from the command
  // line reads as it, and defaultValue stays unchanged for Usage after Parse overwrites value.
  auto f = std::make_unique<Flag>(Flag{std::move(name), defaultValue, std::move(usage), defaultValue});
  // Each Flag has its own heap block, so when flags_ grows only pointers move and references
  // handed out earlier still hold.
  flags_.push_back(std::move(f));
  return flags_.back()->value;
}

FlagSet::Flag* FlagSet::lookup(std::string_view name) {
  // With two flags of one name the first defined is found; the second keeps its default.
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::string u = "Usage of " + name_ + ":\n";
  for (const auto& f : flags_) {
    u += "  -" + f->name + " string\n    \t" + f->usage;
    if (!f->defaultValue.empty()) u += " (default \"" + f->defaultValue + "\")";
    u += "\n";
  }
  return u;
}

FlagSet::Outcome FlagSet::failWith(const std::string& problem) {
  writeStderr(problem + "\n" + Usage());
  return Outcome::kError;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" is too short to be a flag, so it ends the flags and becomes the first of rest_.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return failWith("bad flag syntax: " + arg);
    ++i;
    std::string name = body;
    bool hasValue = false;
    std::string value;
    // Only the first '=' splits: "-a=b=c" gives a the value "b=c", and "-a=" sets an empty value
    // without using up the next argument.
    if (const auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    Flag* f = lookup(name);
    if (f == nullptr) {
      // Checked after lookup, so a program may define its own h or help flag.
      if (name == "h" || name == "help") {
        writeStderr(Usage());
        return Outcome::kHelp;
      }
      return failWith("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i >= args.size()) return failWith("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: in "-a -b", a gets "-b".
      value = args[i++];
    }
    // Assigned at once: a repeated flag keeps its last value, and flags ahead of a failing
    // argument stay changed.
    f->value = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

}  // namespace rozi::base
