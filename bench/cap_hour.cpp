// rozi_cap_hour: writes a simulated session (SimGame at the game's default
// 60 frames a second, its default options but a fixed session UID) as the
// service's capture files, for measuring rozi-cap on a realistic amount of
// play (bench/cap_export.sh). The files are named and rotated as the spool
// does it: SESSION__UNIXNANOS.f1cap, the session being the UID's decimal
// text, a new file once the open one is -rotate seconds old by the receive
// times, which advance with the play from a fixed start. The same flags
// always give the same bytes.
//
//   rozi_cap_hour [-seconds 3600] [-rotate 15] [-uid N] [-start-unix-ms T] DIR
//
// Prints "datagrams N", "files N", "bytes N" (the files' total size) and
// "frames N" on standard output, one a line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.hpp"
#include "base/time.hpp"
#include "simgame/sim_game.hpp"
#include "spool/capture_format.hpp"
#include "spool/layout.hpp"
#include "spool/spool.hpp"

namespace {

using namespace rozi;

void die(const std::string& text) {
  std::fprintf(stderr, "rozi_cap_hour: %s\n", text.c_str());
  std::exit(1);
}

template <class T>
T parseFlag(const std::string& name, const std::string& text) {
  T v{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) die("-" + name + ": not a number: " + text);
  return v;
}

// The capture files of one session, written the spool's way: a file is
// started by the first datagram that finds none open or the open one a
// rotation period old, and named by that datagram's receive time. Writes
// go through a buffer; the files are complete once Close returns.
class CaptureWriter {
 public:
  CaptureWriter(std::string dir, std::string session, int64_t rotateNanos)
      : dir_(std::move(dir)), session_(spool::safeName(session)), rotateNanos_(rotateNanos) {}
  ~CaptureWriter() { Close(); }

  void Record(std::span<const uint8_t> datagram, int64_t unixNanos) {
    if (fd_ < 0 || unixNanos - startNanos_ >= rotateNanos_) start(unixNanos);
    uint8_t header[spool::kRecordHeaderSize];
    spool::EncodeRecordHeader(header, base::WallTime::FromUnixNanos(unixNanos).UnixMilli(),
                              static_cast<uint32_t>(datagram.size()));
    append(header, sizeof header);
    append(datagram.data(), datagram.size());
    ++records_;
  }

  void Close() {
    if (fd_ < 0) return;
    flush();
    if (::close(fd_) != 0) die("close " + path_ + ": " + std::strerror(errno));
    fd_ = -1;
  }

  uint64_t Files() const { return files_; }
  uint64_t Bytes() const { return bytes_; }
  uint64_t Records() const { return records_; }

 private:
  static constexpr size_t kFlushAt = 1 << 20;

  void start(int64_t unixNanos) {
    Close();
    path_ = dir_ + "/" + spool::SpoolName(session_, std::to_string(unixNanos), spool::kCaptureExt);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) die("open " + path_ + ": " + std::strerror(errno));
    startNanos_ = unixNanos;
    ++files_;
    append(spool::kCaptureMagic.data(), spool::kCaptureMagic.size());
  }

  void append(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    buf_.insert(buf_.end(), p, p + n);
    bytes_ += n;
    if (buf_.size() >= kFlushAt) flush();
  }

  void flush() {
    size_t done = 0;
    while (done < buf_.size()) {
      const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) die("write " + path_ + ": " + std::strerror(errno));
      done += static_cast<size_t>(n);
    }
    buf_.clear();
  }

  std::string dir_;
  std::string session_;
  int64_t rotateNanos_;
  std::string path_;
  int fd_ = -1;
  int64_t startNanos_ = 0;
  std::vector<uint8_t> buf_;
  uint64_t files_ = 0, bytes_ = 0, records_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("rozi_cap_hour");
  const auto& secondsFlag = flags.Define("seconds", "3600", "seconds of play");
  const auto& rotateFlag = flags.Define("rotate", "15", "seconds of receive time per capture file");
  const auto& uidFlag = flags.Define("uid", "8231667021473946881", "the session UID");
  // 2025-03-14 12:00:00 UTC
  const auto& startFlag = flags.Define("start-unix-ms", "1741953600000", "receive time of the first datagram");
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const auto o = flags.Parse(args); o != base::FlagSet::Outcome::kOk) {
    return o == base::FlagSet::Outcome::kHelp ? 0 : 2;
  }
  if (flags.Rest().size() != 1) {
    std::fprintf(stderr, "rozi_cap_hour: one DIR expected\n\n%s", flags.Usage().c_str());
    return 2;
  }
  const std::string& dir = flags.Rest()[0];
  const auto seconds = parseFlag<double>("seconds", secondsFlag);
  const auto rotate = parseFlag<double>("rotate", rotateFlag);
  const auto startMs = parseFlag<int64_t>("start-unix-ms", startFlag);
  if (!(seconds > 0) || !(rotate > 0) || startMs <= 0) die("-seconds, -rotate and -start-unix-ms must be positive");
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + dir + ": " + std::strerror(errno));

  simgame::SimOptions options;
  options.SessionUID = parseFlag<uint64_t>("uid", uidFlag);
  simgame::SimGame game(options);
  const auto frames = static_cast<uint64_t>(seconds * options.Rate + 0.5);
  CaptureWriter writer(dir, std::to_string(options.SessionUID), static_cast<int64_t>(rotate * 1e9));

  // A frame's datagrams leave the game together; they arrive a few
  // microseconds apart.
  constexpr int64_t kSpacingNanos = 20'000;
  const int64_t startNanos = startMs * 1'000'000;
  int64_t frameNanos = startNanos;
  int64_t inFrame = 0;
  const simgame::SimGame::Emit emit = [&](std::span<const uint8_t> d) {
    writer.Record(d, frameNanos + inFrame * kSpacingNanos);
    ++inFrame;
  };
  for (uint64_t f = 0; f < frames; ++f) {
    frameNanos = startNanos + static_cast<int64_t>(f * 1'000'000'000 / options.Rate);
    inFrame = 0;
    game.Step(emit);
  }
  frameNanos = startNanos + static_cast<int64_t>(frames * 1'000'000'000 / options.Rate);
  inFrame = 0;
  game.Finish(emit);
  writer.Close();

  std::printf("datagrams %" PRIu64 "\nfiles %" PRIu64 "\nbytes %" PRIu64 "\nframes %" PRIu64 "\n", writer.Records(),
              writer.Files(), writer.Bytes(), frames);
  return 0;
}
