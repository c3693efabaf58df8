// Sets environment variables for one test and restores them afterwards.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace rozi::testsupport {

// The first Set of a name keeps its earlier value in saved_, and the destructor puts the kept
// values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  // nullopt unsets the variable.
  void Set(const std::string& name, std::optional<std::string> value) {
    // With X=1 beforehand, setting 2 and then 3 still restores 1.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      // Copied now because the setenv below may invalidate old; nullopt marks a name that was
      // unset, so the destructor unsets it again.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace rozi::testsupport
