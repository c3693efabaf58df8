// The handler tree of the local HTTP service: the API routes in order, then a
// bare "/" that catches every other method and path, all wrapped so that every
// reply carries the security headers.
#pragma once

#include <string_view>

#include "base/json_writer.hpp"
#include "base/version.hpp"
#include "httpapi/server.hpp"
#include "live/runtime.hpp"

namespace rozi::httpapi {

using base::kVersion;

// routes of Runtime: the complete handler.
Handler routes(live::Runtime& rt);

// Sets the three security headers, then runs the wrapped handler.
Handler securityHeaders(Handler next);

// One JSON reply: content type, status, compact JSON and a newline. If the
// value cannot be encoded the body stays empty.
template <class WriteFn>
void writeJSON(Response& res, int status, WriteFn&& write) {
  res.SetHeader("Content-Type", "application/json");
  res.status = status;
  std::string body;
  base::JsonWriter w(body);
  write(w);
  if (w.failed()) {
    res.body.clear();
    return;
  }
  body.push_back('\n');
  res.body = std::move(body);
}

}  // namespace rozi::httpapi
