// Spool directories, raw capture files, counts and safeName.
#include "spool/spool.hpp"

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <sys/uio.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "spool/capture_format.hpp"

namespace rozi::spool {

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Entries of dir whose names end in suffix, the same as matching "*<suffix>"
// against the whole name. A directory that cannot be read holds nothing.
int64_t countEndingIn(const std::string& dir, std::string_view suffix) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return 0;
  int64_t n = 0;
  while (const dirent* e = ::readdir(d.get())) {
    if (endsWith(e->d_name, suffix)) ++n;
  }
  return n;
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

base::Result<std::unique_ptr<Spool>> NewSpool(std::string root, int64_t captureSeconds, SpoolOptions options) {
  for (const char* sub : {"raw", "batches"}) {
    if (auto st = base::MkdirAll(base::JoinPath({root, sub}), kDirMode); !st) return st.error();
  }
  return std::unique_ptr<Spool>(new Spool(std::move(root), captureSeconds, std::move(options)));
}

Spool::Spool(std::string rootDir, int64_t captureSecs, SpoolOptions options)
    : root(std::move(rootDir)),
      rawDir(base::JoinPath({root, "raw"})),
      batchesDir(base::JoinPath({root, "batches"})),
      // Clamped so that comparing it with an age in nanoseconds cannot
      // overflow; a capture period of 24 days is already no rotation at all.
      captureSeconds(std::min<int64_t>(captureSecs, int64_t{1} << 21)),
      ops(options.Ops != nullptr ? *options.Ops : SystemFileOps()),
      wallNow(options.WallNow ? std::move(options.WallNow) : std::function<base::WallTime()>(&base::WallNow)) {}

base::Status Spool::RecordPacket(std::string_view session, std::span<const uint8_t> datagram,
                                 const base::TimePoint& receivedAt) {
  if (session.empty() || session == "0") session = "unknown";
  if (datagram.size() > std::numeric_limits<uint32_t>::max()) {
    return base::Error{"record datagram: " + std::to_string(datagram.size()) + " bytes do not fit a capture record",
                       EMSGSIZE};
  }
  std::lock_guard lock(mu);
  if (!capture.valid() || session != captureSession || captureDueLocked(receivedAt)) {
    if (auto st = closeCaptureLocked(); !st) return st;
    if (auto st = startCaptureLocked(session, receivedAt); !st) return st;
  }
  return appendRecordLocked(datagram, receivedAt);
}

base::Status Spool::FlushCaptureIfOlder(const base::TimePoint& now) {
  std::lock_guard lock(mu);
  if (capture.valid() && captureDueLocked(now)) return closeCaptureLocked();
  return base::Ok();
}

base::Status Spool::Close() {
  std::lock_guard lock(mu);
  return closeCaptureLocked();
}

SpoolCounts Spool::Counts() const {
  return SpoolCounts{countEndingIn(batchesDir, ".json"), countEndingIn(rawDir, kCaptureExt)};
}

bool Spool::captureDueLocked(const base::TimePoint& t) const { return t.mono - captureStarted.mono >= captureSeconds; }

base::Status Spool::startCaptureLocked(std::string_view session, const base::TimePoint& receivedAt) {
  char nanos[24];
  const auto conv = std::to_chars(nanos, nanos + sizeof nanos, receivedAt.wall.UnixNano());
  std::string path = rawDir;
  path.append("/").append(safeName(session)).append("__").append(nanos, conv.ptr);
  path.append(kCaptureExt).append(kOpenSuffix);

  base::UniqueFd fd(ops.Open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode));
  if (!fd.valid()) return base::SysError("open", path, errno);
  iovec magic{const_cast<char*>(kCaptureMagic.data()), kCaptureMagic.size()};
  if (const int err = WriteAllv(ops, fd.get(), &magic, 1); err != 0) {
    (void)ops.Close(fd.release());
    return base::SysError("write", path, err);
  }
  capture = std::move(fd);
  capturePath = std::move(path);
  captureSession.assign(session);
  captureStarted = receivedAt;
  captureEnd = static_cast<off_t>(kCaptureMagic.size());
  writebackFrom = 0;
  return base::Ok();
}

namespace {
constexpr off_t kWritebackChunk = 256 * 1024;
}  // namespace

base::Status Spool::appendRecordLocked(std::span<const uint8_t> datagram, const base::TimePoint& receivedAt) {
  uint8_t header[kRecordHeaderSize];
  EncodeRecordHeader(header, receivedAt.wall.UnixMilli(), static_cast<uint32_t>(datagram.size()));
  // One gathered write: the same bytes on disk as a header write followed by
  // a payload write, for one system call.
  iovec iov[2] = {{header, sizeof header}, {const_cast<uint8_t*>(datagram.data()), datagram.size()}};
  if (const int err = WriteAllv(ops, capture.get(), iov, 2); err != 0) return endAfterFailedWriteLocked(err);
  captureEnd += static_cast<off_t>(sizeof header + datagram.size());
  // Start writing the capture out as it grows, so the flush at its close has
  // little left to do: on an SD card a flush of a whole capture can hold the
  // intake long enough for the socket to overflow. Only a hint; it does not
  // wait for the disk, and its failure changes nothing.
  if (captureEnd - writebackFrom >= kWritebackChunk) {
    (void)::sync_file_range(capture.get(), writebackFrom, captureEnd - writebackFrom, SYNC_FILE_RANGE_WRITE);
    writebackFrom = captureEnd;
  }
  return base::Ok();
}

base::Status Spool::endAfterFailedWriteLocked(int err) {
  // Records behind an incomplete one could not be found again, so the capture
  // ends here: cut the partial record off and close the file as usual, which
  // keeps every complete record readable and on its way to the cloud.
  base::Status failure = base::SysError("write", capturePath, err);
  if (ops.Ftruncate(capture.get(), captureEnd) != 0) {
    // The file would end in a partial record: leave it under ".open", away
    // from the uploader, as any other capture that could not be finished.
    (void)ops.Close(capture.release());
    forgetCaptureLocked();
    return failure;
  }
  // A failure to close leaves the file under ".open"; the write is the cause
  // worth reporting either way.
  (void)closeCaptureLocked();
  return failure;
}

base::Status Spool::closeCaptureLocked() {
  if (!capture.valid()) return base::Ok();
  const int fd = capture.release();
  base::Status result;
  if (ops.Fsync(fd) != 0) {
    result = base::SysError("fsync", capturePath, errno);
    (void)ops.Close(fd);
  } else if (ops.Close(fd) != 0) {
    result = base::SysError("close", capturePath, errno);
  } else {
    std::string finalPath = capturePath;
    if (endsWith(finalPath, kOpenSuffix)) finalPath.resize(finalPath.size() - kOpenSuffix.size());
    if (ops.Rename(capturePath.c_str(), finalPath.c_str()) != 0) {
      result = base::SysError("rename", capturePath + " " + finalPath, errno);
    }
  }
  forgetCaptureLocked();
  return result;
}

void Spool::forgetCaptureLocked() {
  capture.reset();
  capturePath.clear();
  captureSession.clear();
}

}  // namespace rozi::spool
