// The state document of GET /api/state: what it shows (a Snapshot, taken
// under the live store's read lock and written outside it), how it is written,
// and the reply that sends it in parts.
//
// The history is the store's shared records: copying it copies pointers, and
// its items are written as the texts encoded when they were sampled. Runs on
// the server's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "httpapi/server.hpp"
#include "httpapi/sources.hpp"
#include "telemetry/live_state.hpp"

namespace rozi::httpapi {

struct Snapshot {
  telemetry::LiveState state;
  std::vector<telemetry::SharedSample> history;
  int64_t batches = 0;
  int64_t raw = 0;
  config::Config config;
  std::string uploadError;
};
Snapshot snapshot(const Sources& src);

// Writes the state document of s, with the history's items written by
// history(w) (called only when the history holds any).
template <class WriteHistory>
void WriteStateDocument(base::JsonWriter& w, const Snapshot& s, WriteHistory&& history) {
  w.BeginObject();
  w.PlainKey("cloud");
  w.BeginObject();
  w.PlainKey("configured");
  w.Bool(s.config.CloudConfigured());
  w.PlainKey("lastError");
  w.String(s.uploadError);
  w.PlainKey("url");
  w.String(s.config.CloudURL);
  w.EndObject();
  w.PlainKey("history");
  if (s.history.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    history(w);
    w.EndArray();
  }
  w.PlainKey("spool");
  w.BeginObject();
  w.PlainKey("batches");
  w.Int(s.batches);
  w.PlainKey("raw");
  w.Int(s.raw);
  w.EndObject();
  w.PlainKey("state");
  telemetry::WriteLiveState(w, s.state);
  w.PlainKey("version");
  w.String(base::kVersion);
  w.EndObject();
}

// GET /api/state.
void stateDocument(const Sources& src, Response& res);

}  // namespace rozi::httpapi
