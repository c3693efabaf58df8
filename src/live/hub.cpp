// Hub and subscriber queues; see hub.hpp.
#include "live/hub.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace rozi::live {

namespace {
void signalFd(int fd) {
  const uint64_t one = 1;
  // An eventfd counter cannot overflow at our rates; a failed write only means
  // it is already readable.
  [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
}
}  // namespace

SubscriberQueue::SubscriberQueue() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

bool SubscriberQueue::Offer(const Message& m) {
  const uint32_t tail = tail_.load(std::memory_order_relaxed);
  if (tail - head_.load(std::memory_order_acquire) >= kCapacity) return false;
  slots_[tail % kCapacity] = m;
  tail_.store(tail + 1, std::memory_order_release);
  signalFd(wake_.get());
  return true;
}

void SubscriberQueue::Close() {
  closed_.store(true, std::memory_order_release);
  signalFd(wake_.get());
}

Message SubscriberQueue::Pop() {
  const uint32_t head = head_.load(std::memory_order_relaxed);
  if (head == tail_.load(std::memory_order_acquire)) return nullptr;
  Message m = std::move(slots_[head % kCapacity]);
  head_.store(head + 1, std::memory_order_release);
  return m;
}

void SubscriberQueue::ClearWake() {
  uint64_t count = 0;
  [[maybe_unused]] const auto n = ::read(wake_.get(), &count, sizeof count);
}

bool SubscriberQueue::WaitReadable(int timeoutMs) {
  pollfd p{wake_.get(), POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

std::shared_ptr<SubscriberQueue> Hub::Subscribe() {
  auto q = std::make_shared<SubscriberQueue>();
  std::lock_guard lock(mu);
  clients.insert(q);
  return q;
}

void Hub::Unsubscribe(const std::shared_ptr<SubscriberQueue>& q) {
  std::lock_guard lock(mu);
  clients.erase(q);
  q->Close();
}

void Hub::Broadcast(const telemetry::Sample& sample) {
  auto text = std::make_shared<std::string>();
  text->reserve(1600);
  base::JsonWriter w(*text);
  telemetry::WriteSample(w, sample);
  if (w.failed()) text->clear();
  BroadcastMessage(std::move(text));
}

void Hub::BroadcastMessage(const Message& m) {
  std::lock_guard lock(mu);
  for (const auto& q : clients) {
    if (!q->Offer(m)) skipped.fetch_add(1, std::memory_order_relaxed);
  }
}

size_t Hub::Subscribers() const {
  std::lock_guard lock(mu);
  return clients.size();
}

}  // namespace rozi::live
