// Capture file reader, and the split of a capture name.
#include "spool/capture_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "spool/capture_format.hpp"

namespace rozi::spool {

namespace {
// Read granularity. The buffer grows only as far as data actually arrives, so
// a corrupt length near 4 GiB in a small file costs no large allocation.
constexpr size_t kChunk = 256 * 1024;
}  // namespace

base::Result<CaptureReader> CaptureReader::Open(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
  // come, and reading a device may never end: only a regular file is read,
  // and the flag is taken off again for its reads.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return base::SysError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Error{path + ": not a regular file"};
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags == -1 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) return base::SysError("fcntl", path, errno);
  CaptureReader r(path, std::move(fd));
  auto got = r.fill(kCaptureMagic.size());
  if (!got) return got.error();
  if (*got < kCaptureMagic.size() ||
      std::memcmp(r.buf_.data() + r.start_, kCaptureMagic.data(), kCaptureMagic.size()) != 0) {
    return base::Error{path + ": not a capture file (bad magic)"};
  }
  r.start_ += kCaptureMagic.size();
  r.offset_ += kCaptureMagic.size();
  return r;
}

base::Result<size_t> CaptureReader::fill(size_t n) {
  if (end_ - start_ >= n) return n;
  // Sliding the unread bytes to the front overwrites what an earlier Payload points at. With
  // start_ at 0, end_ is also the count of bytes available, which the loop compares with n.
  if (start_ > 0) {
    std::copy(buf_.begin() + static_cast<ptrdiff_t>(start_), buf_.begin() + static_cast<ptrdiff_t>(end_), buf_.begin());
    end_ -= start_;
    start_ = 0;
  }
  while (end_ < n) {
    // Next asks for at most 12 + 65535 = 65547 bytes, so one chunk is enough.
    if (buf_.size() == end_) buf_.resize(end_ + kChunk);
    const ssize_t got = ::read(fd_.get(), buf_.data() + end_, buf_.size() - end_);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::SysError("read", path_, errno);
    }
    if (got == 0) break;
    end_ += static_cast<size_t>(got);
  }
  return std::min(n, end_);
}

// Nothing is consumed until a record is whole: a read error leaves start_, offset_ and done_
// alone, and another call tries the same record again.
base::Result<CaptureReader::Step> CaptureReader::Next(CaptureRecord& rec) {
  if (done_) return last_;
  auto got = fill(kRecordHeaderSize);
  if (!got) return got.error();
  if (*got == 0) {
    done_ = true;
    last_ = Step::kEnd;
    return last_;
  }
  if (*got < kRecordHeaderSize) {
    done_ = true;
    last_ = Step::kCutOff;
    cut_ = Cut{offset_, *got, kRecordHeaderSize, nullptr};
    return last_;
  }
  const RecordHeader h = DecodeRecordHeader(buf_.data() + start_);
  const size_t whole = kRecordHeaderSize + size_t{h.Length};
  // Tested before the payload is fetched, so an absurd length never reaches fill. Twelve zeros
  // would otherwise pass as a whole record of 12 bytes.
  if (const char* why = ImpossibleRecord(h)) {
    done_ = true;
    last_ = Step::kNotARecord;
    cut_ = Cut{offset_, kRecordHeaderSize, whole, why};
    return last_;
  }
  got = fill(whole);
  if (!got) return got.error();
  // With a length of 100 and 62 bytes left in the file, Have is 62 and Need 112.
  if (*got < whole) {
    done_ = true;
    last_ = Step::kCutOff;
    cut_ = Cut{offset_, *got, whole, nullptr};
    return last_;
  }
  // Computed after the second fill, which may have moved the record within buf_ or reallocated it.
  rec.Offset = offset_;
  rec.UnixMilli = h.UnixMilli;
  rec.Payload = std::span<const uint8_t>(buf_.data() + start_ + kRecordHeaderSize, h.Length);
  start_ += whole;
  offset_ += whole;
  return Step::kRecord;
}

// Strips from the outside in: "raw/abc__5.f1cap.open" gives token "abc" and startNanos 5. The
// outputs are written only on success.
bool ParseCaptureName(std::string_view path, std::string& token, int64_t& startNanos) {
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.ends_with(kOpenSuffix)) path.remove_suffix(kOpenSuffix.size());
  if (!path.ends_with(kCaptureExt)) return false;
  path.remove_suffix(kCaptureExt.size());
  const auto parts = SplitSpoolName(path);
  if (!parts || parts->Session.empty()) return false;
  const std::string_view number = parts->Sequence;
  int64_t ns = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ns);
  // A number too large for 64 bits sets ec; trailing text, as in "12x", leaves end short of the
  // last character.
  if (ec != std::errc() || end != number.data() + number.size() || number.empty()) return false;
  token.assign(parts->Session);
  startNanos = ns;
  return true;
}

}  // namespace rozi::spool
