// The capture closing task; see closer.hpp.
#include "spool/closer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "spool/capture_format.hpp"
#include "spool/spool.hpp"

namespace rozi::spool {

CaptureCloser::CaptureCloser(base::FileOps& ops, const std::string& rawDir, size_t bound, SpoolStats& stats)
    : ops_(ops),
      rawDir_(::open(rawDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      bound_(bound > 0 ? bound : 1),
      stats_(stats),
      worker_([this](std::stop_token stop) { run(stop); }) {}

CaptureCloser::~CaptureCloser() {
  // The worker leaves only once the queue is empty, so every capture handed
  // over is closed before the spool goes away.
  // The stop-aware wait in run() cannot miss this request, whatever the
  // worker was doing when it came.
  worker_.request_stop();
  worker_.join();
}

CaptureCloser::Handoff CaptureCloser::HandOver(base::UniqueFd fd, std::string path) {
  return Handoff{std::move(fd), std::move(path), handedOver.fetch_add(1, std::memory_order_relaxed)};
}

void CaptureCloser::Submit(Handoff handoff) {
  if (!handoff.fd.valid()) return;
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return handoff.ticket == nextQueued && queue.size() + closing < bound_; });
  queue.push_back(Job{std::move(handoff.fd), std::move(handoff.path)});
  ++nextQueued;
  cv.notify_all();  // the closer, and the next ticket
}

bool CaptureCloser::HasRoom() const {
  return handedOver.load(std::memory_order_relaxed) - finished.load(std::memory_order_relaxed) < bound_;
}

bool CaptureCloser::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu);
  return cv.wait_until(lock, deadline, [this] {
    return queue.empty() && closing == 0 && nextQueued == handedOver.load(std::memory_order_relaxed);
  });
}

base::Status CaptureCloser::TakeError() {
  std::lock_guard lock(mu);
  if (!firstError) return base::Ok();
  base::Error err = std::move(*firstError);
  firstError.reset();
  return err;
}

void CaptureCloser::run(std::stop_token stop) {
  std::vector<Job> batch;
  std::unique_lock lock(mu);
  for (;;) {
    // The stop token's own wake-up: a stop requested between the check and
    // the wait is not lost, as a plain notify without the lock would be.
    cv.wait(lock, stop, [&] { return !queue.empty(); });
    if (queue.empty()) return;  // stop requested and nothing left
    // Everything waiting goes in one batch: when captures come faster than
    // one flush each (a new session in every datagram), one flush of the
    // file system serves them all.
    batch.clear();
    while (!queue.empty()) {
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    closing = batch.size();
    lock.unlock();
    const auto started = std::chrono::steady_clock::now();
    base::Status st = closeBatch(batch);
    stats_.CaptureFlush.Observe(std::chrono::steady_clock::now() - started);
    finished.fetch_add(batch.size(), std::memory_order_relaxed);
    lock.lock();
    closing = 0;
    if (!st && !firstError) firstError = st.error();
    cv.notify_all();  // places are free
  }
}

base::Status CaptureCloser::closeBatch(std::vector<Job>& batch) {
  // One syncfs for several files; should it fail, each file's own flush
  // finds out which of them it was.
  const bool synced = batch.size() > 1 && ops_.Syncfs(batch.front().fd.get()) == 0;
  base::Status first;
  bool renamed = false;
  for (auto& job : batch) {
    base::Status st = closeOne(job, synced);
    if (st) renamed = true;
    if (!st && first) first = st;
  }
  // A failure here leaves the old names after a power cut at worst, which
  // recovery at start puts right; the data itself is on stable storage.
  if (renamed && rawDir_.valid()) (void)::fsync(rawDir_.get());
  return first;
}

base::Status CaptureCloser::closeOne(Job& job, bool synced) {
  const int fd = job.fd.release();
  struct stat st {};
  const int64_t bytes = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  if (!synced && ops_.Fsync(fd) != 0) {
    const int err = errno;
    (void)ops_.Close(fd);
    // Left under ".open": recovered at the next start.
    return base::SysError("fsync", job.path, err);
  }
  if (ops_.Close(fd) != 0) return base::SysError("close", job.path, errno);
  std::string finalPath = job.path;
  if (finalPath.ends_with(kOpenSuffix)) finalPath.resize(finalPath.size() - kOpenSuffix.size());
  if (const int err = base::ClaimName(ops_, job.path, finalPath); err != 0) {
    return base::SysError("rename", job.path + " " + finalPath, err);
  }
  stats_.CapturesClosed.fetch_add(1, std::memory_order_relaxed);
  stats_.WaitingRawBytes.fetch_add(bytes, std::memory_order_relaxed);
  return base::Ok();
}

}  // namespace rozi::spool
