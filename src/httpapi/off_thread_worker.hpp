// The server's one worker thread for the handlers' blocking work
// (Response::offThread: a flush to storage), so that the I/O thread never
// waits on it. Jobs run one after the other, in the order the requests
// arrived. A connection has at most one job at a time (it reads its next
// request only after the reply), so the connection cap bounds the queue: a
// burst of saves waits its turn rather than being refused. Jobs already queued
// when it is stopped still run: each is a request whose client waits for it.
//
// Threads: Submit from any thread (the I/O thread in practice); jobs run on
// the worker's own thread. mu guards the queue.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace rozi::httpapi {

class OffThreadWorker {
 public:
  void Submit(std::function<void()> job);

 private:
  void loop(std::stop_token stop);

  std::mutex mu;  // guards jobs
  std::condition_variable_any cv;
  std::deque<std::function<void()>> jobs;
  std::jthread thread{[this](std::stop_token stop) { loop(stop); }};  // last: joined first
};

}  // namespace rozi::httpapi
