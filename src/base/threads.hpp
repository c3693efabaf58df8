// The one way a task waits for a time or for its stop, whichever comes first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace rozi::base {

// Sleeps until deadline; a stop request ends the sleep at once. Returns false
// when the stop came (before or during the sleep). The mutex and condition
// exist only for the stop token's wake-up: nothing else notifies them.
template <class Clock, class Duration>
bool SleepUntil(std::stop_token stop, std::chrono::time_point<Clock, Duration> deadline) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

// Sleeps until the stop is requested.
inline void SleepUntilStopped(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace rozi::base
