// rozi-cap replay: sends the records of capture files again as UDP datagrams,
// spaced as they were received.
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/flags.hpp"
#include "base/fs.hpp"
#include "base/net.hpp"
#include "cap/cap.hpp"
#include "spool/capture_reader.hpp"

namespace rozi::cap {

namespace {

using Clock = std::chrono::steady_clock;

// How often a replay at full speed looks for a pending stop signal.
constexpr uint64_t kSignalPollEvery = 64;

struct Target {
  base::UniqueFd sock;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

base::Result<Target> openTarget(const std::string& to) {
  auto resolved = base::ResolveTargetAddress("send udp", to, SOCK_DGRAM);
  if (!resolved) return resolved.error();
  const base::SocketAddress& a = resolved->front();
  Target t;
  t.sock = base::UniqueFd(::socket(a.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!t.sock.valid()) return base::SysError("socket", errno);
  t.addr = a.addr;
  t.len = a.len;
  return t;
}

// Takes a pending stop signal, without waiting.
bool stopPending(const sigset_t& stopSignals) {
  const timespec zero{};
  return ::sigtimedwait(&stopSignals, nullptr, &zero) > 0;
}

// Waits until deadline; false when a stop signal came first (or is pending).
bool waitUntil(Clock::time_point deadline, const sigset_t& stopSignals) {
  for (;;) {
    const auto now = Clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    timespec ts{};
    if (left.count() > 0) {
      ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    }
    if (::sigtimedwait(&stopSignals, nullptr, &ts) > 0) return false;
    if (left.count() <= 0) return true;
  }
}

struct Progress {
  uint64_t sent = 0;
  bool havePrevious = false;
  int64_t previousMilli = 0;
  std::chrono::duration<double, std::milli> recorded{0};  // recorded time covered so far
};

enum class Outcome { kDone, kStopped, kFailed };

Outcome replayFile(const std::string& path, const Target& target, double speed, Clock::time_point start,
                   const sigset_t& stopSignals, Progress& p) {
  auto reader = spool::CaptureReader::Open(path);
  if (!reader) {
    std::fprintf(stderr, "rozi-cap: %s\n", reader.error().text.c_str());
    return Outcome::kFailed;
  }
  spool::CaptureRecord rec;
  for (;;) {
    auto step = reader->Next(rec);
    if (!step) {
      std::fprintf(stderr, "rozi-cap: %s\n", step.error().text.c_str());
      return Outcome::kFailed;
    }
    if (*step == spool::CaptureReader::Step::kEnd) return Outcome::kDone;
    if (*step == spool::CaptureReader::Step::kCutOff) {
      std::fprintf(stderr, "rozi-cap: %s: cut off at offset %llu; its complete records were sent\n", path.c_str(),
                   static_cast<unsigned long long>(reader->CutOff().Offset));
      return Outcome::kDone;
    }
    if (*step == spool::CaptureReader::Step::kNotARecord) {
      std::fprintf(stderr, "rozi-cap: %s: not a record at offset %llu (%s); the records before it were sent\n",
                   path.c_str(), static_cast<unsigned long long>(reader->CutOff().Offset), reader->CutOff().Why);
      return Outcome::kDone;
    }
    // A step back in recorded time (files out of order) is sent at once.
    if (p.havePrevious && rec.UnixMilli > p.previousMilli) {
      p.recorded += std::chrono::duration<double, std::milli>(static_cast<double>(rec.UnixMilli - p.previousMilli));
    }
    p.havePrevious = true;
    p.previousMilli = rec.UnixMilli;
    if (speed > 0) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(p.recorded / speed);
      if (!waitUntil(due, stopSignals)) return Outcome::kStopped;
    } else if (p.sent % kSignalPollEvery == 0 && stopPending(stopSignals)) {
      return Outcome::kStopped;
    }
    ssize_t n = 0;
    do {
      n = ::sendto(target.sock.get(), rec.Payload.data(), rec.Payload.size(), 0,
                   reinterpret_cast<const sockaddr*>(&target.addr), target.len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      std::fprintf(stderr, "rozi-cap: %s\n",
                   base::SysError("send", path + " offset " + std::to_string(rec.Offset), errno).text.c_str());
      return Outcome::kFailed;
    }
    ++p.sent;
  }
}

// What the command line asks for.
struct ReplayArgs {
  std::vector<std::string> files;
  std::string to;
  double speed = 1;
};

// Reads the command line; an exit status when the command ends here (help,
// or a usage error, which has been said).
std::optional<int> readReplayArgs(const std::vector<std::string>& args, ReplayArgs& out) {
  std::vector<std::string> flagArgs;
  if (const auto status = SplitArgs(args, out.files, flagArgs)) return status;
  base::FlagSet flags("rozi-cap replay");
  const std::string& to = flags.Define("to", "", "HOST:PORT to send the datagrams to");
  const std::string& speedText = flags.Define("speed", "1", "replay speed: 1 real time, 2 twice as fast, 0 at once");
  if (const auto o = flags.Parse(flagArgs); o != base::FlagSet::Outcome::kOk) {
    return o == base::FlagSet::Outcome::kHelp ? 0 : 2;
  }
  if (out.files.empty()) {
    printUsageError("replay needs at least one FILE");
    return 2;
  }
  if (to.empty()) {
    printUsageError("replay needs -to HOST:PORT");
    return 2;
  }
  out.to = to;
  const auto [end, ec] = std::from_chars(speedText.data(), speedText.data() + speedText.size(), out.speed);
  if (ec != std::errc() || end != speedText.data() + speedText.size() || !std::isfinite(out.speed) || out.speed < 0) {
    printUsageError("-speed " + speedText + ": want a number, 0 or more");
    return 2;
  }
  return std::nullopt;
}

}  // namespace

int replayCommand(const std::vector<std::string>& args) {
  ReplayArgs a;
  if (const auto status = readReplayArgs(args, a)) return *status;

  // Every file is checked before the first datagram leaves, so a mistyped
  // name does not cut a replay in half.
  for (const auto& f : a.files) {
    if (auto r = spool::CaptureReader::Open(f); !r) {
      std::fprintf(stderr, "rozi-cap: %s\n", r.error().text.c_str());
      return 1;
    }
  }
  auto target = openTarget(a.to);
  if (!target) {
    std::fprintf(stderr, "rozi-cap: %s\n", target.error().text.c_str());
    return 1;
  }

  // The stop signals are taken by sigtimedwait in the waits, never by a handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

  Progress p;
  const auto start = Clock::now();
  for (const auto& f : a.files) {
    switch (replayFile(f, *target, a.speed, start, stopSignals, p)) {
      case Outcome::kDone:
        continue;
      case Outcome::kStopped:
        std::printf("stopped after %llu datagrams\n", static_cast<unsigned long long>(p.sent));
        return 0;
      case Outcome::kFailed:
        return 1;
    }
  }
  std::printf("sent %llu datagrams from %zu files\n", static_cast<unsigned long long>(p.sent), a.files.size());
  return 0;
}

}  // namespace rozi::cap
