// Feed forwarding: every datagram the intake receives, valid or not, goes on
// unchanged and in arrival order to each UDP target of forwardTo, so that the
// racer's other telemetry apps get the game's feed while Rozi sits first in
// line. The intake must never wait for them: each target has its own connected,
// non-blocking socket (so that an ICMP error reports on that target alone), and
// a datagram a target cannot take at once is counted and dropped for it.
//
// Threads: Send runs on the intake loop only; Counts and Name from any thread
// (a metrics scrape). Each target's counters are atomics that only the intake
// writes, so Send takes no lock and makes no read-modify-write; the rationed
// error logging is the intake's own state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/net.hpp"
#include "base/time.hpp"
#include "config/check.hpp"

namespace rozi::live {

struct ForwardCounts {
  uint64_t Datagrams = 0;  // sent whole
  uint64_t Bytes = 0;      // of the datagrams sent
  uint64_t Errors = 0;     // datagrams not sent: full buffer, ICMP error, no route, ...
};

class Forwarder {
 public:
  // Opens one socket per target (as CheckConfig resolved them); a socket that
  // cannot be made fails with the target's name.
  static base::Result<std::unique_ptr<Forwarder>> Open(std::vector<config::ForwardTarget> targets);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Sends the datagram to every target without waiting; now rations the log
  // lines. Allocates nothing unless a line is due.
  void Send(std::span<const uint8_t> datagram, base::MonoTime now);

  size_t Size() const { return size_; }
  const std::string& Name(size_t i) const;
  ForwardCounts Counts(size_t i) const;

 private:
  struct Target;
  Forwarder(std::unique_ptr<Target[]> targets, size_t size);
  static void logErrors(const Target& t, uint64_t count);

  std::unique_ptr<Target[]> targets_;
  size_t size_ = 0;
};

}  // namespace rozi::live
