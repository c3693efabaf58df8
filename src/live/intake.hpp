// The UDP intake: receives the game's datagrams, hands each on to the
// forwarding targets first, applies it to the live store, then queues it for
// the capture spool's writer (it never waits for storage). One datagram at a
// time, in arrival order. The socket has a large receive buffer to ride out
// stalls, and the kernel's count of the datagrams it still had to drop comes
// with each datagram.
//
// Threads: Run on the intake's task only. IntakeFigures are relaxed atomics
// the intake writes and anyone reads (the metrics); DropTally is the intake's
// own, with no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>

#include "base/loss_log.hpp"
#include "base/time.hpp"

namespace rozi::spool {
class Spool;
}

namespace rozi::live {

class Forwarder;
class LiveStore;

// The receive buffer the intake asks for: about 10 s of the game's traffic, so
// that a stall of the loop (a slow flush of the spool, a busy CPU) costs no
// datagram. Granted in full with CAP_NET_ADMIN, else up to net.core.rmem_max.
inline constexpr int kSocketReceiveBuffer = 4 << 20;

// What the intake has seen of its socket, for the metrics.
struct IntakeFigures {
  // The socket's receive buffer as getsockopt(SO_RCVBUF) reports it (twice
  // the bytes granted: the kernel's allowance for its bookkeeping); 0 until
  // the socket is open.
  std::atomic<int64_t> receiveBufferBytes{0};
  // Datagrams the kernel dropped on the socket because its receive buffer was
  // full, since the socket was opened.
  std::atomic<uint64_t> droppedDatagrams{0};
  // Whether the intake is receiving: its socket is open and its loop runs.
  std::atomic<bool> up{false};
  // Datagrams the socket held when the stop came that the intake had no time
  // left to take (each one logged in the stop's one line).
  std::atomic<uint64_t> notDrainedAtStop{0};
};

// Follows the kernel's count of datagrams dropped on the intake socket (full
// receive buffer), which arrives with each datagram as a cumulative uint32
// that wraps, and rations the log lines about it.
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
  // The loss to log now, counted since the previous line; 0 when none is due.
  uint64_t TakeDueLine(base::MonoTime now) { return log_.TakeDueLine(total_, now); }

 private:
  uint32_t last_ = 0;  // the kernel's count starts at 0 with the socket
  uint64_t total_ = 0;
  base::LossLog log_;
};

class Intake {
 public:
  // Each reference must outlive the intake; a service with no forwarding
  // targets passes an empty forwarder.
  Intake(LiveStore& store, spool::Spool& spool, Forwarder& forwarder, IntakeFigures& figures)
      : store_(store), spool_(spool), forwarder_(forwarder), figures_(figures) {}

  // Receives datagrams on address until stop, then takes what the socket
  // already held when the stop came. A socket that cannot be opened, or a
  // receive that fails, is logged, shown as the live state's last error, and
  // ends the intake.
  void Run(std::stop_token stop, const std::string& address);

 private:
  // One datagram: forwarded, applied to the store, queued for the spool.
  // name is the loop's buffer for the capture's session.
  void take(std::span<const uint8_t> datagram, std::string& name, DropTally& drops);
  // Counts and logs the datagrams a stop left in the socket.
  void reportLeft(uint64_t left);

  LiveStore& store_;
  spool::Spool& spool_;
  Forwarder& forwarder_;
  IntakeFigures& figures_;
};

}  // namespace rozi::live
