// A configuration change for ConfigStore::Update that makes cfg the whole
// configuration: how a test puts the settings it needs in force, through the
// same checks and the same save as every other change.
#pragma once

#include <functional>

#include "config/config.hpp"

namespace rozi::testsupport {

inline std::function<void(config::Config&)> ReplaceWith(config::Config cfg) {
  return [cfg = std::move(cfg)](config::Config& c) { c = cfg; };
}

}  // namespace rozi::testsupport
