// The capture closing task; see closer.hpp.
#include "spool/closer.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "base/log.hpp"
#include "spool/capture_format.hpp"

namespace rozi::spool {

CaptureCloser::CaptureCloser(base::FileOps& ops, const std::string& rawDir, size_t bound, SpoolStats& stats,
                             ErrorOutlet& errors)
    : ops_(ops),
      rawDir_(::open(rawDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      bound_(bound > 0 ? bound : 1),
      stats_(stats),
      errors_(errors),
      report_(stats.Failures, FailurePart::kCaptureCloser, "capture close", stats.NotRecordedBehind, "datagram"),
      worker_([this](std::stop_token stop) { run(stop); }) {}

CaptureCloser::~CaptureCloser() {
  // The worker leaves only once the queue is empty, so every capture handed
  // over is closed (or, on a card that still fails, left for recovery)
  // before the spool goes away. The stop-aware waits in run() cannot miss
  // this request, whatever the worker was doing when it came.
  worker_.request_stop();
  worker_.join();
}

CaptureCloser::Handoff CaptureCloser::HandOver(Capture capture) {
  return Handoff{std::move(capture), handedOver.fetch_add(1, std::memory_order_relaxed)};
}

void CaptureCloser::Submit(Handoff handoff) {
  if (!handoff.capture.fd.valid()) return;
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return handoff.ticket == nextQueued && queue.size() + closing < bound_; });
  queue.push_back(Job{std::move(handoff.capture)});
  ++nextQueued;
  cv.notify_all();  // the closer, and the next ticket
}

bool CaptureCloser::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu);
  return cv.wait_until(lock, deadline, [this] {
    return queue.empty() && closing == 0 && nextQueued == handedOver.load(std::memory_order_relaxed);
  });
}

void CaptureCloser::run(std::stop_token stop) {
  // The captures in the worker's hands: those that could not be finished
  // stay here, in order, until the next try.
  std::vector<Job> batch;
  auto retryAt = std::chrono::steady_clock::time_point::max();
  std::unique_lock lock(mu);
  for (;;) {
    if (batch.empty()) {
      // The stop token's own wake-up: a stop requested between the check and
      // the wait is not lost, as a plain notify without the lock would be.
      cv.wait(lock, stop, [&] { return !queue.empty(); });
      if (queue.empty()) return;  // stop requested and nothing left
    } else {
      // New captures wait behind the ones that failed: the order of closing
      // stays the order of hand-over.
      cv.wait_until(lock, stop, retryAt, [] { return false; });
    }
    const bool last = stop.stop_requested();
    // Everything waiting goes in one batch: when captures come faster than
    // one flush each (a new session in every datagram), one flush of the
    // file system serves them all.
    while (!queue.empty()) {
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    closing = batch.size();
    lock.unlock();
    const auto started = std::chrono::steady_clock::now();
    base::Status st = closeBatch(batch);
    stats_.CaptureFlush.Observe(std::chrono::steady_clock::now() - started);
    if (!st) errors_.Note(st.error());
    if (last) abandon(batch);
    lock.lock();
    closing = batch.size();
    if (batch.empty()) {
      pause_.Reset();
    } else {
      retryAt = std::chrono::steady_clock::now() + pause_.Next();
    }
    cv.notify_all();  // places are free
  }
}

base::Status CaptureCloser::closeBatch(std::vector<Job>& batch) {
  // One syncfs for several files; should it fail, each file's own flush
  // finds out which of them it was.
  const bool synced =
      batch.size() > 1 && batch.front().capture.fd.valid() && ops_.Syncfs(batch.front().capture.fd.get()) == 0;
  base::Status first;
  bool renamed = false;
  std::vector<Job> left;
  for (auto& job : batch) {
    base::Status st = closeOne(job, synced);
    if (st) {
      renamed = true;
      continue;
    }
    report_.Failed(FailureOpOf(st.error()), st.error(), "the capture is kept to be finished");
    if (first) first = st;
    left.push_back(std::move(job));
  }
  batch = std::move(left);
  // A failure here leaves the old names after a power cut at worst, which
  // recovery at start puts right; the data itself is on stable storage.
  if (renamed && rawDir_.valid() && ::fsync(rawDir_.get()) != 0) {
    stats_.Failures.ByOp[static_cast<size_t>(FailureOp::kFlush)].fetch_add(1, std::memory_order_relaxed);
  }
  if (first) report_.Worked();
  return first;
}

base::Status CaptureCloser::makeDurable(Job& job, bool synced) {
  if (job.durable) return base::Ok();
  Capture& c = job.capture;
  const int fd = c.fd.get();
  if (c.failed) {
    // The bytes since the last good flush are written again from memory: the
    // page cache may have dropped them with the failed flush.
    if (!c.unsynced.empty()) {
      if (::lseek(fd, c.syncedTo, SEEK_SET) < 0) return base::SysError("write", c.path, errno);
      iovec iov{c.unsynced.data(), c.unsynced.size()};
      if (const int err = base::WriteAllv(ops_, fd, &iov, 1); err != 0) return base::SysError("write", c.path, err);
    }
    // A record cut off by the failure goes.
    if (ops_.Ftruncate(fd, c.end) != 0) return base::SysError("ftruncate", c.path, errno);
  } else if (synced) {
    job.durable = true;
    c.unsynced = {};
    return base::Ok();
  }
  if (ops_.Fsync(fd) != 0) {
    const int err = errno;
    c.failed = true;
    return base::SysError("fsync", c.path, err);
  }
  job.durable = true;
  c.unsynced = {};
  return base::Ok();
}

base::Status CaptureCloser::closeOne(Job& job, bool synced) {
  Capture& c = job.capture;
  const bool empty = c.end <= static_cast<off_t>(kCaptureMagic.size());
  // A capture with no complete record is debris, not data: removed.
  if (!empty) {
    if (auto st = makeDurable(job, synced); !st) return st;
  }
  if (c.fd.valid() && ops_.Close(c.fd.release()) != 0) {
    // The data is on stable storage already (or the file goes): the close
    // is counted, and the capture finished all the same.
    stats_.Failures.ByOp[static_cast<size_t>(FailureOp::kClose)].fetch_add(1, std::memory_order_relaxed);
  }
  if (empty) {
    if (ops_.Unlink(c.path.c_str()) != 0 && errno != ENOENT) return base::SysError("unlink", c.path, errno);
    return base::Ok();
  }
  std::string finalPath = c.path;
  if (finalPath.ends_with(kOpenSuffix)) finalPath.resize(finalPath.size() - kOpenSuffix.size());
  if (const int err = base::ClaimName(ops_, c.path, finalPath); err != 0) {
    return base::SysError("rename", c.path + " " + finalPath, err);
  }
  stats_.CapturesClosed.fetch_add(1, std::memory_order_relaxed);
  stats_.WaitingRawBytes.fetch_add(c.end, std::memory_order_relaxed);
  return base::Ok();
}

void CaptureCloser::abandon(std::vector<Job>& jobs) {
  for (Job& job : jobs) {
    job.capture.fd.reset();
    base::LogLine("capture " + job.capture.path +
                  " could not be finished before the stop; left under its open name for recovery at the next start");
  }
  jobs.clear();
}

}  // namespace rozi::spool
