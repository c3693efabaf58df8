// Spool directories, raw capture files, the space reserve, counts and safeName.
#include "spool/spool.hpp"

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <thread>

#include "base/log.hpp"
#include "spool/capture_format.hpp"
#include "spool/closer.hpp"
#include "spool/recorder.hpp"
#include "spool/waiting_counter.hpp"

namespace rozi::spool {

namespace {

constexpr mode_t kFileMode = 0600;
constexpr uint64_t kMiB = 1024 * 1024;
// The free space is read at least this often while recording.
constexpr auto kSpaceCheckPeriod = std::chrono::seconds(1);
// Hand each this much of a growing capture to writeback.
constexpr off_t kWritebackChunk = 256 * 1024;
// What a capture keeps in memory until its next flush is reserved for this
// much: the game sends about 420 kB a second, and flushes come once a second.
constexpr size_t kUnsyncedReserve = 1024 * 1024;

// vector::insert copies element by element for an allocator other than
// std::allocator, and a datagram's thousand bytes are on the writer's path:
// the resize leaves the new bytes as they are (MappedAllocator::construct),
// and one memcpy fills them.
void appendBytes(CaptureBytes& to, const void* from, size_t n) {
  if (n == 0) return;  // an empty datagram's view may have no data at all, and memcpy takes none
  const size_t at = to.size();
  to.resize(at + n);
  std::memcpy(to.data() + at, from, n);
}

// A record's header and datagram, with one resize.
void appendRecord(CaptureBytes& to, const uint8_t* header, std::span<const uint8_t> datagram) {
  const size_t at = to.size();
  to.resize(at + kRecordHeaderSize + datagram.size());
  std::memcpy(to.data() + at, header, kRecordHeaderSize);
  if (!datagram.empty()) std::memcpy(to.data() + at + kRecordHeaderSize, datagram.data(), datagram.size());
}

std::string spaceText(uint64_t freeBytes, uint64_t keptFree) {
  return std::to_string(freeBytes / kMiB) + " MB free, " + std::to_string(keptFree / kMiB) + " MB kept free";
}

}  // namespace

std::string safeName(std::string_view text) {
  // Every byte of a multi-byte UTF-8 sequence, and every byte that starts no
  // valid sequence, is 0x80 or above, while every ASCII code point is one byte
  // below 0x80. Filtering bytes therefore keeps exactly the ASCII code points.
  std::string out;
  for (const char c : text) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (keep) out.push_back(c);
  }
  if (out.empty()) return "unknown";
  return out;
}

