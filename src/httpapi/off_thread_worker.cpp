// The worker thread for blocking work; see off_thread_worker.hpp.
#include "httpapi/off_thread_worker.hpp"

#include <utility>

namespace rozi::httpapi {

void OffThreadWorker::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu);
    jobs.push_back(std::move(job));
  }
  cv.notify_one();
}

void OffThreadWorker::loop(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu);
      // After a stop request wait still returns true while jobs remain, so the loop ends once the
      // queue is empty.
      if (!cv.wait(lock, stop, [this] { return !jobs.empty(); })) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    // Runs unlocked, so Submit need not wait for a job.
    job();
  }
}

}  // namespace rozi::httpapi
