// A long-running task of the service: a thread that takes the shared stop
// token and can be waited for with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

namespace rozi::app {

class Task {
 public:
  // name: what the task is, for the log line of a stop that gives up on it.
  Task(std::string name, std::stop_token stop, std::function<void(std::stop_token)> body) : name_(std::move(name)) {
    std::promise<void> done;
    finished_ = done.get_future();
    thread_ = std::thread([stop = std::move(stop), body = std::move(body), done = std::move(done)]() mutable {
      body(stop);
      done.set_value_at_thread_exit();
    });
  }
  ~Task() {
    if (thread_.joinable()) thread_.join();
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // True once the task has ended (then its thread is joined).
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    if (!thread_.joinable()) return true;
    if (finished_.wait_until(deadline) != std::future_status::ready) return false;
    thread_.join();
    return true;
  }
  // For a task that did not end in time and must be left to the process exit.
  void Abandon() {
    if (thread_.joinable()) thread_.detach();
  }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::future<void> finished_;
  std::thread thread_;
};

}  // namespace rozi::app
