// Looking at what a test's service left in a directory.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace rozi::testsupport {

// The entries of dir whose names end in suffix, sorted; none when dir is
// missing or cannot be read.
inline std::vector<std::filesystem::path> FilesEndingIn(const std::filesystem::path& dir, const std::string& suffix) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(suffix)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace rozi::testsupport
