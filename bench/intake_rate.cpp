// rozi_intake_rate: the highest datagram rate the running service takes on
// loopback without loss, against a bare receive-and-append loop in the same
// run; a sustained run across a capture rotation; and the system calls per
// datagram of the service under load (strace -c).
//
// The sender plays a simulated race (SimGame: the game's packet types, sizes
// and mix) on paced deadlines, stepping the rate up until a step loses a
// datagram, then narrowing the bound by bisection. Loss is datagrams sent minus
// datagrams taken: the service's packetsTotal (GET /api/state) before and after
// each step, or the bare loop's counter.
//
// The bare loop is a forked child with a socket of the same options as the
// intake's (a 4 MiB receive buffer, forced where the process may) that does
// what the intake does at the least: recv, read the clocks, one writev of the 12-byte record header and
// the payload to a file on the same file system as the spool.
//
// With -forward N a second service forwards every datagram to N loopback
// sinks; it takes its turns with the others, so the ratio of its zero-loss
// rate to the first service's is the cost of forwarding on the same machine
// at the same time.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/flags.hpp"
#include "service_harness.hpp"
#include "simgame/sim_game.hpp"
#include "spool/capture_format.hpp"
#include "support/udp_receiver.hpp"
#include "telemetry/catalogue.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace rozi;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void sleepSeconds(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// --- the datagrams -----------------------------------------------------------

struct Mix {
  std::vector<std::vector<uint8_t>> datagrams;
  double perSecondOfPlay = 0;  // the game's own rate for this mix
};

// Ten seconds of a simulated race at 60 frames a second, after one second of
// warm-up, in sending order.
Mix buildMix() {
  simgame::SimOptions o;
  o.SessionUID = 12'345'678'901'234'567'890ULL;
  o.PlayerCarIndex = 11;
  simgame::SimGame game(o);
  Mix m;
  for (int f = 0; f < 660; ++f) {
    game.Step([&](std::span<const uint8_t> d) {
      if (f >= 60) m.datagrams.emplace_back(d.begin(), d.end());
    });
  }
  m.perSecondOfPlay = static_cast<double>(m.datagrams.size()) / 10.0;
  return m;
}

void describeMix(const Mix& m) {
  std::map<uint8_t, size_t> byType;
  size_t bytes = 0;
  for (const auto& d : m.datagrams) {
    ++byType[d[telemetry::offsets::header::kPacketId]];
    bytes += d.size();
  }
  std::printf("datagram mix: %zu datagrams of 10 s of simulated play (%.0f/s at the game's rate), mean %.0f bytes\n",
              m.datagrams.size(), m.perSecondOfPlay,
              static_cast<double>(bytes) / static_cast<double>(m.datagrams.size()));
  for (const auto& [id, n] : byType) {
    std::printf("  %-22s %5zu bytes  %5.1f%%\n", std::string(telemetry::PacketName(id)).c_str(),
                telemetry::PacketSize(id), 100.0 * static_cast<double>(n) / static_cast<double>(m.datagrams.size()));
  }
}

// --- the sender --------------------------------------------------------------

struct SendResult {
  uint64_t sent = 0;
  uint64_t errors = 0;
  double seconds = 0;
  double Rate() const { return seconds > 0 ? static_cast<double>(sent) / seconds : 0; }
};

