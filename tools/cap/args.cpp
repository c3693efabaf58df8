// rozi-cap's command lines: the usage error, and flags picked out of the files.
#include <cstdio>
#include <string>
#include <string_view>

#include "cap/cap.hpp"

namespace rozi::cap {

void printUsageError(std::string_view problem) {
  std::fprintf(stderr, "rozi-cap: %.*s\n\n%.*s", static_cast<int>(problem.size()), problem.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
}

void Note(const std::string& text) { std::fprintf(stderr, "rozi-cap: %s\n", text.c_str()); }

// The shared flag parser stops at the first file, but here flags may stand
// before, between or after the files, and -h shows rozi-cap's whole usage
// wherever it stands: so they are picked out of the files first.
std::optional<int> SplitArgs(const std::vector<std::string>& args, std::vector<std::string>& files,
                             std::vector<std::string>& flagArgs) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      files.insert(files.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.size() > 1 && a[0] == '-') {
      const std::string_view name = std::string_view(a).substr(a[1] == '-' ? 2 : 1);
      if (name == "h" || name == "help") {
        std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
        return 0;
      }
      flagArgs.push_back(a);
      if (a.find('=') == std::string::npos && i + 1 < args.size()) flagArgs.push_back(args[++i]);
      continue;
    }
    files.push_back(a);
  }
  return std::nullopt;
}

}  // namespace rozi::cap
