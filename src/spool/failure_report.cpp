// Counting and rationed logging of storage failures; see failure_report.hpp.
#include "spool/failure_report.hpp"

#include <string>

#include "base/log.hpp"

namespace rozi::spool {

namespace {

// Turns storage errors into shared per-operation counters and a small number of log lines. An
// error's text is first mapped to an operation; Failed then counts it and opens or continues a run
// of failures, and Worked closes the run. The run's own state is plain, unlocked data, so one
// thread must make both calls on a given report.
std::string plural(uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string seconds(std::chrono::steady_clock::duration d) {
  // Cuts off rather than rounds: 2370 ms gives 23 tenths, printed as "2.3 s".
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

}  // namespace

FailureOp FailureOpOf(const base::Error& err) {
  const std::string_view text = err.text;
  // Without a space, find gives npos and the whole text is the verb.
  const std::string_view verb = text.substr(0, text.find(' '));
  if (verb == "open") return FailureOp::kCreate;
  if (verb == "fsync" || verb == "syncfs") return FailureOp::kFlush;
  if (verb == "rename" || verb == "link") return FailureOp::kRename;
  if (verb == "close") return FailureOp::kClose;
  if (verb == "ftruncate") return FailureOp::kTruncate;
  if (verb == "unlink") return FailureOp::kRemove;
  // Any other verb counts as a write, so rewording an error's start silently moves its count.
  return FailureOp::kWrite;
}

FailureReport::FailureReport(FailureCounts& counts, FailurePart part, std::string_view what,
                             const std::atomic<uint64_t>& lost, std::string_view lostUnit)
    : counts_(counts), bit_(static_cast<uint32_t>(part)), what_(what), lost_(lost), lostUnit_(lostUnit) {}

void FailureReport::Failed(FailureOp op, const base::Error& err, std::string_view keeping) {
  counts_.ByOp[static_cast<size_t>(op)].fetch_add(1, std::memory_order_relaxed);
  const base::MonoTime now = std::chrono::steady_clock::now();
  ++failures_;
  if (!failing_) {
    failing_ = true;
    failures_ = 1;
    // The opening line covers the first failure: if 12 more follow, the next line reports 13 - 1 =
    // 12.
    failuresLogged_ = 1;
    lostAtStart_ = lost_.load(std::memory_order_relaxed);
    startedAt_ = now;
    lastLineAt_ = now;
    counts_.Failing.fetch_or(bit_, std::memory_order_relaxed);
    base::LogLine(what_ + " write failed: " + err.text + "; " + std::string(keeping) + ", trying again");
    return;
  }
  if (now - lastLineAt_ < kFailureLogInterval) return;
  base::LogLine(what_ + " writes still failing: " + plural(failures_ - failuresLogged_, "failure", "failures") +
                " since the last line, the last: " + err.text);
  failuresLogged_ = failures_;
  lastLineAt_ = now;
}

void FailureReport::Worked() {
  if (!failing_) return;
  failing_ = false;
  // Clears this writer's bit alone: 5 becomes 4 for bit 1, so Writable stays false.
  counts_.Failing.fetch_and(~bit_, std::memory_order_relaxed);
  const uint64_t lost = lost_.load(std::memory_order_relaxed) - lostAtStart_;
  base::LogLine(what_ + " writes work again after " + plural(failures_, "failure", "failures") + " in " +
                seconds(std::chrono::steady_clock::now() - startedAt_) + "; " +
                plural(lost, lostUnit_, lostUnit_ + "s") + " given up in between");
}

}  // namespace rozi::spool
