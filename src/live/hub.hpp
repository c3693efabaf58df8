// The broadcast hub: hands every sample the sampler takes to all open event
// streams. One producer that must never wait, any number of readers that may
// be slow or stall.
//
// A broadcast is one shared record: every subscriber's queue holds a pointer
// to it, never a copy, and whatever a reader derives from it for the wire is
// made once per broadcast (Broadcast::Wire), not once per reader. The hub has
// a single wake-up descriptor for all its subscribers, signalled once per
// broadcast, so that an I/O thread serving thousands of streams wakes once and
// walks its streams instead of watching one descriptor per stream.
//
// Threads: Broadcast runs on the sampler's task; Subscribe and Unsubscribe on
// HTTP requests; each queue is read by one event stream (on the io thread).
// Lock: Hub::mu guards clients, each queue's place in it and every offer, so a
// queue is never offered a message after Unsubscribe has taken it out and
// closed it. A queue itself is lock-free (one producer under mu, one reader),
// and Broadcast::Wire's once-only initialisation takes no lock of ours, so no
// lock nests inside mu.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "telemetry/live_state.hpp"

namespace rozi::live {

// One broadcast, shared by every subscriber that receives it.
class Broadcast {
 public:
  explicit Broadcast(telemetry::SharedSample sample) : sample_(std::move(sample)) {}

  const telemetry::EncodedSample& Sample() const { return *sample_; }

  // The bytes a reader sends for this broadcast, made by make(Sample()) for
  // the first caller and shared by every later one, on any thread. There is
  // one wire form per broadcast: every caller must pass the same make.
  template <class Make>
  const std::string& Wire(Make&& make) const {
    std::call_once(wireOnce_, [&] { wire_ = make(*sample_); });
    return wire_;
  }

 private:
  telemetry::SharedSample sample_;
  mutable std::once_flag wireOnce_;
  mutable std::string wire_;
};

using Message = std::shared_ptr<const Broadcast>;

// A first-in, first-out queue with room for exactly four messages. An offer to
// a full queue returns at once without effect. The reader learns of new
// messages through the hub's wake-up descriptor.
class SubscriberQueue {
 public:
  static constexpr uint32_t kCapacity = 4;

  SubscriberQueue() = default;
  SubscriberQueue(const SubscriberQueue&) = delete;
  SubscriberQueue& operator=(const SubscriberQueue&) = delete;

  // Producer side (the hub, under its lock).
  bool Offer(const Message& m);
  void Close() { closed_.store(true, std::memory_order_release); }

  // Reader side: the oldest undelivered message, or null when there is none.
  Message Pop();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // How many messages were ever accepted (a monotonic count).
  uint32_t Accepted() const { return tail_.load(std::memory_order_acquire); }

 private:
  friend class Hub;

  std::array<Message, kCapacity> slots_;
  std::atomic<uint32_t> head_{0};  // next to read; written by the reader only
  std::atomic<uint32_t> tail_{0};  // next to fill; written by the producer only
  std::atomic<bool> closed_{false};
  size_t slot_ = 0;  // index in Hub::clients; guarded by Hub::mu
};

class Hub {
 public:
  Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  std::shared_ptr<SubscriberQueue> Subscribe();
  // Takes the queue out of the set and closes it; once per queue.
  void Unsubscribe(const std::shared_ptr<SubscriberQueue>& q);

  // Offers the record to every subscriber without waiting, then signals the
  // wake-up descriptor once if any of them took it.
  void Broadcast(telemetry::SharedSample sample);
  void BroadcastMessage(const Message& m);

  size_t Subscribers() const;
  // Offers refused because a reader's queue was full, since the hub was made.
  uint64_t Skipped() const { return skipped.load(std::memory_order_relaxed); }

  // Readable after a broadcast that some queue accepted (poll/epoll
  // semantics; each broadcast is a new edge). Negative if the descriptor
  // could not be made, in which case nobody can be woken.
  int WakeFd() const { return wake_.get(); }
  // Clears the wake-up signal; call before draining the queues.
  void ClearWake();

 private:
  std::atomic<uint64_t> skipped{0};
  mutable std::mutex mu;  // guards clients (and each queue's slot_) and every offer
  // A vector, not a set: a broadcast walks it, and a walk over contiguous
  // pointers is what thousands of subscribers need.
  std::vector<std::shared_ptr<SubscriberQueue>> clients;
  base::UniqueFd wake_;
};

}  // namespace rozi::live
