// Runtime: the central record of a running service. It holds the live state
// and the sample history under one reader/writer lock, and the references to
// the objects that the tasks share (configuration store, spool, uploader, hub).
//
// Threads: the intake loop writes the state once per datagram, the sampler once
// per tick, setError from any task; the HTTP snapshot reads. Nobody performs
// file or network I/O, or broadcasts, while holding mu.
#pragma once

#include <deque>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/config.hpp"
#include "telemetry/live_state.hpp"

namespace rozi::spool {
class Spool;
}
namespace rozi::upload {
class Uploader;
}

namespace rozi::live {

class Hub;

inline constexpr size_t kHistoryLimit = 1200;

// The live state a service starts with: empty counts, no track (-1), all else
// zero or empty.
telemetry::LiveState InitialLiveState();

class Runtime {
 public:
  Runtime(config::ConfigStore& cfg, spool::Spool* sp, Hub* h)
      : state(InitialLiveState()), config(cfg), spool(sp), hub(h) {}

  // Stores the error's text as the live state's lastError.
  void setError(const base::Error& err);
  void setError(std::string_view text);

  // The intake task: receives datagrams on address until stop (intake.cpp).
  void udpLoop(std::stop_token stop, std::string address);
  // The sampler task: samples, batches and broadcasts until stop (sampler.cpp).
  void sampleLoop(std::stop_token stop);

  // The uploader is created after the runtime and recorded here once.
  void SetUploader(upload::Uploader* u) { uploader = u; }

  mutable std::shared_mutex mu;  // guards state and history
  telemetry::LiveState state;
  std::deque<telemetry::Sample> history;  // oldest first, at most kHistoryLimit

  config::ConfigStore& config;
  spool::Spool* const spool;
  upload::Uploader* uploader = nullptr;
  Hub* const hub;
};

}  // namespace rozi::live
