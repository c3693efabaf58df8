// The capture closing task; see closer.hpp.
#include "spool/closer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "spool/capture_format.hpp"
#include "spool/spool.hpp"

namespace rozi::spool {

CaptureCloser::CaptureCloser(FileOps& ops, const std::string& rawDir, size_t bound, SpoolStats& stats)
    : ops_(ops),
      rawDir_(::open(rawDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      bound_(bound > 0 ? bound : 1),
      stats_(stats),
      worker_([this](std::stop_token stop) { run(stop); }) {}

CaptureCloser::~CaptureCloser() {
  // The worker leaves only once the queue is empty, so every capture handed
  // over is closed before the spool goes away.
  worker_.request_stop();
  cv.notify_all();
  worker_.join();
}

void CaptureCloser::Submit(base::UniqueFd fd, std::string path) {
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return queue.size() < bound_; });
  queue.push_back(Job{std::move(fd), std::move(path)});
  cv.notify_all();
}

bool CaptureCloser::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu);
  return cv.wait_until(lock, deadline, [this] { return queue.empty() && !busy; });
}

base::Status CaptureCloser::TakeError() {
  std::lock_guard lock(mu);
  if (!firstError) return base::Ok();
  base::Error err = std::move(*firstError);
  firstError.reset();
  return err;
}

void CaptureCloser::run(std::stop_token stop) {
  // Process signals are for the thread that waits for them; this one may be
  // started before the service blocks them.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(mu);
  for (;;) {
    cv.wait(lock, [&] { return !queue.empty() || stop.stop_requested(); });
    if (queue.empty()) return;  // stop requested and nothing left
    Job job = std::move(queue.front());
    queue.pop_front();
    busy = true;
    cv.notify_all();  // a place in the queue is free
    lock.unlock();
    base::Status st = closeOne(job);
    lock.lock();
    busy = false;
    if (!st && !firstError) firstError = st.error();
    cv.notify_all();
  }
}

base::Status CaptureCloser::closeOne(Job& job) {
  const int fd = job.fd.release();
  if (ops_.Fsync(fd) != 0) {
    const int err = errno;
    (void)ops_.Close(fd);
    // Left under ".open": recovered at the next start.
    return base::SysError("fsync", job.path, err);
  }
  if (ops_.Close(fd) != 0) return base::SysError("close", job.path, errno);
  std::string finalPath = job.path;
  if (finalPath.ends_with(kOpenSuffix)) finalPath.resize(finalPath.size() - kOpenSuffix.size());
  if (const int err = ClaimName(ops_, job.path, finalPath); err != 0) {
    return base::SysError("rename", job.path + " " + finalPath, err);
  }
  // A failure here leaves the old name after a power cut at worst, which
  // recovery at start puts right; the data itself is on stable storage.
  if (rawDir_.valid()) (void)::fsync(rawDir_.get());
  stats_.CapturesClosed.fetch_add(1, std::memory_order_relaxed);
  return base::Ok();
}

}  // namespace rozi::spool
