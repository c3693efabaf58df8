// Helpers for the sends of a broadcast to many event streams. Most of what a
// broadcast costs is the kernel's work in each stream's send; done by the I/O
// thread alone, the last of thousands of streams waits for all the others,
// while other cores sit idle. So the sends of one walk are shared out between
// the I/O thread and these helpers, which do nothing but the send system call
// for sockets the I/O thread hands them while it waits; every other step of a
// stream stays on the I/O thread. StreamFanout makes the pool on first use, so
// a service without many streams has no extra thread.
//
// Threads: Run on the I/O thread; the helpers only send. mu_ guards the walk
// being sent (jobs_, generation_, active_); next_ is taken without it.
#pragma once

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <boost/system/error_code.hpp>

namespace rozi::httpapi {

class FanoutStream;

// Frames one stream write may gather: the first chunk or a keep-alive, and
// the source's frames (its queue holds at most four).
inline constexpr size_t kGather = 6;

// One stream's gather write of a broadcast, tried at once without blocking.
// Prepared and finished on the I/O thread; only Send may run on a helper.
struct SendJob {
  FanoutStream* stream = nullptr;  // whose write it is; the pool never touches it
  int fd = -1;
  std::array<iovec, kGather> parts{};
  size_t n = 0;     // parts in use
  size_t next = 0;  // the first part not sent whole
  boost::system::error_code ec;

  // Sends as much as the socket takes now (GatherSend).
  void Send();
  bool AllSent() const { return next == n; }
};

class SendPool {
 public:
  explicit SendPool(size_t helpers);
  ~SendPool();
  SendPool(const SendPool&) = delete;
  SendPool& operator=(const SendPool&) = delete;

  // Sends every job, on this thread and the helpers; returns when all are
  // sent and no helper still looks at jobs.
  void Run(std::vector<SendJob>& jobs);

 private:
  void work(std::vector<SendJob>& jobs);
  void helperLoop(std::stop_token stop);

  std::mutex mu_;  // guards jobs_, generation_ and active_
  std::condition_variable_any cv_;
  std::condition_variable_any left_;
  std::vector<SendJob>* jobs_ = nullptr;  // the walk being sent; null between walks
  uint64_t generation_ = 0;               // one per walk, so a helper joins each walk at most once
  size_t active_ = 0;                     // helpers working on jobs_
  std::atomic<size_t> next_{0};           // the next job not taken
  std::vector<std::jthread> helpers_;     // last: stopped and joined first
};

}  // namespace rozi::httpapi
