// LossLog: rations the log lines about a loss that is counted as it happens
// (datagrams the kernel dropped, sends a forwarding target refused, batches
// given up): at most one line per kLossLogInterval, each telling the loss
// since the previous line, so a loss that lasts fills the journal with one
// line a minute, not one per datagram. Single-threaded: its caller's thread
// or lock guards it.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/time.hpp"

namespace rozi::base {

inline constexpr std::chrono::seconds kLossLogInterval{60};

class LossLog {
 public:
  // Takes the loss counted so far (a running total); returns the loss to log
  // now, or 0 when none is due: nothing new since the last line, or that line
  // is younger than kLossLogInterval. A loss held back shows in the first
  // line allowed.
  uint64_t TakeDueLine(uint64_t total, MonoTime now) {
    if (total == logged_) return 0;  // the per-datagram case: one comparison
    if (lined_ && now - lastLine_ < kLossLogInterval) return 0;
    const uint64_t lost = total - logged_;
    logged_ = total;
    lastLine_ = now;
    lined_ = true;
    return lost;
  }

 private:
  uint64_t logged_ = 0;  // the total as of the last line
  MonoTime lastLine_{};
  bool lined_ = false;  // whether a line was written yet
};

}  // namespace rozi::base
