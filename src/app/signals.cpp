// Signal capture; see signals.hpp.
#include "app/signals.hpp"

namespace rozi::app {

namespace {
// Sent to the waiting thread alone to end it.
constexpr int kWake = SIGUSR1;
}  // namespace

SignalCapture::SignalCapture(std::stop_source stop) : stop_(std::move(stop)) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, kWake);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  waiter_ = std::thread([this] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (sig == kWake) {
        // Only our own wake-up ends the waiter; a SIGUSR1 from outside must
        // not leave SIGINT and SIGTERM blocked with nobody to take them.
        if (releasing_.load()) return;
        continue;
      }
      stop_.request_stop();
    }
  });
}

void SignalCapture::Release() {
  if (released_) return;
  released_ = true;
  releasing_.store(true);
  pthread_kill(waiter_.native_handle(), kWake);
  waiter_.join();
  sigset_t restore;
  sigemptyset(&restore);
  sigaddset(&restore, SIGINT);
  sigaddset(&restore, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &restore, nullptr);
}

}  // namespace rozi::app
