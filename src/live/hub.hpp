// The broadcast hub: hands every sample the sampler takes to all open event
// streams. One producer that must never wait, any number of readers that may
// be slow or stall.
//
// Threads: Broadcast runs on the sampler's task; Subscribe and Unsubscribe on
// HTTP requests; each queue is read by one event stream (on the io thread).
// Lock: Hub::mu guards clients and every offer, so a queue is never offered a
// message after Unsubscribe has taken it out and closed it. A queue itself is
// lock-free (one producer under mu, one reader), so no lock nests inside mu.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "base/fs.hpp"
#include "telemetry/live_state.hpp"

namespace rozi::live {

// One encoded broadcast, shared by every subscriber that receives it.
using Message = std::shared_ptr<const std::string>;

// A first-in, first-out queue with room for exactly four messages. An offer to
// a full queue returns at once without effect. The reader waits on Fd(), an
// eventfd that becomes readable when a message arrives or the queue closes, so
// an asynchronous reader can watch it without a thread of its own.
class SubscriberQueue {
 public:
  static constexpr uint32_t kCapacity = 4;

  SubscriberQueue();
  SubscriberQueue(const SubscriberQueue&) = delete;
  SubscriberQueue& operator=(const SubscriberQueue&) = delete;

  // Producer side (the hub, under its lock).
  bool Offer(const Message& m);
  void Close();

  // Reader side: the oldest undelivered message, or null when there is none.
  Message Pop();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // How many messages were ever accepted (a monotonic count).
  uint32_t Accepted() const { return tail_.load(std::memory_order_acquire); }
  int Fd() const { return wake_.get(); }
  // Clears the wake-up signal; call before draining with Pop.
  void ClearWake();
  // Blocks until a message or the close arrives, or timeoutMs passes (-1: no
  // limit). For readers that have a thread of their own, such as tests.
  bool WaitReadable(int timeoutMs);

 private:
  std::array<Message, kCapacity> slots_;
  std::atomic<uint32_t> head_{0};  // next to read; written by the reader only
  std::atomic<uint32_t> tail_{0};  // next to fill; written by the producer only
  std::atomic<bool> closed_{false};
  base::UniqueFd wake_;
};

class Hub {
 public:
  std::shared_ptr<SubscriberQueue> Subscribe();
  // Takes the queue out of the set and closes it; once per queue.
  void Unsubscribe(const std::shared_ptr<SubscriberQueue>& q);

  // Encodes the sample once (an empty message if it cannot be encoded) and
  // offers it to every subscriber without waiting.
  void Broadcast(const telemetry::Sample& sample);
  void BroadcastMessage(const Message& m);

  size_t Subscribers() const;
  // Offers refused because a reader's queue was full, since the hub was made.
  uint64_t Skipped() const { return skipped.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> skipped{0};
  mutable std::mutex mu;  // guards clients and every offer
  std::unordered_set<std::shared_ptr<SubscriberQueue>> clients;
};

}  // namespace rozi::live
