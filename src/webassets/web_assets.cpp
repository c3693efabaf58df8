// Lookup over the page files that the build embedded.
#include "webassets/web_assets.hpp"

#include "webassets/embedded_files.hpp"

namespace rozi::webassets {

const WebFile* FindWebFile(std::string_view path) {
  // A handful of files: a linear scan beats any index.
  for (const WebFile& file : EmbeddedFiles()) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

}  // namespace rozi::webassets
