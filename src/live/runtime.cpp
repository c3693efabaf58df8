// Runtime construction and setError.
#include "live/runtime.hpp"

#include <mutex>

namespace rozi::live {

telemetry::LiveState InitialLiveState() {
  telemetry::LiveState s;
  s.TrackID = -1;
  return s;
}

void Runtime::setError(const base::Error& err) { setError(err.text); }

void Runtime::setError(std::string_view text) {
  std::unique_lock lock(mu);
  state.LastError.assign(text);
}

}  // namespace rozi::live
