// Comparing protocol text (header names, host names, JSON keys) without the C
// locale.
#pragma once

#include <string_view>

namespace rozi::base {

// Whether a and b are equal when ASCII letters are compared without case.
// Other bytes must match exactly, whatever the locale says about them.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace rozi::base
