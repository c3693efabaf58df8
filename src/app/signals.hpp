// SIGINT and SIGTERM as the service's one cancellation signal. Both are blocked
// in every thread and taken by one thread with sigwait: the first raises the
// stop source, later ones have no effect until the capture is released.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <stop_token>
#include <thread>

namespace rozi::app {

class SignalCapture {
 public:
  // Call before any other thread starts, so that every thread inherits the mask.
  explicit SignalCapture(std::stop_source stop);
  ~SignalCapture() { Release(); }
  SignalCapture(const SignalCapture&) = delete;
  SignalCapture& operator=(const SignalCapture&) = delete;

  // Ends the waiting thread; SIGINT and SIGTERM regain their default effect.
  void Release();

 private:
  std::stop_source stop_;
  sigset_t set_{};
  std::thread waiter_;
  std::atomic<bool> releasing_{false};  // set before the wake-up signal is sent
  bool released_ = false;
};

}  // namespace rozi::app
