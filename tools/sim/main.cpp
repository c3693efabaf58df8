// rozi-sim: plays a simulated session of the game to a UDP address, at the
// game's packet rates, so that Rozi can be tried, tested and measured without
// the game. Frames go out on absolute deadlines, so the rate does not drift;
// SIGINT and SIGTERM end the session cleanly (session end and classification
// are still sent). -log keeps a line per datagram sent, so a test can count
// what reached the collector against what left here.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.hpp"
#include "base/net.hpp"
#include "base/time.hpp"
#include "simgame/sim_game.hpp"
#include "telemetry/catalogue.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using rozi::simgame::SimGame;
using rozi::simgame::SimOptions;

void complain(const std::string& text) { std::fprintf(stderr, "rozi-sim: %s\n", text.c_str()); }

template <class T>
bool parseNumber(std::string_view text, T& out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool parseSeconds(std::string_view text, double& out) {
  return parseNumber(text, out) && std::isfinite(out) && out >= 0;
}

// "0.97,0.93": paces from 0.5 to 1, comma-separated, at most 100.
bool parsePaces(std::string_view text, std::vector<double>& out) {
  out.clear();
  while (!text.empty()) {
    const size_t comma = text.find(',');
    double v = 0;
    if (!parseNumber(text.substr(0, comma), v) || !(v >= 0.5 && v <= 1.0) || out.size() == 100) return false;
    out.push_back(v);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    if (text.empty()) return false;
  }
  return true;
}

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The send log: "UNIX_NS BYTES" per datagram sent, appended. Lines are kept
// in memory and written whole, at least once a second and at the end, so a
// sim killed outright leaves a log that ends in a complete line and lacks at
// most its last second.
class SendLog {
 public:
  SendLog() = default;
  SendLog(const SendLog&) = delete;
  SendLog& operator=(const SendLog&) = delete;
  ~SendLog() {
    Flush();
    if (fd_ >= 0) ::close(fd_);
  }
  bool Open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    lastFlush_ = Clock::now();
    return fd_ >= 0;
  }
  void Note(size_t bytes) {
    if (fd_ < 0) return;
    pending_.append(std::to_string(rozi::base::WallNow().UnixNano())).append(1, ' ');
    pending_.append(std::to_string(bytes)).append(1, '\n');
  }
  // Writes what is pending when a second has passed since the last write.
  void FlushIfDue() {
    if (Clock::now() - lastFlush_ >= std::chrono::seconds(1)) Flush();
  }
  void Flush() {
    lastFlush_ = Clock::now();
    size_t done = 0;
    while (fd_ >= 0 && done < pending_.size()) {
      const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a log that cannot be written must not end the play
      done += static_cast<size_t>(n);
    }
    pending_.clear();
  }

 private:
  int fd_ = -1;
  std::string pending_;
  Clock::time_point lastFlush_;
};

std::string trackText(int8_t id) {
  const auto name = rozi::telemetry::LookupTrack(id);
  return name ? std::string(*name) : "Track " + std::to_string(id);
}

// The command line, checked.
struct Settings {
  SimOptions opts;
  std::string addr;
  std::string log;
  double duration = 0;
  double speed = 1;
  unsigned player = 0;
  int track = 0;
};

// Reads the command line into settings; an exit status when the program ends
// here (help, or a bad argument, which is said with the usage).
std::optional<int> readCommandLine(int argc, char** argv, Settings& set) {
  rozi::base::FlagSet flags("rozi-sim");
  auto& addrFlag = flags.Define("addr", "127.0.0.1:20778", "UDP address (host:port) to send the telemetry to");
  auto& durationFlag =
      flags.Define("duration", "0", "seconds of play, then the session ends; 0 plays until interrupted");
  auto& rateFlag =
      flags.Define("rate", "60", "frames per second: the rate of the motion, lap and car packets (1 to 1000)");
  auto& playerFlag = flags.Define("player", "0", "the player's car index (0 to 23)");
  auto& uidFlag = flags.Define("uid", "", "session UID, unsigned 64-bit; a random one when empty");
  auto& trackFlag = flags.Define("track", "7", "track id of the session (-128 to 127; 7 is Silverstone)");
  auto& restartFlag = flags.Define(
      "restart-after", "0",
      "restart the session after this many seconds of session time; 0 never (Rozi counts a restart only after 120 s)");
  auto& speedFlag = flags.Define("speed", "1", "pace of play against the wall clock: 10 plays ten seconds a second");
  auto& paceFlag = flags.Define("pace", "",
                                "the player's pace lap by lap as shares of the racing line's speed, e.g. 0.97,0.93 "
                                "(0.5 to 1; the last holds for the laps after); 0.99 when empty");
  auto& logFlag = flags.Define("log", "",
                               "append a line \"UNIX_NS BYTES\" per datagram sent to this file (written at least "
                               "once a second and at the end); none when empty");

  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args)) {
    case rozi::base::FlagSet::Outcome::kHelp:
      return 0;
    case rozi::base::FlagSet::Outcome::kError:
      return 2;
    case rozi::base::FlagSet::Outcome::kOk:
      break;
  }
  auto bad = [&](const std::string& what) {
    complain(what);
    std::fputs(flags.Usage().c_str(), stderr);
    return 2;
  };

  SimOptions& opts = set.opts;
  if (!parseSeconds(durationFlag, set.duration)) return bad("invalid -duration " + durationFlag);
  if (!parseNumber(std::string_view(rateFlag), opts.Rate) || opts.Rate < 1 || opts.Rate > 1000) {
    return bad("invalid -rate " + rateFlag);
  }
  if (!parseNumber(std::string_view(playerFlag), set.player) || set.player > 23) {
    return bad("invalid -player " + playerFlag);
  }
  opts.PlayerCarIndex = static_cast<uint8_t>(set.player);
  if (!parseNumber(std::string_view(trackFlag), set.track) || set.track < -128 || set.track > 127) {
    return bad("invalid -track " + trackFlag);
  }
  opts.TrackId = static_cast<int8_t>(set.track);
  if (uidFlag.empty()) {
    std::random_device rd;
    opts.SessionUID = (uint64_t{rd()} << 32) ^ rd();
  } else if (!parseNumber(std::string_view(uidFlag), opts.SessionUID)) {
    return bad("invalid -uid " + uidFlag);
  }
  if (!parseSeconds(restartFlag, opts.RestartAfter)) return bad("invalid -restart-after " + restartFlag);
  if (!parseSeconds(speedFlag, set.speed) || set.speed <= 0) return bad("invalid -speed " + speedFlag);
  if (!parsePaces(paceFlag, opts.PlayerPaces)) return bad("invalid -pace " + paceFlag);
  if (!flags.Rest().empty()) return bad("unexpected argument " + flags.Rest().front());
  if (auto hp = rozi::base::SplitHostPort(addrFlag); !hp) return bad("invalid -addr " + hp.error().text);
  set.addr = addrFlag;
  set.log = logFlag;
  return std::nullopt;
}

