// Waiting for a condition with a generous bound instead of sleeping a fixed
// time: a test on a loaded machine waits longer, never fails sooner.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace rozi::testsupport {

// Polls cond until it holds or the bound passes; cond is asked once more at
// the bound. The pause between polls grows from 1 ms to 20 ms, so a quick
// condition is seen at once and a slow one (a scrape over HTTP) is not asked
// hundreds of times a second.
template <class Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::chrono::milliseconds pause(1);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace rozi::testsupport
