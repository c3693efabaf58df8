// The handler tree of the local HTTP service: the API routes in order, then a
// bare "/" that catches every other method and path (the page files, or 404;
// never a 405), all wrapped so that every reply carries the security headers.
//
// Handlers run on the server's thread and never block: the live store's lock
// is held only to copy the state and the history's pointers, and the encoding
// happens after it. The configuration save, which flushes to storage, goes to the
// server's worker (Response::offThread).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_writer.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "httpapi/server.hpp"
#include "httpapi/sources.hpp"
#include "telemetry/live_state.hpp"

namespace rozi::httpapi {

inline constexpr size_t kConfigBodyLimit = 32768;
inline constexpr auto kKeepAlivePeriod = std::chrono::seconds(15);

struct RouteOptions {
  // How often an idle event stream gets its keep-alive comment.
  std::chrono::milliseconds keepAlive = kKeepAlivePeriod;
};

// The complete handler over the service's parts.
Handler routes(const Sources& src, RouteOptions options = {});

// Sets the three security headers, then runs the wrapped handler.
Handler securityHeaders(Handler next);
void SetSecurityHeaders(Response& res);

// The body of POST /api/config as saveConfig reads it: one JSON value from its
// first kConfigBodyLimit bytes, decoded over an empty Config. The error's text
// is the reply's.
base::Result<config::Config> DecodeConfigBody(std::string_view body);
void saveConfig(config::ConfigStore& config, const Request& req, Response& res);
// An event stream of the hub's broadcasts: "state" events (GET /events, the
// sampler's hub) or "lap" events (GET /events/laps, the lap history's).
enum class EventKind { kState, kLap };
void events(live::Hub& hub, EventKind kind, const Request& req, Response& res, std::chrono::milliseconds keepAlive);
// GET /api/sessions and below (history_api.cpp); false for any other path.
bool historyRoutes(const std::string& historyPath, const Request& req, Response& res);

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

// An error reply of the API: {"error":TEXT}.
void WriteError(Response& res, int status, std::string_view text);

// Whether a configuration change may come from this request: a loopback peer,
// a Host header naming this machine, and no foreign Origin.
bool setupAllowed(const Request& req);

}  // namespace rozi::httpapi
