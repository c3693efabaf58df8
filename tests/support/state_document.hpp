// The state document written in one go, as the reply's parts join to: what a
// test or a benchmark compares GET /api/state with.
#pragma once

#include "httpapi/state_document.hpp"

namespace rozi::testsupport {

inline void WriteSnapshot(base::JsonWriter& w, const httpapi::Snapshot& s) {
  httpapi::WriteStateDocument(w, s, [&](base::JsonWriter& jw) {
    for (const auto& sample : s.history) telemetry::WriteEncodedSample(jw, *sample);
  });
}

}  // namespace rozi::testsupport
