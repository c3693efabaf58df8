// Runtime: the central record of a running service. It holds the live state
// and the sample history under one reader/writer lock, and the references to
// the objects that the tasks share (configuration store, spool, uploader, hub).
//
// Threads: the intake loop writes the state once per datagram, the sampler once
// per tick, setError from any task; the HTTP snapshot reads. Nobody performs
// file or network I/O, or broadcasts, while holding mu. The intake socket's
// figures (receiveBufferBytes, droppedDatagrams) are atomics outside mu: the
// intake loop writes them, anyone reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "telemetry/live_state.hpp"

namespace rozi::spool {
class Spool;
}
namespace rozi::upload {
class Uploader;
}

namespace rozi::live {

class Forwarder;
class Hub;

inline constexpr size_t kHistoryLimit = 1200;

// The receive buffer the intake asks for: about 10 s of the game's traffic, so
// that a stall of the loop (a slow flush of the spool, a busy CPU) costs no
// datagram. Granted in full with CAP_NET_ADMIN, else up to net.core.rmem_max.
inline constexpr int kSocketReceiveBuffer = 4 << 20;

// At most one log line about datagrams the kernel dropped per this interval.
inline constexpr std::chrono::seconds kDropLogInterval{60};

// Follows the kernel's count of datagrams dropped on the intake socket (full
// receive buffer), which arrives with each datagram as a cumulative uint32
// that wraps, and rations the log lines about it. Used by the intake loop
// only; no lock.
class DropTally {
 public:
  // Takes the count attached to a received datagram; true if it grew.
  bool Observe(uint32_t kernelCount) {
    const uint32_t lost = kernelCount - last_;  // modulo 2^32: survives the wrap
    last_ = kernelCount;
    total_ += lost;
    return lost != 0;
  }
  // Datagrams dropped since the socket was opened.
  uint64_t Total() const { return total_; }
  // The loss to log now, counted since the previous line; 0 when none is due:
  // nothing new, or the previous line is younger than kDropLogInterval. A loss
  // held back shows in the first line allowed.
  uint64_t TakeDueLine(base::MonoTime now) {
    if (total_ == logged_) return 0;  // the per-datagram case: one comparison
    if (lined_ && now - lastLine_ < kDropLogInterval) return 0;
    const uint64_t lost = total_ - logged_;
    logged_ = total_;
    lastLine_ = now;
    lined_ = true;
    return lost;
  }

 private:
  uint32_t last_ = 0;  // the kernel's count starts at 0 with the socket
  uint64_t total_ = 0;
  uint64_t logged_ = 0;  // total_ as of the last line
  base::MonoTime lastLine_{};
  bool lined_ = false;  // whether a line was written yet
};

// The live state a service starts with: empty counts, no track (-1), all else
// zero or empty.
telemetry::LiveState InitialLiveState();

class Runtime {
 public:
  // The spool's capture writer reports its failures to setError while the
  // runtime lives.
  Runtime(config::ConfigStore& cfg, spool::Spool& sp, upload::Uploader& up, Hub& h);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stores the error's text as the live state's lastError.
  void setError(const base::Error& err);
  void setError(std::string_view text);

  // The intake task: receives datagrams on address until stop, then takes
  // what the socket already holds (intake.cpp).
  void udpLoop(std::stop_token stop, std::string address);
  // The sampler task: samples, batches and broadcasts until stop (sampler.cpp).
  void sampleLoop(std::stop_token stop);

  mutable std::shared_mutex mu;  // guards state, lastDatagramAt and history
  telemetry::LiveState state;
  // The monotonic reading taken with the last datagram's receive time. The
  // live state's age is measured on it: a wall clock stepped back (the first
  // NTP sync on a box without a real-time clock) must not keep a game live
  // for the hour it went back.
  base::MonoTime lastDatagramAt{};
  // Oldest first, at most kHistoryLimit; records shared with the hub and the
  // batches, so a reader copies pointers, never texts, under mu.
  std::deque<telemetry::SharedSample> history;

  config::ConfigStore& config;
  spool::Spool& spool;
  upload::Uploader& uploader;
  Hub& hub;

  // The intake socket's receive buffer as getsockopt(SO_RCVBUF) reports it
  // (twice the bytes granted: the kernel's allowance for its bookkeeping); 0
  // until the socket is open.
  std::atomic<int64_t> receiveBufferBytes{0};
  // Datagrams the kernel dropped on the intake socket because its receive
  // buffer was full, since the socket was opened.
  std::atomic<uint64_t> droppedDatagrams{0};
  // Whether the intake is receiving: its socket is open and its loop runs.
  std::atomic<bool> intakeUp{false};
  // Datagrams the socket held when the stop came that the intake had no time
  // left to take (each one logged in the stop's one line).
  std::atomic<uint64_t> notDrainedAtStop{0};
  // Sample ticks that fell due while the sampler was busy and were dropped.
  std::atomic<uint64_t> lateTicks{0};
  // Samples whose batch file the batch writer gave up, too far behind a slow
  // storage (the datagrams they came from stay in the captures).
  std::atomic<uint64_t> samplesNotBatched{0};
  // Where the intake hands on every datagram; none forwards nothing. Set
  // before the intake starts.
  Forwarder* forwarder = nullptr;
};

}  // namespace rozi::live