Spool::Spool(std::string rootDir, int64_t captureSecs, SpoolOptions options, base::UniqueFd lock)
    : root(std::move(rootDir)),
      rawDir(RawDirOf(root)),
      batchesDir(BatchesDirOf(root)),
      // Clamped so that comparing it with an age in nanoseconds cannot
      // overflow; a capture period of 24 days is already no rotation at all.
      captureSeconds(std::min<int64_t>(captureSecs, int64_t{1} << 21)),
      ops(options.Ops != nullptr ? *options.Ops : base::SystemFileOps()),
      wallNow(options.WallNow ? std::move(options.WallNow) : std::function<base::WallTime()>(&base::WallNow)),
      minFreeBytes(options.MinFreeBytes),
      rootLock(std::move(lock)),
      rawDirFd(::open(rawDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      closer(std::make_unique<CaptureCloser>(ops, rawDir, options.CloseQueueBound, stats, errors)),
      counter(std::make_unique<WaitingCounter>(root, batchesDir, rawDir, options.WatchCounts)),
      recorder(std::make_unique<CaptureRecorder>(
          static_cast<CaptureSink&>(*this), stats, errors,
          options.RecordQueueBytes > 0 ? options.RecordQueueBytes : kRecordQueueBytes, options.Observer)) {
  runHeaders.resize(RecordQueue::kRunRecords);
  runIov.resize(2 * RecordQueue::kRunRecords);
}

Spool::~Spool() {
  recorder.reset();  // records everything queued, then ends its thread
  CaptureCloser::Handoff last;
  {
    std::lock_guard lock(mu);
    last = closeCaptureLocked();
  }
  closer->Submit(std::move(last));
  closer.reset();  // closes what is waiting, then ends its thread
}

template <class Step>
base::Status Spool::underLock(Step&& step) {
  CaptureCloser::Handoff closed;
  base::Status st;
  {
    std::lock_guard lock(mu);
    st = step(closed);
  }
  closer->Submit(std::move(closed));
  return st;
}

base::Status Spool::RecordPacket(std::string_view session, std::span<const uint8_t> datagram,
                                 const base::TimePoint& receivedAt) {
  session = CaptureSessionOf(session);
  if (datagram.size() > std::numeric_limits<uint32_t>::max()) {
    return base::Error{"record datagram: " + std::to_string(datagram.size()) + " bytes do not fit a capture record",
                       EMSGSIZE};
  }
  bool rotate = false;
  lastRefused = false;
  auto st = underLock([&](CaptureCloser::Handoff& closed) -> base::Status {
    rotate = !capture.valid() || session != captureSession || captureDueLocked(receivedAt.mono);
    const size_t bytes = kRecordHeaderSize + datagram.size() + (rotate ? kCaptureMagic.size() : 0);
    if (!roomLocked(receivedAt, bytes, closed)) {
      rotate = false;
      lastRefused = true;
      stats.NotRecordedForSpace.fetch_add(1, std::memory_order_relaxed);
      return fullError();
    }
    if (!rotate) return appendRecordLocked(datagram, receivedAt, closed);
    closed = closeCaptureLocked();
    return base::Ok();
  });
  if (!rotate) return st;
  // The next file is started only once the last one is in the closing task's
  // hands, so that its bound stays a bound on open captures. Only this
  // writer starts captures, so none has been started in between.
  return underLock([&](CaptureCloser::Handoff& closed) -> base::Status {
    if (auto started = startCaptureLocked(session, receivedAt, closed); !started) return started;
    return appendRecordLocked(datagram, receivedAt, closed);
  });
}

base::Status Spool::RecordRun(std::span<const QueuedRecord> records, size_t& recorded) {
  recorded = 0;
  lastRefused = false;
  return underLock([&](CaptureCloser::Handoff& closed) -> base::Status {
    // While the reserve is reached (or a reading is due) each datagram goes
    // to RecordPacket: not a scan of the run for each.
    if (!capture.valid() || records.empty() || !roomKnownLocked(records.front().ReceivedAt, 0)) return base::Ok();
    const size_t most = std::min(records.size(), runHeaders.size());
    size_t n = 0;
    uint64_t bytes = 0;
    for (; n < most; ++n) {
      const QueuedRecord& r = records[n];
      if (r.Datagram.size() > std::numeric_limits<uint32_t>::max() || CaptureSessionOf(r.Session) != captureSession ||
          captureDueLocked(r.ReceivedAt.mono)) {
        break;
      }
      bytes += kRecordHeaderSize + r.Datagram.size();
    }
    // The newest of them is the latest moment the reading must hold at.
    if (n == 0 || !roomKnownLocked(records[n - 1].ReceivedAt, bytes)) return base::Ok();
    for (size_t i = 0; i < n; ++i) {
      const QueuedRecord& r = records[i];
      EncodeRecordHeader(runHeaders[i].data(), r.ReceivedAt.wall.UnixMilli(), static_cast<uint32_t>(r.Datagram.size()));
      runIov[2 * i] = {runHeaders[i].data(), kRecordHeaderSize};
      runIov[2 * i + 1] = {const_cast<uint8_t*>(r.Datagram.data()), r.Datagram.size()};
    }
    if (const int err = base::WriteAllv(ops, capture.get(), runIov.data(), static_cast<int>(2 * n)); err != 0) {
      // Whatever part of them reached the file lies past the last complete
      // record the closing task cuts back to, so each is written again,
      // whole, into the next capture.
      base::Status failure = base::SysError("write", capturePath, err);
      closed = closeCaptureLocked(true);
      return failure;
    }
    captureEnd += static_cast<off_t>(bytes);
    for (size_t i = 0; i < n; ++i) appendRecord(unsynced, runHeaders[i].data(), records[i].Datagram);
    writtenSinceCheck.fetch_add(bytes, std::memory_order_relaxed);
    hintWritebackLocked();
    recorded = n;
    return base::Ok();
  });
}

base::Status Spool::Enqueue(std::string_view session, std::span<const uint8_t> datagram,
                            const base::TimePoint& receivedAt) {
  if (auto st = recorder->Enqueue(session, datagram, receivedAt); !st) return st;
  // While the reserve is reached the writer refuses what it gets (and finds
  // out when there is room again); saying so with each datagram keeps the
  // live state's last error on it, as the decoder clears it for each one.
  if (stats.Full.load(std::memory_order_relaxed)) return fullError();
  return base::Ok();
}

std::string Spool::Refusal() const {
  if (!stats.Full.load(std::memory_order_relaxed)) return {};
  return fullError().text;
}

void Spool::SetRecordingErrorSink(std::function<void(const base::Error&)> sink) { errors.Set(std::move(sink)); }

base::Status Spool::SyncCapture() {
  return underLock([&](CaptureCloser::Handoff& closed) -> base::Status {
    if (!capture.valid() || syncedTo == captureEnd) return base::Ok();
    if (ops.Fsync(capture.get()) != 0) {
      // Not tried again on this file as if nothing happened: the pages may be
      // gone. The closing task writes them again from memory.
      base::Status failure = base::SysError("fsync", capturePath, errno);
      closed = closeCaptureLocked(true);
      return failure;
    }
    syncedTo = captureEnd;
    unsynced.clear();
    if (!nameSynced && rawDirFd.valid()) {
      // Without it a new capture could be gone after a power cut, data and
      // all. Tried again with the next flush until it works.
      if (::fsync(rawDirFd.get()) != 0) return base::SysError("fsync", rawDir, errno);
      nameSynced = true;
    }
    return base::Ok();
  });
}

std::optional<base::MonoTime> Spool::CaptureDueAt() {
  std::lock_guard lock(mu);
  if (!capture.valid()) return std::nullopt;
  return captureStarted.mono + captureSeconds;
}

void Spool::EndCaptureIfDue(base::MonoTime now) {
  CaptureCloser::Handoff due;
  {
    std::lock_guard lock(mu);
    if (capture.valid() && captureDueLocked(now)) due = closeCaptureLocked();
  }
  closer->Submit(std::move(due));
}

base::Status Spool::TakeError() { return errors.Take(); }

base::Status Spool::Close(std::chrono::steady_clock::time_point deadline) {
  if (!recorder->WaitIdle(deadline)) {
    // The process is about to end: what is still queued is lost. Said, not
    // hidden.
    const uint64_t left = recorder->QueuedRecords();
    stats.NotRecordedBehind.fetch_add(left, std::memory_order_relaxed);
    base::LogLine("stopped with " + std::to_string(left) + (left == 1 ? " datagram" : " datagrams") +
                  " not recorded: storage too slow");
    return base::Error{"close captures in " + rawDir + ": " + std::to_string(left) +
                           " datagrams still queued at the deadline; the capture is recovered at the next start",
                       ETIMEDOUT};
  }
  CaptureCloser::Handoff last;
  {
    // A writer stuck in the kernel may hold the lock: give up at the deadline
    // rather than wait for ever. Polled, as this happens once, at the stop.
    std::unique_lock lock(mu, std::try_to_lock);
    while (!lock.owns_lock() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      (void)lock.try_lock();
    }
    if (!lock.owns_lock()) {
      return base::Error{
          "close capture in " + rawDir + ": the spool is busy at the deadline; recovered at the next start", ETIMEDOUT};
    }
    last = closeCaptureLocked();
  }
  // Queued behind every capture handed over before it, so the wait below
  // covers them all.
  closer->Submit(std::move(last));
  if (!closer->WaitIdle(deadline)) {
    return base::Error{"close captures in " + rawDir + ": still flushing at the deadline; recovered at the next start",
                       ETIMEDOUT};
  }
  return errors.Take();
}

bool Spool::WaitClosed(std::chrono::steady_clock::time_point deadline) {
  return recorder->WaitIdle(deadline) && closer->WaitIdle(deadline);
}

size_t Spool::QueuedBytes() const { return recorder->QueuedBytes(); }

SpoolWaiting Spool::Waiting() const {
  return SpoolWaiting{stats.WaitingBatchBytes.load(std::memory_order_relaxed),
                      stats.WaitingRawBytes.load(std::memory_order_relaxed)};
}

void Spool::NoteUploaded(bool raw, uint64_t bytes) {
  (raw ? stats.WaitingRawBytes : stats.WaitingBatchBytes)
      .fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed);
}

void Spool::NoteSetAside(bool raw, uint64_t bytes) { NoteUploaded(raw, bytes); }

SpoolCounts Spool::Counts() const {
  const auto c = counter->Get();
  return SpoolCounts{c.Batches, c.Raw};
}

bool Spool::captureDueLocked(base::MonoTime t) const { return t - captureStarted.mono >= captureSeconds; }

bool Spool::roomLocked(const base::TimePoint& now, size_t bytes, CaptureCloser::Handoff& closed) {
  if (minFreeBytes == 0) return true;
  const bool full = stats.Full.load(std::memory_order_relaxed);
  const uint64_t written = writtenSinceCheck.load(std::memory_order_relaxed) + bytes;
  // While full nothing is written, so only the time brings the next reading.
  if (spaceChecked && now.mono - spaceCheckedAt < kSpaceCheckPeriod && (full || written <= spaceMargin)) return !full;
  spaceChecked = true;
  spaceCheckedAt = now.mono;
  writtenSinceCheck.store(0, std::memory_order_relaxed);
  uint64_t freeBytes = 0;
  if (ops.FreeBytes(rawDir.c_str(), freeBytes) != 0) {
    // Unknown: keep what was decided last, and ask again in a second.
    spaceMargin = std::numeric_limits<uint64_t>::max();
    return !full;
  }
  spaceFree.store(freeBytes, std::memory_order_relaxed);
  const bool nowFull = freeBytes < minFreeBytes + bytes;
  spaceMargin = nowFull ? 0 : freeBytes - minFreeBytes;
  if (nowFull != full) {
    stats.Full.store(nowFull, std::memory_order_relaxed);
    if (nowFull) {
      // What is recorded so far goes out complete; nothing new starts until
      // the uploader has made room.
      closed = closeCaptureLocked();
      base::LogLine("spool full: " + spaceText(freeBytes, minFreeBytes));
    } else {
      base::LogLine("spool has room again: " + spaceText(freeBytes, minFreeBytes));
    }
  }
  return !nowFull;
}

bool Spool::roomKnownLocked(const base::TimePoint& now, uint64_t bytes) const {
  if (minFreeBytes == 0) return true;
  return spaceChecked && !stats.Full.load(std::memory_order_relaxed) && now.mono - spaceCheckedAt < kSpaceCheckPeriod &&
         writtenSinceCheck.load(std::memory_order_relaxed) + bytes <= spaceMargin;
}

base::Error Spool::fullError() const {
  return base::Error{"spool full: " + spaceText(spaceFree.load(std::memory_order_relaxed), minFreeBytes), ENOSPC};
}

base::Status Spool::startCaptureLocked(std::string_view session, const base::TimePoint& receivedAt,
                                       CaptureCloser::Handoff& closed) {
  char nanos[24];
  const auto conv = std::to_chars(nanos, nanos + sizeof nanos, receivedAt.wall.UnixNano());
  std::string path = rawDir;
  path.append("/").append(SpoolName(safeName(session), std::string_view(nanos, conv.ptr), kCaptureExt));
  path.append(kOpenSuffix);

  base::UniqueFd fd(ops.Open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode));
  if (!fd.valid()) return base::SysError("open", path, errno);
  // Marks the file as being written, for anyone who would recover it. A file
  // system without locks still records.
  (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
  capture = std::move(fd);
  capturePath = std::move(path);
  captureSession.assign(session);
  captureStarted = receivedAt;
  captureEnd = 0;
  writebackFrom = 0;
  syncedTo = 0;
  nameSynced = false;
  // Room for a flush period of the game's traffic, touched as it fills.
  unsynced.clear();
  unsynced.reserve(kUnsyncedReserve);
  iovec magic{const_cast<char*>(kCaptureMagic.data()), kCaptureMagic.size()};
  if (const int err = base::WriteAllv(ops, capture.get(), &magic, 1); err != 0) {
    // An empty capture is debris (on a full disk one would be left per
    // datagram): the closing task removes it.
    base::Status failure = base::SysError("write", capturePath, err);
    closed = closeCaptureLocked(true);
    return failure;
  }
  captureEnd = static_cast<off_t>(kCaptureMagic.size());
  appendBytes(unsynced, kCaptureMagic.data(), kCaptureMagic.size());
  writtenSinceCheck.fetch_add(kCaptureMagic.size(), std::memory_order_relaxed);
  return base::Ok();
}

base::Status Spool::appendRecordLocked(std::span<const uint8_t> datagram, const base::TimePoint& receivedAt,
                                       CaptureCloser::Handoff& closed) {
  uint8_t header[kRecordHeaderSize];
  EncodeRecordHeader(header, receivedAt.wall.UnixMilli(), static_cast<uint32_t>(datagram.size()));
  // One gathered write: the same bytes on disk as a header write followed by
  // a payload write, for one system call.
  iovec iov[2] = {{header, sizeof header}, {const_cast<uint8_t*>(datagram.data()), datagram.size()}};
  if (const int err = base::WriteAllv(ops, capture.get(), iov, 2); err != 0) {
    // Records behind an incomplete one could not be found again, so the
    // capture ends here; the closing task cuts the partial record off and
    // closes the file as usual, which keeps every complete record readable
    // and on its way to the cloud.
    base::Status failure = base::SysError("write", capturePath, err);
    closed = closeCaptureLocked(true);
    return failure;
  }
  const auto written = static_cast<off_t>(sizeof header + datagram.size());
  captureEnd += written;
  // Kept until the next flush succeeds; a copy on the writer's thread, off
  // the intake's path, into memory that stays reserved between flushes.
  appendRecord(unsynced, header, datagram);
  writtenSinceCheck.fetch_add(static_cast<uint64_t>(written), std::memory_order_relaxed);
  hintWritebackLocked();
  return base::Ok();
}

void Spool::hintWritebackLocked() {
  // Start writing the capture out as it grows, so the flush at its close has
  // little left to do. Only a hint; it does not wait for the disk, and its
  // failure changes nothing.
  if (captureEnd - writebackFrom >= kWritebackChunk) {
    (void)::sync_file_range(capture.get(), writebackFrom, captureEnd - writebackFrom, SYNC_FILE_RANGE_WRITE);
    writebackFrom = captureEnd;
  }
}

CaptureCloser::Handoff Spool::closeCaptureLocked(bool failed) {
  if (!capture.valid()) return {};
  CaptureCloser::Handoff handoff = closer->HandOver(CaptureCloser::Capture{
      std::move(capture), std::move(capturePath), syncedTo, captureEnd, std::move(unsynced), failed});
  forgetCaptureLocked();
  return handoff;
}

void Spool::forgetCaptureLocked() {
  capture.reset();
  capturePath.clear();
  captureSession.clear();
  // Moved to the closing task (or dropped): the next capture's starts
  // empty and keeps what it grew to from one flush to the next.
  unsynced = CaptureBytes();
}

}  // namespace rozi::spool
