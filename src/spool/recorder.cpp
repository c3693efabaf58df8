// The capture writer; see recorder.hpp.
#include "spool/recorder.hpp"

#include <cerrno>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "base/threads.hpp"

namespace rozi::spool {

CaptureRecorder::CaptureRecorder(CaptureSink& sink, SpoolStats& stats, ErrorOutlet& errors, size_t boundBytes,
                                 RecordObserver* observer)
    : spool_(sink),
      stats_(stats),
      errors_(errors),
      boundBytes_(boundBytes),
      observer_(observer),
      queue_(boundBytes),
      report_(stats.Failures, FailurePart::kCaptureWriter, "capture", stats.NotRecordedBehind, "datagram"),
      worker_([this](std::stop_token stop) { run(stop); }) {}

CaptureRecorder::~CaptureRecorder() {
  worker_.request_stop();
  worker_.join();
}

base::Status CaptureRecorder::Enqueue(std::string_view session, std::span<const uint8_t> datagram,
                                      const base::TimePoint& receivedAt) {
  if (!queue_.Push(session, datagram, receivedAt)) {
    const uint64_t givenUp = stats_.NotRecordedBehind.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!givenUpLined_ || receivedAt.mono - givenUpLineAt_ >= kGivenUpLogInterval) {
      base::LogLine("capture queue full: " + std::to_string(givenUp - givenUpLogged_) +
                    (givenUp - givenUpLogged_ == 1 ? " datagram" : " datagrams") + " not recorded, storage too slow");
      givenUpLogged_ = givenUp;
      givenUpLineAt_ = receivedAt.mono;
      givenUpLined_ = true;
    }
    return base::Error{"capture queue full: datagram not recorded, storage too slow", ENOBUFS};
  }
  return base::Ok();
}

bool CaptureRecorder::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu);
  return cv_.wait_until(lock, deadline, [this] { return queue_.Bytes() == 0; });
}

void CaptureRecorder::noteRoomAgain() {
  // The intake logs the first datagrams given up and then one line a minute;
  // this line closes the episode with everything given up since the last
  // word, once the writer has made room.
  const uint64_t givenUp = stats_.NotRecordedBehind.load(std::memory_order_relaxed);
  if (givenUp == givenUpClosed_ || queue_.Bytes() > boundBytes_ / 2) return;
  const uint64_t lost = givenUp - givenUpClosed_;
  givenUpClosed_ = givenUp;
  base::LogLine("capture queue has room again: " + std::to_string(lost) + (lost == 1 ? " datagram" : " datagrams") +
                " not recorded in all");
}

void CaptureRecorder::run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  // Bytes written since the last flush: a flush is due kCaptureSyncPeriod
  // after the previous one, and only then.
  bool unsynced = false;
  auto lastSync = Clock::now();
  // After a failure the datagrams stay queued and the writer pauses before
  // it tries again, longer with each failure in a row.
  bool failing = false;
  auto retryAt = Clock::now();
  // The datagrams' clock: the newest one written, and when that was.
  std::optional<base::MonoTime> newest;
  auto newestWrittenAt = Clock::now();
  const auto datagramClock = [&] { return *newest + (Clock::now() - newestWrittenAt); };
  for (;;) {
    if (failing) {
      (void)base::SleepUntil(stop, retryAt);
    } else {
      auto deadline = unsynced ? lastSync + kCaptureSyncPeriod : Clock::time_point::max();
      if (const auto due = spool_.CaptureDueAt(); due && newest) {
        deadline = std::min(deadline, newestWrittenAt + (*due - *newest));
      }
      (void)queue_.WaitUntilQueued(stop, deadline);
    }
    // At the stop everything queued is still written.
    if (stop.stop_requested() && queue_.Bytes() == 0) break;
    std::optional<base::Error> failed;
    const size_t written = queue_.DrainRuns([&](std::span<const QueuedRecord> run) -> size_t {
      size_t done = 0;
      while (done < run.size()) {
        const auto rest = run.subspan(done);
        size_t n = 0;
        auto st = spool_.RecordRun(rest, n);
        if (st && n == 0) {
          // The first starts a capture or the next one, or the free space
          // is to be read again: on its own.
          const QueuedRecord& r = rest.front();
          st = spool_.RecordPacket(r.Session, r.Datagram, r.ReceivedAt);
          // Refused for the space reserve: given up, counted by the spool,
          // as the reserve may hold for hours.
          if (!st && spool_.LastRecordRefused()) {
            errors_.Note(st.error());
            newest = r.ReceivedAt.mono;
            ++done;
            continue;
          }
          n = 1;
        }
        if (!st) {
          newest = rest.front().ReceivedAt.mono;
          failed = st.error();
          return done;
        }
        if (observer_ != nullptr) observer_->Recorded(rest.first(n));
        newest = rest[n - 1].ReceivedAt.mono;
        done += n;
      }
      return done;
    });
    if (written > 0) {
      newestWrittenAt = Clock::now();
      unsynced = true;
      noteRoomAgain();
      {
        std::lock_guard lock(mu);  // so that a WaitIdle between its check and its wait hears this
        cv_.notify_all();
      }
    }
    if (failed) {
      report_.Failed(FailureOpOf(*failed), *failed, "datagrams kept in memory");
      errors_.Note(*failed);
      // At the stop the card had its tries while the spool's Close waited,
      // which counted and logged what is still queued.
      if (stop.stop_requested()) break;
      failing = true;
      retryAt = Clock::now() + pause_.Next();
      continue;
    }
    failing = false;
    pause_.Reset();
    if (written > 0) {
      // Let the next datagrams gather rather than wake for each one: the game
      // sends hundreds a second, and a wake-up costs more than the write.
      (void)base::SleepUntil(stop, Clock::now() + kGatherPeriod);
    }
    // No datagram came to end a capture that is due: end it now.
    if (newest && queue_.Bytes() == 0) spool_.EndCaptureIfDue(datagramClock());
    const auto now = Clock::now();
    if (unsynced && now - lastSync >= kCaptureSyncPeriod) {
      if (auto st = spool_.SyncCapture(); !st) {
        report_.Failed(FailureOpOf(st.error()), st.error(), "the capture is finished from memory");
        errors_.Note(st.error());
      } else {
        // Recorded and on stable storage: only this ends a run of failures,
        // so a card that fails every other write is not "working again"
        // twice a second.
        report_.Worked();
      }
      lastSync = now;
      unsynced = false;
    }
  }
}

}  // namespace rozi::spool
