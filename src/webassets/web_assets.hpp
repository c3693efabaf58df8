// The pages' files, built into the program at compile time from the folder
// web/ (the dashboard's index.html, app.js, styles.css; the laps page's
// laps.html, laps.js, laps.css). Read-only data with static
// storage: any thread may look files up at any time, no lock involved.
#pragma once

#include <string_view>

namespace rozi::webassets {

struct WebFile {
  std::string_view path;         // name below web/, e.g. "app.js"
  std::string_view contentType;  // media type with charset, e.g. "text/javascript; charset=utf-8"
  std::string_view body;         // the file's bytes
};

// The file named `path` (relative to web/, no leading "/": "index.html",
// "app.js", "styles.css"), or nullptr when there is none. Mapping a URL path,
// and "/" to "index.html", is the caller's business.
const WebFile* FindWebFile(std::string_view path);

}  // namespace rozi::webassets