class Sender {
 public:
  Sender(const Mix& mix, int port) : mix_(mix) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error(std::string("udp sender: ") + std::strerror(errno));
    }
  }
  ~Sender() { ::close(fd_); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Sends rate * seconds datagrams, each on its own deadline start + i / rate
  // (a sender that falls behind catches up in batches of at most kBatch). Gives
  // up at twice the planned time, so a step is bounded even when the sender
  // cannot reach the rate.
  SendResult Send(double rate, double seconds) {
    const auto total = static_cast<uint64_t>(std::llround(rate * seconds));
    const double bound = seconds * 2 + 1;
    SendResult r;
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iovs{};
    const auto start = Clock::now();
    while (r.sent < total) {
      const double elapsed = secondsSince(start);
      if (elapsed > bound) break;
      const uint64_t due = std::min(total, static_cast<uint64_t>(elapsed * rate) + 1);
      if (due <= r.sent) {
        const double wait = static_cast<double>(r.sent) / rate - elapsed;
        if (wait > 150e-6) sleepSeconds(wait - 100e-6);
        continue;
      }
      const auto n = static_cast<unsigned>(std::min<uint64_t>(due - r.sent, kBatch));
      for (unsigned i = 0; i < n; ++i) {
        const auto& d = mix_.datagrams[(cursor_ + i) % mix_.datagrams.size()];
        iovs[i] = {const_cast<uint8_t*>(d.data()), d.size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int k = ::sendmmsg(fd_, msgs.data(), n, 0);
      if (k < 0) {
        if (errno != EINTR) ++r.errors;
        continue;
      }
      r.sent += static_cast<uint64_t>(k);
      cursor_ = (cursor_ + static_cast<size_t>(k)) % mix_.datagrams.size();
    }
    r.seconds = secondsSince(start);
    return r;
  }

  void SendOne() {
    const auto& d = mix_.datagrams[0];
    [[maybe_unused]] const auto n = ::send(fd_, d.data(), d.size(), 0);
  }

 private:
  static constexpr unsigned kBatch = 8;
  const Mix& mix_;
  int fd_ = -1;
  size_t cursor_ = 0;
};

// --- the bare loop -----------------------------------------------------------

struct BareShared {
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::atomic<int> port{0};
  std::atomic<int> failed{0};
};

// How the bare loop receives. The defaults are what the intake does; the
// others show what a change to the intake could gain, and are reported as
// such, never as the comparison the ratio is made against.
struct BareMode {
  int rcvbuf = 4 << 20;  // receive buffer asked for in bytes, as the intake; 0: the system default
  int batch = 1;         // datagrams per recvmmsg, written with one writev; 1: recv + writev each
};

[[noreturn]] void bareLoop(BareShared& sh, const std::string& path, BareMode mode) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || out < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::write(out, spool::kCaptureMagic.data(), spool::kCaptureMagic.size()) < 0 ||
      (mode.rcvbuf > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &mode.rcvbuf, sizeof mode.rcvbuf) != 0 &&
       ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &mode.rcvbuf, sizeof mode.rcvbuf) != 0)) {
    sh.failed.store(errno);
    ::_exit(1);
  }
  sh.port.store(ntohs(a.sin_port));
  const auto batch = static_cast<size_t>(std::clamp(mode.batch, 1, 256));
  constexpr size_t kSlot = 65535;
  std::vector<uint8_t> buf(kSlot * batch);
  std::vector<iovec> in(batch);
  std::vector<mmsghdr> msgs(batch);
  std::vector<std::array<uint8_t, spool::kRecordHeaderSize>> headers(batch);
  std::vector<iovec> outv(2 * batch);
  for (size_t i = 0; i < batch; ++i) {
    in[i] = {buf.data() + i * kSlot, kSlot};
    msgs[i].msg_hdr.msg_iov = &in[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    size_t k = 1;
    if (batch == 1) {
      const ssize_t n = ::recv(fd, buf.data(), kSlot, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        sh.failed.store(errno);
        break;
      }
      msgs[0].msg_len = static_cast<unsigned>(n);
    } else {
      const int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(batch), MSG_WAITFORONE, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        sh.failed.store(errno);
        break;
      }
      k = static_cast<size_t>(n);
    }
    if (sh.stop.load(std::memory_order_relaxed)) break;
    // The intake reads both clocks per datagram (TimePoint::Now).
    timespec wall{}, mono{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    const int64_t ms = static_cast<int64_t>(wall.tv_sec) * 1000 + wall.tv_nsec / 1'000'000;
    for (size_t i = 0; i < k; ++i) {
      spool::EncodeRecordHeader(headers[i].data(), ms, msgs[i].msg_len);
      outv[2 * i] = {headers[i].data(), headers[i].size()};
      outv[2 * i + 1] = {in[i].iov_base, msgs[i].msg_len};
    }
    if (::writev(out, outv.data(), static_cast<int>(2 * k)) < 0) {
      sh.failed.store(errno);
      break;
    }
    sh.received.fetch_add(k, std::memory_order_relaxed);
  }
  ::_exit(0);
}

// A forked bare loop; fork before the driver starts any thread.
class Bare {
 public:
  Bare(const std::string& dir, BareMode mode) : path_(dir + "/bare.f1cap") {
    void* mem = ::mmap(nullptr, sizeof(BareShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) throw std::runtime_error("mmap failed");
    shared_ = new (mem) BareShared();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) bareLoop(*shared_, path_, mode);
    if (!testsupport::WaitFor([&] { return shared_->port.load() != 0 || shared_->failed.load() != 0; },
                              std::chrono::seconds(5)) ||
        shared_->failed.load() != 0) {
      throw std::runtime_error("bare loop did not start");
    }
  }
  ~Bare() { Stop(); }
  Bare(const Bare&) = delete;
  Bare& operator=(const Bare&) = delete;

