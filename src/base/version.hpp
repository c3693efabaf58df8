// The service version: printed by `version`, logged at start, reported by the
// local API and carried by every batch.
#pragma once

#include <string_view>

namespace rozi::base {

inline constexpr std::string_view kVersion = "3.0.0";

}  // namespace rozi::base
