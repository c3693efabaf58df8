// Runtime construction and setError.
#include "live/runtime.hpp"

#include <mutex>

#include "spool/spool.hpp"

namespace rozi::live {

telemetry::LiveState InitialLiveState() {
  telemetry::LiveState s;
  s.TrackID = -1;
  return s;
}

Runtime::Runtime(config::ConfigStore& cfg, spool::Spool& sp, upload::Uploader& up, Hub& h)
    : state(InitialLiveState()), config(cfg), spool(sp), uploader(up), hub(h) {
  // The sink captures this, so it is set only once every member is built.
  spool.SetRecordingErrorSink([this](const base::Error& err) { setError(err); });
}

// Unhooks the sink before the members go, since it would otherwise call setError on a destroyed
// runtime.
Runtime::~Runtime() { spool.SetRecordingErrorSink(nullptr); }

void Runtime::setError(const base::Error& err) { setError(err.text); }

void Runtime::setError(std::string_view text) {
  // Exclusive and not recursive: a caller already holding mu would deadlock here.
  std::unique_lock lock(mu);
  state.LastError.assign(text);
}

}  // namespace rozi::live
