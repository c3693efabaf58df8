// Send helpers for a broadcast's walk; see send_pool.hpp.
#include "httpapi/send_pool.hpp"

#include <algorithm>

#include "httpapi/gather_send.hpp"

namespace rozi::httpapi {

namespace {

// Jobs are taken a few at a time: streams differ in cost, and a helper the
// scheduler delays takes fewer.
constexpr size_t kTake = 16;

}  // namespace

void SendJob::Send() { ec = GatherSend(fd, std::span<iovec>(parts.data(), n), next); }

SendPool::SendPool(size_t helpers) {
  for (size_t i = 0; i < helpers; ++i) helpers_.emplace_back([this](std::stop_token stop) { helperLoop(stop); });
}

SendPool::~SendPool() {
  for (auto& h : helpers_) h.request_stop();
}

void SendPool::Run(std::vector<SendJob>& jobs) {
  {
    std::lock_guard lock(mu_);
    jobs_ = &jobs;
    next_.store(0, std::memory_order_relaxed);
    ++generation_;
  }
  cv_.notify_all();
  work(jobs);
  std::unique_lock lock(mu_);
  jobs_ = nullptr;  // a helper that wakes from now on finds nothing to do
  left_.wait(lock, [this] { return active_ == 0; });
}

void SendPool::work(std::vector<SendJob>& jobs) {
  for (;;) {
    const size_t first = next_.fetch_add(kTake, std::memory_order_relaxed);
    if (first >= jobs.size()) return;
    const size_t end = std::min(first + kTake, jobs.size());
    for (size_t i = first; i < end; ++i) jobs[i].Send();
  }
}

void SendPool::helperLoop(std::stop_token stop) {
  uint64_t seen = 0;
  for (;;) {
    std::vector<SendJob>* jobs = nullptr;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return generation_ != seen; })) return;
      seen = generation_;
      if (jobs_ == nullptr) continue;
      jobs = jobs_;
      ++active_;
    }
    work(*jobs);
    {
      std::lock_guard lock(mu_);
      --active_;
    }
    left_.notify_one();
  }
}

}  // namespace rozi::httpapi