// Taken synchronously by the pacing wait, so a signal ends the play between
// two frames and the session still ends properly. A shell starts background
// jobs with SIGINT ignored, and an ignored signal is dropped even while
// blocked: the default is restored first.
sigset_t blockStopSignals() {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

// Steps the game frame by frame on absolute deadlines until the duration is
// played (no duration: until a stop signal); true when a stop signal ended it.
bool play(SimGame& game, const SimGame::Emit& send, SendLog& sendLog, const Settings& set,
          const sigset_t& stopSignals) {
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / set.opts.Rate / set.speed));
  const auto frames = static_cast<uint64_t>(std::llround(set.duration * set.opts.Rate));
  auto start = Clock::now();
  for (uint64_t n = 0; frames == 0 || n < frames; ++n) {
    game.Step(send);
    sendLog.FlushIfDue();
    const auto deadline = start + period * static_cast<int64_t>(n + 1);
    auto now = Clock::now();
    // After a stall (a suspended process) pick up from now instead of
    // sending the missed frames in one burst.
    if (now - deadline > std::chrono::seconds(1)) {
      start = now - period * static_cast<int64_t>(n + 1);
      continue;
    }
    while (now < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
      timespec ts{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
      if (::sigtimedwait(&stopSignals, nullptr, &ts) > 0) return true;
      now = Clock::now();
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Settings set;
  if (const auto status = readCommandLine(argc, argv, set)) return *status;
  const SimOptions& opts = set.opts;

  const auto resolved = rozi::base::ResolveTargetAddress("send udp", set.addr, SOCK_DGRAM);
  if (!resolved) {
    complain(resolved.error().text);
    return 1;
  }
  const rozi::base::SocketAddress& target = resolved->front();
  const Socket sock(::socket(target.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) {
    complain(std::string("socket: ") + std::strerror(errno));
    return 1;
  }
  const sigset_t stopSignals = blockStopSignals();

  SendLog sendLog;
  if (!set.log.empty() && !sendLog.Open(set.log)) {
    complain("open " + set.log + ": " + std::strerror(errno));
    return 1;
  }

  uint64_t sent = 0, bytes = 0, failed = 0;
  std::string firstFailure;
  const SimGame::Emit send = [&](std::span<const uint8_t> d) {
    const ssize_t n =
        ::sendto(sock.fd(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&target.addr), target.len);
    if (n < 0) {
      if (firstFailure.empty()) firstFailure = std::strerror(errno);
      ++failed;
      return;
    }
    ++sent;
    bytes += d.size();
    sendLog.Note(d.size());
  };

  SimGame game(opts);
  std::fprintf(stderr, "rozi-sim: sending to %s at %u Hz, session %llu, track %d (%s), player car %u\n",
               set.addr.c_str(), opts.Rate, static_cast<unsigned long long>(opts.SessionUID), set.track,
               trackText(opts.TrackId).c_str(), set.player);
  const bool interrupted = play(game, send, sendLog, set, stopSignals);
  game.Finish(send);
  sendLog.Flush();

  const double played = game.PlayedSeconds();
  std::fprintf(stderr, "rozi-sim: %s after %.1f s of play: %llu datagrams, %llu bytes sent\n",
               interrupted ? "interrupted" : "done", played, static_cast<unsigned long long>(sent),
               static_cast<unsigned long long>(bytes));
  if (failed != 0) {
    std::fprintf(stderr, "rozi-sim: %llu datagrams not sent (first: %s)\n", static_cast<unsigned long long>(failed),
                 firstFailure.c_str());
  }
  return 0;
}