  void Stop(Sender* waker = nullptr) {
    if (pid_ <= 0) return;
    shared_->stop.store(true);
    if (waker != nullptr) waker->SendOne();
    if (!testsupport::WaitFor([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(3))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    ::unlink(path_.c_str());
  }

  int Port() const { return shared_->port.load(); }
  pid_t Pid() const { return pid_; }
  uint64_t Received() const { return shared_->received.load(); }
  int Failed() const { return shared_->failed.load(); }
  // Frees the disk space of the steps so far; the loop keeps writing at its
  // offset, so the file becomes sparse and no datagram waits for this.
  void Trim() { (void)::truncate(path_.c_str(), 0); }

 private:
  std::string path_;
  BareShared* shared_ = nullptr;
  pid_t pid_ = -1;
};

// --- a receiver under test ----------------------------------------------------

// What the steps need from either receiver.
struct Target {
  std::string name;
  std::function<std::optional<uint64_t>()> taken;  // datagrams taken so far
  std::function<void(double)> beforeStep;          // step length in seconds
  std::function<std::string()> check;              // "" or what went wrong
  pid_t pid = -1;                                  // the receiving process, for its CPU time
};

// Waits until the taken count reaches `expected` or stops moving for 300 ms.
uint64_t settle(const Target& t, uint64_t expected) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  uint64_t last = t.taken().value_or(0);
  auto lastChange = Clock::now();
  while (last < expected && Clock::now() < until && secondsSince(lastChange) < 0.3) {
    sleepSeconds(0.05);
    const uint64_t now = t.taken().value_or(last);
    if (now != last) {
      last = now;
      lastChange = Clock::now();
    }
  }
  return last;
}

uint64_t snmpUdp(const std::string& field) {
  // Two "Udp:" lines in /proc/net/snmp: the names, then the values.
  std::istringstream in(testsupport::ReadFileText("/proc/net/snmp"));
  std::string names, values, line;
  while (std::getline(in, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream n(names), v(values);
  std::string name, value;
  while (n >> name && v >> value) {
    if (name == field) return std::strtoull(value.c_str(), nullptr, 10);
  }
  return 0;
}

struct StepResult {
  double target = 0;
  SendResult send;
  uint64_t taken = 0;
  int64_t lost = 0;
  uint64_t rcvbufErrors = 0;
  double cpuMicrosPerDatagram = 0;  // the receiving process's CPU time over the datagrams taken
  bool senderShort = false;         // the sender reached less than 97% of the rate
  bool ok() const { return lost == 0 && !senderShort; }
};

StepResult runStep(const Target& t, Sender& s, double rate, double seconds) {
  t.beforeStep(seconds);
  StepResult r;
  r.target = rate;
  const uint64_t before = t.taken().value_or(0);
  const uint64_t errBefore = snmpUdp("RcvbufErrors");
  const double cpuBefore = bench::ProcessCpuSeconds(t.pid);
  r.send = s.Send(rate, seconds);
  const uint64_t after = settle(t, before + r.send.sent);
  const double cpu = bench::ProcessCpuSeconds(t.pid) - cpuBefore;
  r.taken = after - before;
  r.lost = static_cast<int64_t>(r.send.sent) - static_cast<int64_t>(r.taken);
  r.rcvbufErrors = snmpUdp("RcvbufErrors") - errBefore;
  r.senderShort = r.send.Rate() < 0.97 * rate;
  r.cpuMicrosPerDatagram = r.taken > 0 ? cpu * 1e6 / static_cast<double>(r.taken) : 0;
  std::printf(
      "  %-7s target %8.0f/s  sent %8llu at %8.0f/s  taken %8llu  lost %6lld  (RcvbufErrors +%llu)  "
      "receiver CPU %.1f us/datagram%s  load %s\n",
      t.name.c_str(), rate, static_cast<unsigned long long>(r.send.sent), r.send.Rate(),
      static_cast<unsigned long long>(r.taken), static_cast<long long>(r.lost),
      static_cast<unsigned long long>(r.rcvbufErrors), r.cpuMicrosPerDatagram, r.senderShort ? "  SENDER SHORT" : "",
      bench::LoadAverage().c_str());
  std::fflush(stdout);
  if (const std::string problem = t.check(); !problem.empty()) throw std::runtime_error(problem);
  return r;
}

struct SearchResult {
  double best = 0;          // highest target rate taken without loss
  double bestAchieved = 0;  // the rate the sender actually reached there
  double firstLossy = 0;    // lowest target rate that lost (twice), 0 if none
  bool senderLimited = false;
  int confirmed = 0;  // zero-loss repeats of the best rate
  int confirmRuns = 0;
  double capacity = 0;   // datagrams per second taken while flooded
  double cpuMicros = 0;  // receiver CPU per datagram at the best rate
};

// The rate plan of one receiver: climbs by `growth` from `start` until a rate
// loses datagrams twice in a row (one retry, so that a single disturbance from
// another process on the machine does not end the climb), then bisects to
// within 3%, then repeats the best rate `confirmRuns` times, then floods once.
// At most maxSteps steps before the confirmations.
class RateSearch {
 public:
  RateSearch(double start, double growth, double maxRate, int maxSteps, int confirmRuns, double floodRate)
      : rate_(start),
        growth_(growth),
        maxRate_(maxRate),
        maxSteps_(maxSteps),
        confirmLeft_(confirmRuns),
        floodRate_(floodRate) {}

  // The next rate to try; nullopt once the plan is done.
  std::optional<double> Next() {
    for (;;) {
      switch (phase_) {
        case Phase::kClimb:
          if (steps_ < maxSteps_ && rate_ <= maxRate_) return rate_;
          startBisect(rate_);
          continue;
        case Phase::kBisect:
          if (steps_ < maxSteps_ && lo_ > 0 && hi_ > lo_ * 1.03) {
            rate_ = std::round(std::sqrt(lo_ * hi_) / 100) * 100;
            return rate_;
          }
          phase_ = Phase::kConfirm;
          continue;
        case Phase::kConfirm:
          if (result.best > 0 && confirmLeft_ > 0) return result.best;
          phase_ = Phase::kFlood;
          continue;
        case Phase::kFlood:
          if (floodRate_ > 0) return floodRate_;
          phase_ = Phase::kDone;
          continue;
        case Phase::kDone:
          return std::nullopt;
      }
    }
  }

  void Report(const StepResult& r) {
    switch (phase_) {
      case Phase::kClimb:
      case Phase::kBisect: {
        ++steps_;
        if (r.ok()) {
          if (r.target > result.best) {
            result.best = r.target;
            result.bestAchieved = r.send.Rate();
            result.cpuMicros = r.cpuMicrosPerDatagram;
          }
          retried_ = false;
          if (phase_ == Phase::kClimb) {
            rate_ *= growth_;
          } else {
            lo_ = r.target;
          }
          return;
        }
        const bool senderOnly = r.senderShort && r.lost == 0;
        if (!senderOnly && !retried_) {
          retried_ = true;  // the same rate once more
          return;
        }
        retried_ = false;
        if (senderOnly) {
          result.senderLimited = true;
        } else {
          result.firstLossy = r.target;
        }
        if (phase_ == Phase::kClimb) {
          startBisect(r.target);
        } else {
          hi_ = r.target;
        }
        return;
      }
      case Phase::kConfirm:
        ++result.confirmRuns;
        --confirmLeft_;
        if (r.ok()) ++result.confirmed;
        return;
      case Phase::kFlood:
        // Flooded far beyond what it can take, the receiver never waits for a
        // datagram: what it takes is bounded by its cost per datagram.
        result.capacity = static_cast<double>(r.taken) / r.send.seconds;
        phase_ = Phase::kDone;
        return;
      case Phase::kDone:
        return;
    }
  }

  SearchResult result;

 private:
  enum class Phase { kClimb, kBisect, kConfirm, kFlood, kDone };
  void startBisect(double failed) {
    phase_ = Phase::kBisect;
    lo_ = result.best;
    hi_ = failed;
  }

  Phase phase_ = Phase::kClimb;
  double rate_;
  const double growth_;
  const double maxRate_;
  const int maxSteps_;
  int confirmLeft_;
  const double floodRate_;
  int steps_ = 0;
  bool retried_ = false;
  double lo_ = 0, hi_ = 0;
};

// --- the service's spool between steps ---------------------------------------

// Deletes closed captures (the disk would fill at these rates), and waits for
// the open capture to be closed by the service when it would reach its period
// during the next step: a step then measures steady intake, while the
// sustained run measures the rotation on purpose.
void prepareSpool(const bench::Service& svc, int captureSeconds, double stepSeconds) {
  const std::string raw = svc.SpoolDir() + "/raw";
  auto openCaptureStart = [&]() -> std::optional<int64_t> {
    for (const auto& e : std::filesystem::directory_iterator(raw)) {
      const std::string name = e.path().filename().string();
      const std::string suffix = ".f1cap.open";
      if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        continue;
      const size_t sep = name.rfind("__");
      if (sep == std::string::npos) continue;
      int64_t nanos = 0;
      std::from_chars(name.data() + sep + 2, name.data() + name.size() - suffix.size(), nanos);
      return nanos;
    }
    return std::nullopt;
  };
  if (const auto started = openCaptureStart()) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const double age =
        static_cast<double>(static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec - *started) / 1e9;
    if (age + stepSeconds + 1.0 > captureSeconds) {
      testsupport::WaitFor([&] { return !openCaptureStart(); },
                           std::chrono::milliseconds(static_cast<int>((captureSeconds - age + 5) * 1000)));
    }
  }
  for (const auto& e : std::filesystem::directory_iterator(raw)) {
    if (e.path().extension() == ".f1cap") std::filesystem::remove(e.path());
  }
}

Target serviceTarget(bench::Service& svc, int captureSeconds) {
  return Target{"service", [&svc] { return bench::PacketsTotal(svc.HttpPort()); },
                [&svc, captureSeconds](double seconds) { prepareSpool(svc, captureSeconds, seconds); },
                [&svc]() -> std::string {
                  if (::kill(svc.Pid(), 0) != 0) return "the service ended: " + svc.Stderr();
                  return "";
                },
                svc.Pid()};
}

Target bareTarget(Bare& bare) {
  return Target{"bare", [&bare] { return std::optional<uint64_t>(bare.Received()); }, [&bare](double) { bare.Trim(); },
                [&bare]() -> std::string {
                  if (bare.Failed() != 0) return std::string("bare loop failed: ") + std::strerror(bare.Failed());
                  return "";
                },
                bare.Pid()};
}

// --- a sustained run -----------------------------------------------------------

// Sends at `rate` for `seconds` and reports the loss, with a timeline: every
// 20 ms a watcher reads the kernel's UDP RcvbufErrors and the name of the open
// capture, so that the loss can be set against the capture rotations.
void sustained(const bench::Service& svc, const Target& t, Sender& s, double rate, double seconds, int captureSeconds) {
  prepareSpool(svc, captureSeconds, 0);
  const std::string raw = svc.SpoolDir() + "/raw";
  auto openName = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(raw, ec)) {
      const std::string name = e.path().filename().string();
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".open") == 0) return name;
    }
    return std::string();
  };
  struct Mark {
    double at;
    uint64_t dropped;
    std::string open;
  };
  std::vector<Mark> marks;
  std::atomic<bool> done{false};
  const auto t0 = Clock::now();
  std::thread watcher([&] {
    while (!done.load()) {
      marks.push_back({secondsSince(t0), snmpUdp("RcvbufErrors"), openName()});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const uint64_t before = t.taken().value_or(0);
  const uint64_t errBefore = snmpUdp("RcvbufErrors");
  const SendResult r = s.Send(rate, seconds);
  const uint64_t taken = settle(t, before + r.sent) - before;
  done.store(true);
  watcher.join();
  std::printf("  captureSeconds %d: sent %llu at %.0f/s, taken %llu, lost %lld (RcvbufErrors +%llu), load %s\n",
              captureSeconds, static_cast<unsigned long long>(r.sent), r.Rate(), static_cast<unsigned long long>(taken),
              static_cast<long long>(r.sent) - static_cast<long long>(taken),
              static_cast<unsigned long long>(snmpUdp("RcvbufErrors") - errBefore), bench::LoadAverage().c_str());
  // Loss per 100 ms where there was any, and each change of the open capture
  // (gone: being closed, that is flushed, fsynced and renamed; new: the next).
  double bucket = -1;
  uint64_t bucketLoss = 0;
  auto flush = [&] {
    if (bucketLoss > 0) {
      std::printf("    +%5.1f s  lost %llu\n", bucket, static_cast<unsigned long long>(bucketLoss));
    }
    bucketLoss = 0;
  };
  for (size_t i = 1; i < marks.size(); ++i) {
    const double b = std::floor(marks[i].at * 10) / 10;
    if (b != bucket) {
      flush();
      bucket = b;
    }
    bucketLoss += marks[i].dropped - marks[i - 1].dropped;
    if (marks[i].open != marks[i - 1].open) {
      std::printf("    +%5.2f s  open capture %s\n", marks[i].at,
                  marks[i].open.empty() ? "closing (none open)" : ("now " + marks[i].open).c_str());
    }
  }
  flush();
}

// --- strace ------------------------------------------------------------------

struct SyscallCount {
  std::string name;
  uint64_t calls = 0;
};

// Attaches strace -c -f to pid for `seconds` while the sender sends at `rate`
// (from half a second before to half a second after), and returns the table.
std::vector<SyscallCount> straceUnderLoad(pid_t pid, Sender& s, double rate, double seconds, const std::string& dir) {
  const std::string out = dir + "/strace." + std::to_string(pid) + ".txt";
  const std::string secs = std::to_string(static_cast<int>(seconds));
  const std::string pidText = std::to_string(pid);
  std::vector<std::string> args{
      "/usr/bin/timeout", "-s", "INT", secs, "strace", "-c", "-f", "-q", "-p", pidText, "-o", out};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot run strace");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // attached to every thread by now
  s.Send(rate, seconds);
  ::waitpid(child, nullptr, 0);
  std::vector<SyscallCount> table;
  std::istringstream in(testsupport::ReadFileText(out));
  std::string line;
  bool body = false;
  while (std::getline(in, line)) {
    if (line.rfind("------", 0) == 0) {
      body = !body;
      continue;
    }
    if (!body) continue;
    std::istringstream f(line);
    std::vector<std::string> tok;
    for (std::string w; f >> w;) tok.push_back(w);
    if (tok.size() < 5) continue;
    table.push_back({tok.back(), std::strtoull(tok[3].c_str(), nullptr, 10)});
  }
  ::unlink(out.c_str());
  return table;
}

void reportSyscalls(const std::string& who, const std::vector<SyscallCount>& table) {
  uint64_t recvs = 0, total = 0;
  for (const auto& c : table) {
    if (c.name == "recvfrom" || c.name == "recvmsg" || c.name == "recvmmsg") recvs += c.calls;
    total += c.calls;
  }
  if (recvs == 0) {
    std::printf("%s: strace saw no receive (is ptrace permitted?)\n", who.c_str());
    return;
  }
  std::printf("%s: %llu system calls over %llu receives = %.3f per datagram\n", who.c_str(),
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(recvs),
              static_cast<double>(total) / static_cast<double>(recvs));
  for (const auto& c : table) {
    std::printf("  %-16s %10llu  %.4f per datagram\n", c.name.c_str(), static_cast<unsigned long long>(c.calls),
                static_cast<double>(c.calls) / static_cast<double>(recvs));
  }
}

using bench::number;

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("rozi_intake_rate");
  auto& buildFlag = flags.Define("build", bench::DefaultBuildDir(), "build directory holding rozi");
  auto& targetsFlag = flags.Define("targets", "bare,service", "what to measure: bare, service or both");
  auto& stepFlag = flags.Define("step-seconds", "2", "length of one rate step");
  auto& startFlag = flags.Define("start", "10000", "first rate, datagrams per second");
  auto& growthFlag = flags.Define("growth", "1.25", "factor between rates while no step lost");
  auto& maxRateFlag = flags.Define("max-rate", "1000000", "highest rate tried");
  auto& maxStepsFlag = flags.Define("max-steps", "24", "steps per target at most (confirmations not counted)");
  auto& confirmFlag = flags.Define("confirm", "3", "repeats of the best rate");
  auto& sustainFlag = flags.Define("sustain-seconds", "20",
                                   "a run of the service across a capture rotation at 80% of the bare rate; 0 skips");
  auto& sustainRateFlag =
      flags.Define("sustain-rate", "0", "rate of the sustained run; 0: 80% of the bare loop's zero-loss rate");
  auto& controlFlag = flags.Define("sustain-control", "1",
                                   "1: repeat the sustained run on a service whose capture does not rotate in it");
  auto& straceFlag = flags.Define("strace-seconds", "5", "strace -c -f on the service (and the bare loop); 0 skips");
  auto& straceRateFlag = flags.Define("strace-rate", "20000", "rate during the strace window");
  auto& floodFlag = flags.Define("flood-rate", "250000",
                                 "after the search, one step at this rate to measure what a saturated receiver "
                                 "takes; 0 skips");
  auto& bareRcvbufFlag =
      flags.Define("bare-rcvbuf", "4194304",
                   "receive buffer of the bare loop's socket in bytes (4194304: as the intake; 0: the system default)");
  auto& bareBatchFlag =
      flags.Define("bare-batch", "1",
                   "experiment: datagrams per recvmmsg in the bare loop, one writev per batch (1: as the intake)");
  auto& forwardFlag = flags.Define("forward", "0",
                                   "N > 0: a second service, forwarding every datagram to N loopback sinks that never "
                                   "read, measured in the same run as the first (goal: at least 0.75 of its rate)");
  auto& tmpFlag = flags.Define("tmp", "", "parent of the temporary directory (spool, bare file); default: system temp");
  if (const int status = bench::ParseDriverFlags(flags, argc, argv); status >= 0) return status;
  try {
    const double stepSeconds = number<double>(stepFlag, "step-seconds");
    const double start = number<double>(startFlag, "start");
    const double growth = number<double>(growthFlag, "growth");
    const double maxRate = number<double>(maxRateFlag, "max-rate");
    const int maxSteps = number<int>(maxStepsFlag, "max-steps");
    const int confirm = number<int>(confirmFlag, "confirm");
    const double sustainSeconds = number<double>(sustainFlag, "sustain-seconds");
    const double straceSeconds = number<double>(straceFlag, "strace-seconds");
    const double straceRate = number<double>(straceRateFlag, "strace-rate");
    const double floodRate = number<double>(floodFlag, "flood-rate");
    const bool sustainControl = controlFlag == "1";
    const double sustainRate = number<double>(sustainRateFlag, "sustain-rate");
    const bool wantBare = targetsFlag.find("bare") != std::string::npos;
    const BareMode bareMode{number<int>(bareRcvbufFlag, "bare-rcvbuf"), number<int>(bareBatchFlag, "bare-batch")};
    const bool wantService = targetsFlag.find("service") != std::string::npos;
    const int forwardTargets = number<int>(forwardFlag, "forward");
    if (forwardTargets < 0 || forwardTargets > 8) throw std::runtime_error("-forward takes 0 to 8");
    if (growth <= 1.01 || stepSeconds <= 0 || start <= 0) throw std::runtime_error("bad rate plan");

    if (!tmpFlag.empty()) ::setenv("TMPDIR", tmpFlag.c_str(), 1);
    testsupport::TempDir scratch;
    const Mix mix = buildMix();
    // The fork comes first, while this process has a single thread.
    std::optional<Bare> bare;
    if (wantBare) bare.emplace(scratch.path(), bareMode);

    std::printf("rozi_intake_rate: %d cores, load average %s\n", static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)),
                bench::LoadAverage().c_str());
    std::printf("socket receive buffer default: %s bytes\n",
                testsupport::ReadFileText("/proc/sys/net/core/rmem_default").c_str());
    describeMix(mix);

    std::optional<bench::Service> svc;
    bench::ServiceOptions so;
    so.buildDir = buildFlag;
    if (wantService) svc.emplace(so);
    // The forwarding service's targets: bound sockets that are never read, so
    // that their queues fill and the kernel drops what arrives, which costs
    // the sender what a reading app would and puts no reader on the CPUs.
    std::vector<std::unique_ptr<testsupport::UdpReceiver>> sinks;
    for (int i = 0; wantService && i < forwardTargets; ++i) {
      sinks.push_back(std::make_unique<testsupport::UdpReceiver>(0));  // the system's default buffer
    }
    std::optional<bench::Service> fwdSvc;
    bench::ServiceOptions fo = so;
    for (const auto& sink : sinks) fo.forwardTo.push_back(sink->Address());
    if (!sinks.empty()) fwdSvc.emplace(fo);
    if (bare) {
      std::printf("bare receive-and-append loop: pid %d, %s\n", bare->Pid(),
                  bareMode.rcvbuf == 4 << 20 && bareMode.batch == 1
                      ? "4 MiB receive buffer, recv + writev per datagram, as the intake"
                      : ("EXPERIMENT: SO_RCVBUF " + std::to_string(bareMode.rcvbuf) + ", " +
                         std::to_string(bareMode.batch) + " datagrams per recvmmsg and writev")
                            .c_str());
    }
    if (svc) {
      std::printf("service: pid %d, UDP 127.0.0.1:%d, HTTP 127.0.0.1:%d, spool %s\n", svc->Pid(), svc->UdpPort(),
                  svc->HttpPort(), svc->SpoolDir().c_str());
    }

    // Both receivers run at once and take turns step by step, so that both
    // see the same machine: its load changes from minute to minute.
    struct Lane {
      Target target;
      std::unique_ptr<Sender> sender;
      RateSearch search;
    };
    std::vector<Lane> lanes;
    if (bare) {
      lanes.push_back({bareTarget(*bare), std::make_unique<Sender>(mix, bare->Port()),
                       RateSearch(start, growth, maxRate, maxSteps, confirm, floodRate)});
    }
    if (svc) {
      lanes.push_back({serviceTarget(*svc, so.captureSeconds), std::make_unique<Sender>(mix, svc->UdpPort()),
                       RateSearch(start, growth, maxRate, maxSteps, confirm, floodRate)});
    }
    const std::string fwdName = "fwd" + std::to_string(forwardTargets);
    if (fwdSvc) {
      std::printf("forwarding service: pid %d, UDP 127.0.0.1:%d, forwarding to %d sinks\n", fwdSvc->Pid(),
                  fwdSvc->UdpPort(), forwardTargets);
      Target t = serviceTarget(*fwdSvc, fo.captureSeconds);
      t.name = fwdName;
      lanes.push_back({std::move(t), std::make_unique<Sender>(mix, fwdSvc->UdpPort()),
                       RateSearch(start, growth, maxRate, maxSteps, confirm, floodRate)});
    }
    // The lanes' places: the bare loop first when there is one, then the
    // service, then the forwarding service.
    const size_t serviceLane = bare ? 1 : 0;
    std::printf("\nsteps (%.0f s each):\n", stepSeconds);
    for (bool any = true; any;) {
      any = false;
      for (auto& lane : lanes) {
        if (const auto rate = lane.search.Next()) {
          any = true;
          lane.search.Report(runStep(lane.target, *lane.sender, *rate, stepSeconds));
        }
      }
    }
    const SearchResult bareResult = bare ? lanes.front().search.result : SearchResult{};
    const SearchResult serviceResult = svc ? lanes[serviceLane].search.result : SearchResult{};
    const SearchResult fwdResult = fwdSvc ? lanes.back().search.result : SearchResult{};

    if (bare && straceSeconds > 0) {
      reportSyscalls("\nbare loop under strace at " + straceRateFlag + "/s",
                     straceUnderLoad(bare->Pid(), *lanes.front().sender, straceRate, straceSeconds, scratch.path()));
    }
    if (bare) bare->Stop(lanes.front().sender.get());

    if (svc) {
      const Target& t = lanes[serviceLane].target;
      Sender& s = *lanes[serviceLane].sender;
      if (sustainSeconds > 0) {
        const double rate = sustainRate > 0       ? sustainRate
                            : bareResult.best > 0 ? std::round(0.8 * bareResult.best / 100) * 100
                                                  : serviceResult.best;
        std::printf("\nsustained: %.0f s at %.0f/s (%s)\n", sustainSeconds, rate,
                    sustainRate > 0 ? "as asked" : "80% of the bare loop's zero-loss rate");
        sustained(*svc, t, s, rate, sustainSeconds, so.captureSeconds);
        if (sustainControl) {
          // The same run against a service whose capture never rotates in
          // it: what is lost there is not the rotation's doing.
          bench::ServiceOptions control = so;
          control.captureSeconds = 3600;
          bench::Service other(control);
          Sender os(mix, other.UdpPort());
          sustained(other, serviceTarget(other, control.captureSeconds), os, rate, sustainSeconds,
                    control.captureSeconds);
        }
      }
      if (straceSeconds > 0) {
        prepareSpool(*svc, so.captureSeconds, straceSeconds + 1);
        reportSyscalls("\nservice under strace at " + straceRateFlag + "/s",
                       straceUnderLoad(svc->Pid(), s, straceRate, straceSeconds, scratch.path()));
      }
      lanes.clear();
      if (fwdSvc) {
        if (auto st = fwdSvc->Stop(); !st || *st != 0) {
          std::printf("forwarding service exit status %d; stderr:\n%s\n", st.value_or(-1), fwdSvc->Stderr().c_str());
        }
      }
      if (auto st = svc->Stop(); !st || *st != 0) {
        std::printf("service exit status %d; stderr:\n%s\n", st.value_or(-1), svc->Stderr().c_str());
      }
    }

    std::printf("\nsummary (load average now %s):\n", bench::LoadAverage().c_str());
    auto line = [](const char* who, const SearchResult& r) {
      std::printf(
          "  %-8s highest zero-loss rate %8.0f/s (sender reached %.0f/s)%s; confirmed %d of %d; first lossy "
          "%s; receiver CPU there %.1f us/datagram; taken while flooded %.0f/s\n",
          who, r.best, r.bestAchieved, r.senderLimited ? " [sender limit reached]" : "", r.confirmed, r.confirmRuns,
          r.firstLossy > 0 ? std::to_string(static_cast<int64_t>(r.firstLossy)).c_str() : "-", r.cpuMicros, r.capacity);
    };
    if (wantBare) line("bare", bareResult);
    if (wantService) line("service", serviceResult);
    if (fwdSvc) line(fwdName.c_str(), fwdResult);
    if (fwdSvc && serviceResult.best > 0) {
      std::printf("  ratio %s / service: %.2f zero-loss rate, %.2f flooded (goal: at least 0.75)\n", fwdName.c_str(),
                  fwdResult.best / serviceResult.best,
                  serviceResult.capacity > 0 ? fwdResult.capacity / serviceResult.capacity : 0.0);
    }
    if (wantBare && wantService && bareResult.best > 0) {
      std::printf("  ratio service / bare: %.2f zero-loss rate, %.2f flooded (goal: at least 0.80)%s\n",
                  serviceResult.best / bareResult.best,
                  bareResult.capacity > 0 ? serviceResult.capacity / bareResult.capacity : 0.0,
                  bareMode.rcvbuf == 4 << 20 && bareMode.batch == 1 ? "" : " -- against the EXPERIMENT bare loop");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rozi_intake_rate: %s\n", e.what());
    return 1;
  }
  return 0;
}
