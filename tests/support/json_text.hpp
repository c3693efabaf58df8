// The compact JSON text of one live state or one sample alone, as the service
// writes it inside its documents: how tests and benchmarks look at a value.
// The service itself never needs it apart: it writes a value into the
// document at hand, and encodes a sample once into a shared record
// (telemetry::MakeSharedSample).
#pragma once

#include <cstddef>
#include <string>

#include "base/error.hpp"
#include "base/json_writer.hpp"
#include "telemetry/live_state.hpp"

namespace rozi::testsupport {

// The text write gives of v; fails, as the service's writers do, on a number
// JSON cannot express.
template <class Value>
base::Result<std::string> EncodeWith(void (*write)(base::JsonWriter&, const Value&), const Value& v, size_t reserve) {
  std::string out;
  out.reserve(reserve);
  base::JsonWriter w(out);
  write(w, v);
  if (w.failed()) return base::Error{w.errorText()};
  return out;
}

inline base::Result<std::string> EncodeLiveState(const telemetry::LiveState& s) {
  return EncodeWith(&telemetry::WriteLiveState, s, 1536);
}

inline base::Result<std::string> EncodeSample(const telemetry::Sample& s) {
  return EncodeWith(&telemetry::WriteSample, s, 1600);
}

}  // namespace rozi::testsupport
