// Hub and subscriber queues; see hub.hpp.
#include "live/hub.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

namespace rozi::live {

bool SubscriberQueue::Offer(const Message& m) {
  const uint32_t tail = tail_.load(std::memory_order_relaxed);
  if (tail - head_.load(std::memory_order_acquire) >= kCapacity) return false;
  slots_[tail % kCapacity] = m;
  tail_.store(tail + 1, std::memory_order_release);
  return true;
}

Message SubscriberQueue::Pop() {
  const uint32_t head = head_.load(std::memory_order_relaxed);
  if (head == tail_.load(std::memory_order_acquire)) return nullptr;
  Message m = std::move(slots_[head % kCapacity]);
  head_.store(head + 1, std::memory_order_release);
  return m;
}

Hub::Hub() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

std::shared_ptr<SubscriberQueue> Hub::Subscribe() {
  auto q = std::make_shared<SubscriberQueue>();
  std::lock_guard lock(mu);
  q->slot_ = clients.size();
  clients.push_back(q);
  return q;
}

void Hub::Unsubscribe(const std::shared_ptr<SubscriberQueue>& q) {
  std::lock_guard lock(mu);
  q->Close();
  const size_t at = q->slot_;
  if (at >= clients.size() || clients[at] != q) return;  // not (or no longer) subscribed
  // Order does not matter to a broadcast: the last one takes the gap.
  if (at + 1 != clients.size()) {
    clients[at] = std::move(clients.back());
    clients[at]->slot_ = at;
  }
  clients.pop_back();
}

void Hub::Broadcast(telemetry::SharedSample sample) {
  BroadcastMessage(std::make_shared<const live::Broadcast>(std::move(sample)));
}

void Hub::BroadcastMessage(const Message& m) {
  bool taken = false;
  {
    std::lock_guard lock(mu);
    for (const auto& q : clients) {
      if (q->Offer(m)) {
        taken = true;
      } else {
        skipped.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  if (!taken) return;
  const uint64_t one = 1;
  // An eventfd counter cannot overflow at our rates; a failed write only means
  // it is already readable.
  [[maybe_unused]] const auto n = ::write(wake_.get(), &one, sizeof one);
}

size_t Hub::Subscribers() const {
  std::lock_guard lock(mu);
  return clients.size();
}

void Hub::ClearWake() {
  uint64_t count = 0;
  [[maybe_unused]] const auto n = ::read(wake_.get(), &count, sizeof count);
}

}  // namespace rozi::live
