// LiveStore: the one owner of the live picture, the current LiveState and the
// history of the newest samples, and of the lock that guards them. Callers
// get operations named for what they do: the intake applies a datagram, the
// sampler takes a sample and keeps it, any task reports its error, and the
// readers (the HTTP routes, the metrics) read under the lock through Read.
//
// Threads: ApplyDatagram on the intake only; TakeSample and Keep on the
// sampler only; ReportError from any task; Read from any thread. Lock: mu_
// (reader/writer) guards state_, lastDatagramAt_ and history_. Nobody does
// file or network I/O, encodes or broadcasts while holding it: every
// operation is a copy or an in-memory decode.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "telemetry/live_state.hpp"

namespace rozi::live {

// The samples the history keeps, oldest first.
inline constexpr size_t kHistoryLimit = 1200;

// Telemetry counts as live while the last datagram is younger than this.
inline constexpr std::chrono::seconds kConnectedAge{3};

using History = std::deque<telemetry::SharedSample>;

class LiveStore {
 public:
  LiveStore() = default;
  LiveStore(const LiveStore&) = delete;
  LiveStore& operator=(const LiveStore&) = delete;

  // Decodes one datagram into the live state. refusal, when not empty, is why
  // the spool refuses to record now; it is put back as the last error in the
  // same step as the decode (which clears it on an accepted datagram), so
  // that no reader finds it missing. sessionKey receives the session the
  // datagram belongs to: the live state's key (with its generation), or the
  // datagram's own session UID before the state has one, or empty before any
  // header was valid. A buffer the intake reuses, so the common case
  // allocates nothing.
  void ApplyDatagram(std::span<const uint8_t> datagram, const base::TimePoint& receivedAt, std::string_view refusal,
                     std::string& sessionKey);

  // Decides whether telemetry is live at t (the last datagram younger than
  // kConnectedAge on the monotonic clock: a wall clock stepped back must not
  // keep a game live for the hour it went back), marks the state so, and
  // returns a copy stamped with t's wall time.
  telemetry::Sample TakeSample(const base::TimePoint& t);
  // Adds a sample's record to the history, dropping the oldest beyond
  // kHistoryLimit.
  void Keep(telemetry::SharedSample record);

  // Shows the error's text as the live state's lastError.
  void ReportError(std::string_view text);
  void ReportError(const base::Error& err) { ReportError(err.text); }

  // Calls read(state, history) under the read lock and returns what it
  // returns. read copies what it needs and returns: the intake waits while it
  // runs. The history's records are shared, so copying them copies pointers.
  template <class Fn>
  auto Read(Fn&& read) const {
    std::shared_lock lock(mu_);
    return read(static_cast<const telemetry::LiveState&>(state_), static_cast<const History&>(history_));
  }

 protected:
  // For fixtures that need a picture no datagram makes (values out of range,
  // text no game sends): edit(state, lastDatagramAt) under the write lock.
  // The service itself writes only through the operations above.
  template <class Fn>
  void Edit(Fn&& edit) {
    std::unique_lock lock(mu_);
    edit(state_, lastDatagramAt_);
  }

 private:
  mutable std::shared_mutex mu_;
  telemetry::LiveState state_;
  // The monotonic reading taken with the last datagram's receive time; the
  // live state's age is measured on it.
  base::MonoTime lastDatagramAt_{};
  History history_;
};

}  // namespace rozi::live
