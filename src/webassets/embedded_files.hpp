// The table of embedded files, defined by the source that the build generates
// from web/ (see cmake/embed_web.cmake). Internal to this folder.
#pragma once

#include <span>

#include "webassets/web_assets.hpp"

namespace rozi::webassets {

std::span<const WebFile> EmbeddedFiles();

}  // namespace rozi::webassets
