// rozi_fanout: N clients hold GET /events open against a running server
// while it ticks, and every event each client receives is stamped on arrival.
// Per broadcast (one capturedAt value) it reports the time from the sample's
// capturedAt to the moment the last client had it, whether every client got
// every event, the spacing of capturedAt (a delayed or dropped tick shows as a
// gap), and the server's CPU share and memory.
//
// The server is the service (`rozi run`) or the floor (rozi_fanout_floor: a
// plain epoll server sending the same bytes at the same period), or both in
// turns, round by round, with the same clients: -servers service,floor.
//
// The clients are non-blocking sockets on one epoll per client thread; the
// event stream is decoded as HTTP/1.1 chunked transfer and server-sent event
// frames, and each chunk must hold exactly one frame: the "retry: 1000" first,
// then "state" events and ": keepalive" comments. A simulated race is played
// to the service's UDP port at the game's own rate so that the events carry
// live content (the floor plays its own).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.hpp"
#include "service_harness.hpp"
#include "simgame/sim_game.hpp"

namespace {

using namespace rozi;
using Clock = std::chrono::steady_clock;

// Reads the wall clock, because the result is subtracted from the server's capturedAt, which is a
// wall-clock time too. A steady clock has no epoch in common with another program's timestamps.
int64_t wallNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// "2026-07-15T10:37:53.1234Z" (the service's RFC 3339 form: UTC, up to nine
// fraction digits) as Unix nanoseconds; -1 when it does not parse.
int64_t parseRFC3339(std::string_view t) {
  // The date has fixed positions, so checking the separators also fixes where each number stands.
  // At least 20 characters are needed: 19 for date and time, and one more for the zone letter or
  // the start of a fraction.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return -1;
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    std::from_chars(t.data() + at, t.data() + at + len, v);
    return v;
  };
  // tm counts years from 1900 and months from 0, hence the two subtractions. timegm then reads the
  // fields as UTC, where mktime would apply the machine's own time zone and shift every latency by
  // its offset.
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  int64_t nanos = static_cast<int64_t>(::timegm(&tm)) * 1'000'000'000;
  size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    // The first fraction digit is worth 100,000,000 ns and each further one a tenth of that:
    // ".1234" adds 100,000,000 + 20,000,000 + 3,000,000 + 400,000 = 123,400,000 ns. After nine
    // digits the scale is 0, so further digits add nothing.
    int64_t scale = 100'000'000;
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      nanos += (t[i] - '0') * scale;
      scale /= 10;
    }
  }
  return nanos;
}

// Both times are Unix nanoseconds of the wall clock, so receivedAt minus capturedAt is the latency
// of this event for this client.
struct Delivery {
  int64_t capturedAt;
  int64_t receivedAt;
};

// One event-stream client: the state of its connection and its decoders.
struct Client {
  int fd = -1;
  // Goes forward only: kIdle, kConnecting, kHeader, kBody. kDone is set by ClientThread::fail
  // alone, so a client that streamed to the end of the run is still in kBody when its socket is
  // closed.
  enum class Phase { kIdle, kConnecting, kHeader, kBody, kDone } phase = Phase::kIdle;
  std::string head;  // response head until the blank line
  // Chunked transfer decoding.
  enum class Chunk { kSize, kData, kDataEnd } chunk = Chunk::kSize;
  // Kept between reads, since a chunk's size line may be split over two of them. It holds the line
  // without its '\n' and is cleared once the size is parsed.
  std::string sizeLine;
  size_t chunkLeft = 0;
  int crlfLeft = 0;
  std::string sse;  // the data of the chunk being decoded
  std::vector<Delivery> got;
  // What the chunks held: the first must be the retry line, then one frame
  // each (a state event or a keep-alive comment); anything else is misframed.
  int retries = 0;
  int keepAlives = 0;
  int misframed = 0;
  int chunks = 0;
  int64_t stateBytes = 0;  // the state events' chunk data, summed
  bool failed = false;
  std::string why;
};

// What the client threads and runOnce share. The port is set before the threads start and not
// changed afterwards; the atomics are polled while they run; firstHead is read by runOnce after
// the threads are joined, which is why that read takes no lock.
struct Shared {
  int port = 0;
  std::string firstHead;  // the response head as the first client got it
  std::mutex headMu;      // guards firstHead
  std::atomic<int> established{0};
  std::atomic<int> failed{0};
  std::atomic<bool> stop{false};
};

// Drives the clients with index begin to end - 1 on one epoll, from connecting to decoding. The
// slices of different threads must not overlap, because a Client has no lock. The vector must not
// grow or move while a thread runs: it is held by reference, and epoll events name their client by
// its index in it.
class ClientThread {
 public:
  ClientThread(Shared& sh, std::vector<Client>& clients, size_t begin, size_t end, int connectWindow)
      : sh_(sh), clients_(clients), begin_(begin), end_(end), window_(connectWindow) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    request_ =
        "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(sh.port) + "\r\nAccept: text/event-stream\r\n\r\n";
  }
  ~ClientThread() { ::close(ep_); }

  // Opens the connections step by step: at most window_ of them wait for their response head at
  // once, and each one that gets its head or fails makes room for the next. Clients already
  // streaming are served in the same loop. Returns after sh_.stop is set, with the sockets of its
  // slice closed.
  void Run() {
    std::vector<epoll_event> evs(1024);
    std::vector<char> buf(256 * 1024);
    size_t next = begin_;
    int pending = 0;  // connections started whose response head has not arrived
    while (!sh_.stop.load(std::memory_order_relaxed)) {
      while (next < end_ && pending < window_) {
        if (start(clients_[next])) ++pending;
        ++next;
      }
      // The 20 ms limit makes the loop look at the stop flag even when no socket has anything to
      // say. An interrupted wait returns -1 and is simply repeated.
      const int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), 20);
      if (n < 0) continue;
      // One stamp serves the whole set of ready sockets and is taken before any of them is
      // decoded, so the work on the first clients is not added to the latency of the later ones.
      const int64_t now = wallNanos();
      for (int i = 0; i < n; ++i) {
        Client& c = clients_[evs[static_cast<size_t>(i)].data.u64];
        const auto before = c.phase;
        onReady(c, evs[static_cast<size_t>(i)].events, buf, now);
        // A connection stops being pending once, when it leaves the connecting and header phases,
        // whether into the body or into failure. A client that fails later, while streaming, was
        // in kBody before the call and so is not subtracted a second time.
        if ((before == Client::Phase::kConnecting || before == Client::Phase::kHeader) &&
            c.phase != Client::Phase::kConnecting && c.phase != Client::Phase::kHeader) {
          --pending;
        }
      }
    }
    for (size_t i = begin_; i < end_; ++i) {
      if (clients_[i].fd >= 0) ::close(clients_[i].fd);
      clients_[i].fd = -1;
    }
  }

 private:
  // Starts a non-blocking connect and registers the socket. False means the client has already
  // been marked failed, and Run then does not count it as pending.
  bool start(Client& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return fail(c, std::string("socket: ") + std::strerror(errno)), false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(sh_.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS is the usual answer of a non-blocking connect. The outcome arrives later as
    // EPOLLOUT, or as EPOLLERR or EPOLLHUP, and is handled in onReady.
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      return fail(c, std::string("connect: ") + std::strerror(errno)), false;
    }
    c.phase = Client::Phase::kConnecting;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    // The event carries the client's index in the shared vector, not its descriptor, so Run finds
    // the client without a lookup table.
    ev.data.u64 = static_cast<uint64_t>(&c - clients_.data());
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    return true;
  }

  // Takes a client out of the run: records the reason, counts it in sh_.failed and closes its
  // socket. A second call does nothing, so the first reason stays and the client is counted once.
  // fd becomes -1, which keeps Run from closing the descriptor again at its end.
  void fail(Client& c, std::string why) {
    if (c.phase == Client::Phase::kDone) return;
    c.failed = true;
    c.why = std::move(why);
    c.phase = Client::Phase::kDone;
    sh_.failed.fetch_add(1);
    if (c.fd >= 0) {
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
      ::close(c.fd);
      c.fd = -1;
    }
  }

  void onReady(Client& c, uint32_t events, std::vector<char>& buf, int64_t now) {
    if (c.phase == Client::Phase::kConnecting) {
      if ((events & (EPOLLERR | EPOLLHUP)) != 0) return fail(c, "connect failed");
      if ((events & EPOLLOUT) == 0) return;
      // The request is a few dozen bytes on a fresh connection, so it is expected to go out in one
      // send; a partial one is treated as a failure and not resumed. With MSG_NOSIGNAL a
      // connection closed by the peer gives an error here where SIGPIPE would end the whole
      // program.
      const ssize_t w = ::send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL);
      if (w != static_cast<ssize_t>(request_.size())) return fail(c, "request not sent");
      epoll_event ev{};
      // From here on only input matters. Epoll is level-triggered here, so leaving EPOLLOUT set
      // would report the socket as ready on nearly every wait and keep the thread spinning.
      ev.events = EPOLLIN;
      ev.data.u64 = static_cast<uint64_t>(&c - clients_.data());
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
      c.phase = Client::Phase::kHeader;
      return;
    }
    // Reads until a read does not fill the buffer, which means the socket has been emptied. Data
    // that comes after that raises a new event, as epoll is level-triggered. EAGAIN turns up when
    // the previous read filled the buffer exactly.
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
      if (n == 0) return fail(c, "closed by the service");
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        return fail(c, std::string("recv: ") + std::strerror(errno));
      }
      // A read that fits the buffer takes the stamp of the wait that reported it. One that fills
      // all 262,144 bytes is part of a longer backlog, and gets a fresh stamp because draining it
      // takes time of its own.
      const int64_t at = n < static_cast<ssize_t>(buf.size()) ? now : wallNanos();
      consume(c, std::string_view(buf.data(), static_cast<size_t>(n)), at);
      if (c.phase == Client::Phase::kDone || n < static_cast<ssize_t>(buf.size())) return;
    }
  }

  // Decodes whatever one read returned. All progress is kept in the Client, so the response head,
  // a size line, a chunk's data or its line end may be cut anywhere between two reads. The time
  // passed in belongs to the read that is being decoded.
  void consume(Client& c, std::string_view in, int64_t at) {
    if (c.phase == Client::Phase::kHeader) {
      c.head.append(in);
      const size_t end = c.head.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (c.head.size() > 8192) fail(c, "response head too long");
        return;
      }
      if (c.head.compare(0, 12, "HTTP/1.1 200") != 0) return fail(c, "status: " + c.head.substr(0, c.head.find('\r')));
      if (c.head.find("chunked") == std::string::npos) return fail(c, "not chunked");
      // Body bytes that came along with the head. They are copied out because c.head is cleared
      // before they are decoded; the recursive call then finds the phase at kBody and goes
      // straight to the chunks, or does nothing when there are none.
      const std::string rest = c.head.substr(end + 4);
      {
        // Clients of several threads may get their heads at the same moment. Only the first one is
        // kept; main compares it between the service and the floor.
        std::lock_guard lock(sh_.headMu);
        if (sh_.firstHead.empty()) sh_.firstHead = c.head.substr(0, end + 4);
      }
      c.head.clear();
      c.phase = Client::Phase::kBody;
      sh_.established.fetch_add(1);
      return consume(c, rest, at);
    }
    // HTTP/1.1 chunked transfer coding.
    size_t i = 0;
    while (i < in.size()) {
      switch (c.chunk) {
        case Client::Chunk::kSize: {
          const size_t nl = in.find('\n', i);
          c.sizeLine.append(in.substr(i, nl == std::string_view::npos ? in.size() - i : nl - i));
          if (nl == std::string_view::npos) return;
          i = nl + 1;
          size_t size = 0;
          // The size is hexadecimal. For a line "1a\r\n" the text gathered is "1a\r"; parsing
          // stops at the '\r' and gives 26. If parsing has not moved at all, the line holds no
          // digit and the framing is lost.
          const auto r = std::from_chars(c.sizeLine.data(), c.sizeLine.data() + c.sizeLine.size(), size, 16);
          if (r.ptr == c.sizeLine.data()) return fail(c, "bad chunk size line");
          c.sizeLine.clear();
          // A chunk of size 0 ends a chunked response. The stream is meant to stay open until the
          // clients stop, so an orderly end counts as a failure as well.
          if (size == 0) return fail(c, "stream ended by the service");
          c.chunkLeft = size;
          c.chunk = Client::Chunk::kData;
          break;
        }
        case Client::Chunk::kData: {
          const size_t take = std::min(c.chunkLeft, in.size() - i);
          c.sse.append(in.substr(i, take));
          i += take;
          c.chunkLeft -= take;
          if (c.chunkLeft == 0) {
            c.chunk = Client::Chunk::kDataEnd;
            c.crlfLeft = 2;
            // Called with the last data byte, before the chunk's closing line end has been seen.
            // An event thus gets the time of the read that completed it, even if the two closing
            // bytes come in a later one.
            onChunk(c, at);
          }
          break;
        }
        case Client::Chunk::kDataEnd:
          // The two bytes after the data are counted, not compared, and may come in separate
          // reads.
          ++i;
          if (--c.crlfLeft == 0) c.chunk = Client::Chunk::kSize;
          break;
      }
    }
  }

  // One chunk's data, whole: exactly one server-sent event frame.
  void onChunk(Client& c, int64_t at) {
    static constexpr std::string_view kState = "event: state\ndata: {";
    static constexpr std::string_view kCaptured = "\"capturedAt\":\"";
    const std::string_view frame = c.sse;
    // A frame ends with an empty line, so the first "\n\n" has to be the last two bytes. With two
    // frames in one chunk the first "\n\n" lies earlier and the test fails. The size check keeps
    // size() - 2 from wrapping around on a very short chunk.
    const bool one = frame.size() >= 2 && frame.find("\n\n") == frame.size() - 2;
    const bool first = c.chunks++ == 0;
    if (frame == "retry: 1000\n\n" && first) {
      ++c.retries;
    } else if (frame == ": keepalive\n\n" && !first) {
      ++c.keepAlives;
    } else if (one && !first && frame.substr(0, kState.size()) == kState && frame.ends_with("}\n\n")) {
      const size_t k = frame.find(kCaptured);
      const size_t v = k + kCaptured.size();
      // When the key is missing, k is npos and v is a meaningless sum; q then takes npos from k,
      // and the position v is not used. The event ends up as misframed, like one whose time does
      // not parse.
      const size_t q = k == std::string_view::npos ? k : frame.find('"', v);
      const int64_t captured = q == std::string_view::npos ? -1 : parseRFC3339(frame.substr(v, q - v));
      if (captured > 0) {
        c.got.push_back({captured, at});
        c.stateBytes += static_cast<int64_t>(frame.size());
      } else {
        ++c.misframed;
      }
    } else {
      ++c.misframed;
    }
    c.sse.clear();
  }

  Shared& sh_;
  std::vector<Client>& clients_;
  size_t begin_, end_;
  int window_;
  int ep_ = -1;
  std::string request_;
};

// Plays a simulated race to the service at the game's rate until stopped.
void feed(int udpPort, const std::atomic<bool>& stop) {
  // Connecting a UDP socket sends nothing. It fixes the destination, so that plain send can be
  // used for each datagram.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(udpPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  simgame::SimOptions o;
  o.SessionUID = 98'765'432'109'876'543ULL;
  simgame::SimGame game(o);
  const auto period = std::chrono::microseconds(1'000'000 / o.Rate);
  auto due = Clock::now();
  while (!stop.load()) {
    game.Step([&](std::span<const uint8_t> d) { [[maybe_unused]] auto n = ::send(fd, d.data(), d.size(), 0); });
    // The due time advances by whole periods and does not restart from the current time, so the
    // time spent in Step does not add up to a slower rate. After a delay, sleep_until returns at
    // once until the feed has caught up.
    due += period;
    std::this_thread::sleep_until(due);
  }
  ::close(fd);
}

// Nearest-rank percentile: the result is a value that was measured, not an interpolation. For 5
// values and p = 50, ceil(2.5) - 1 = 2 picks the third smallest; p = 100 gives the largest. No
// values give 0. The vector is taken by value because it is sorted here.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto idx = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()))) - 1;
  return v[std::min(idx, v.size() - 1)];
}

using bench::number;

// A snapshot of one process. cpuSeconds is a running total and means something only as the
// difference of two snapshots; the other fields are levels at that moment.
struct ServiceStats {
  double cpuSeconds = 0;
  int64_t rssKb = 0;
  int64_t privateDirtyKb = 0;
  int64_t fds = 0;
  int64_t threads = 0;
};

int64_t threadCount(pid_t pid) { return bench::ProcKb("/proc/" + std::to_string(pid) + "/status", "Threads"); }

ServiceStats readStats(pid_t pid) {
  return {bench::ProcessCpuSeconds(pid), bench::VmRssKb(pid), bench::PrivateDirtyKb(pid), bench::OpenFds(pid),
          threadCount(pid)};
}

// The server under test: the service (with a race played to its UDP port) or
// the floor.
class Target {
 public:
  Target(const std::string& kind, const std::string& buildDir, const std::string& floorBin) {
    if (kind == "service") {
      bench::ServiceOptions so;
      so.buildDir = buildDir;
      service_.emplace(so);
      pid_ = service_->Pid();
      port_ = service_->HttpPort();
      return;
    }
    if (kind != "floor") throw std::runtime_error("unknown server " + kind + " (service or floor)");
    floor_.emplace(floorBin, std::vector<std::string>{}, std::map<std::string, std::string>{}, dir_.path());
    pid_ = floor_->pid();
    // The probe stores the port as it polls, so port_ is set by the time the wait succeeds.
    const bool up = testsupport::WaitFor([&] { return (port_ = testsupport::LoopbackPortOf(pid_, SOCK_STREAM)) > 0; },
                                         std::chrono::seconds(10));
    if (!up) throw std::runtime_error("the floor did not listen within 10 s: " + floorBin);
  }
  ~Target() { Stop(); }

  pid_t Pid() const { return pid_; }
  int HttpPort() const { return port_; }
  // The service's UDP port; 0 for the floor, which plays its own race.
  int UdpPort() const { return service_ ? service_->UdpPort() : 0; }

  // Ends the server and returns its exit status. The member is reset afterwards, so the call from
  // the destructor finds nothing left to stop and returns nullopt. runOnce calls it itself because
  // it wants the status.
  std::optional<int> Stop() {
    if (service_) {
      auto st = service_->Stop();
      service_.reset();
      return st;
    }
    if (floor_) {
      floor_->Signal(SIGTERM);
      auto st = floor_->Wait(std::chrono::seconds(10));
      floor_.reset();
      return st;
    }
    return std::nullopt;
  }

 private:
  // Declared before the floor's process, and therefore destroyed after it: the directory the floor
  // runs in outlives it, even when the constructor throws.
  testsupport::TempDir dir_;
  std::optional<bench::Service> service_;
  std::optional<testsupport::Process> floor_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// What one run of one server with n clients gave.
struct RunResult {
  std::string server;
  int round = 0;
  int clients = 0;
  size_t events = 0;
  double p50 = 0, p90 = 0, p99 = 0, max = 0;  // capturedAt to the last client, ms
  double cpu = 0;                             // % of one core
  std::string loadStart, loadEnd;
  bool complete = false;  // every event to every client, in order, well framed, none failed
  int streaming = 0;      // clients that did not fail
  int64_t missed = 0;     // deliveries missed: events of the window a streaming client did not get
  double stateBytes = 0;  // mean state chunk data per event
  std::string head;
};

struct RunConfig {
  std::string buildDir, floorBin, csvPath, summaryPath;
  int threads = 2;
  double seconds = 20;
  bool feed = true;
  double slowMs = 100;
};

// One complete measurement with a fresh server: start it, take its figures without clients,
// connect n clients, measure over the window, stop everything, then evaluate what the clients
// recorded. The evaluation starts after the client threads are joined, as it reads their Client
// records without a lock.
RunResult runOnce(const RunConfig& rc, const std::string& server, int n, int round) {
  RunResult out;
  out.server = server;
  out.round = round;
  out.clients = n;
  Target target(server, rc.buildDir, rc.floorBin);
  const pid_t pid = target.Pid();
  std::atomic<bool> stopFeed{false};
  std::thread feeder;
  if (rc.feed && target.UdpPort() > 0) feeder = std::thread(feed, target.UdpPort(), std::cref(stopFeed));
  // The server gets a second, with the race already playing, before its idle figures are read. The
  // memory per client printed at the end is the growth from these figures.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const ServiceStats idle = readStats(pid);
  out.loadStart = bench::LoadAverage();
  std::printf(
      "\n[round %d] %s, %d clients: pid %d, load average %s; before the clients: VmRSS %lld kB, Private_Dirty "
      "%lld kB, %lld fds\n",
      round, server.c_str(), n, pid, out.loadStart.c_str(), static_cast<long long>(idle.rssKb),
      static_cast<long long>(idle.privateDirtyKb), static_cast<long long>(idle.fds));

  Shared sh;
  sh.port = target.HttpPort();
  std::vector<Client> clients(static_cast<size_t>(n));
  // Room is reserved up front so that the lists need not be reallocated while stamps are taken:
  // for a window of 20 s that is 264 deliveries each.
  for (auto& c : clients) c.got.reserve(static_cast<size_t>(rc.seconds * 10) + 64);
  std::vector<std::unique_ptr<ClientThread>> workers;
  std::vector<std::thread> running;
  const auto connectStart = Clock::now();
  for (int t = 0; t < rc.threads; ++t) {
    // Adjoining slices that cover every client once, also when the division leaves a remainder:
    // 1000 clients on 3 threads give 0-333, 333-666 and 666-1000, the end not included.
    const size_t b = clients.size() * static_cast<size_t>(t) / static_cast<size_t>(rc.threads);
    const size_t e = clients.size() * static_cast<size_t>(t + 1) / static_cast<size_t>(rc.threads);
    // Held by pointer, so that the object a running thread uses stays where it is when the vector
    // grows.
    workers.push_back(std::make_unique<ClientThread>(sh, clients, b, e, 64));
    running.emplace_back([w = workers.back().get()] { w->Run(); });
  }
  const bool all =
      testsupport::WaitFor([&] { return sh.established.load() + sh.failed.load() >= n; }, std::chrono::seconds(120));
  std::printf("  connected %d of %d in %.1f s (%d failed)%s\n", sh.established.load(), n,
              std::chrono::duration<double>(Clock::now() - connectStart).count(), sh.failed.load(),
              all ? "" : " [gave up waiting]");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Two clocks for two purposes: the wall clock times t0 and t1 select events by their capturedAt,
  // while the steady clock measures the length of the window, which a correction of the wall clock
  // must not change.
  const int64_t t0 = wallNanos();
  const auto m0 = Clock::now();
  const ServiceStats s0 = readStats(pid);
  double peakLoad = bench::LoadAverage1();
  int64_t peakRss = 0;
  while (Clock::now() - m0 < std::chrono::duration<double>(rc.seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    peakLoad = std::max(peakLoad, bench::LoadAverage1());
    peakRss = std::max(peakRss, bench::VmRssKb(pid));
  }
  // The loop sleeps in steps of 500 ms and can run past the requested time. The CPU share is
  // therefore divided by the time measured here, not by rc.seconds.
  const ServiceStats s1 = readStats(pid);
  const double wall = std::chrono::duration<double>(Clock::now() - m0).count();
  const int64_t t1 = wallNanos();
  // Counted from the start of this process and over all its threads, so in a series of runs it
  // includes the earlier runs and the feeder.
  rusage selfBefore{};
  ::getrusage(RUSAGE_SELF, &selfBefore);
  // Events sampled up to t1 get a second more to arrive before the clients stop.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The clients go first. If the server were stopped before them, each open stream would be
  // recorded as closed by the service and its client as failed.
  sh.stop.store(true);
  for (auto& th : running) th.join();
  stopFeed.store(true);
  if (feeder.joinable()) feeder.join();
  const auto exitStatus = target.Stop();

  // Every broadcast sampled inside the window, from the union of what
  // the clients received.
  std::map<int64_t, std::vector<double>> perEvent;  // capturedAt -> latency (ms) per client that got it
  int streaming = 0;
  int64_t stateBytes = 0, stateFrames = 0, misframed = 0, keepAlives = 0, badStart = 0;
  // Failed clients are left out here, so that the others are judged by what a streaming client
  // should have got. The failure itself still makes the run incomplete, through streaming == n.
  for (const auto& c : clients) {
    if (c.failed) continue;
    ++streaming;
    stateBytes += c.stateBytes;
    // Counts all state events of the client, inside the window or not, as stateBytes does; the
    // mean size is then taken over the same set.
    stateFrames += static_cast<int64_t>(c.got.size());
    misframed += c.misframed;
    keepAlives += c.keepAlives;
    badStart += c.retries != 1;
    for (const auto& d : c.got) {
      if (d.capturedAt < t0 || d.capturedAt > t1) continue;
      perEvent[d.capturedAt].push_back(static_cast<double>(d.receivedAt - d.capturedAt) / 1e6);
    }
  }
  std::vector<double> firstClient, lastClient, medianClient, spacing;
  std::vector<std::pair<double, double>> slow;  // (seconds into the window, ms to the last client)
  size_t incomplete = 0;
  int64_t prev = 0;
  std::ofstream csv;
  if (!rc.csvPath.empty()) {
    // Asked before the file is opened, because opening it for appending creates it. The header
    // line is written once, however many runs add to the file.
    const bool fresh = !std::filesystem::exists(rc.csvPath);
    csv.open(rc.csvPath, std::ios::app);
    if (fresh) csv << "server,round,clients,captured_at_unix_ns,first_ms,median_ms,last_ms,received_by\n";
  }
  // The map is ordered by capturedAt, so the difference from the previous key is the spacing of
  // two neighbouring broadcasts. A prev of 0 marks the first, which has no spacing.
  for (auto& [at, lat] : perEvent) {
    if (static_cast<int>(lat.size()) < streaming) ++incomplete;
    firstClient.push_back(*std::min_element(lat.begin(), lat.end()));
    lastClient.push_back(*std::max_element(lat.begin(), lat.end()));
    medianClient.push_back(percentile(lat, 50));
    if (lastClient.back() > rc.slowMs) slow.emplace_back(static_cast<double>(at - t0) / 1e9, lastClient.back());
    if (csv.is_open()) {
      csv << server << ',' << round << ',' << n << ',' << at << ',' << firstClient.back() << ',' << medianClient.back()
          << ',' << lastClient.back() << ',' << lat.size() << '\n';
    }
    if (prev != 0) spacing.push_back(static_cast<double>(at - prev) / 1e6);
    prev = at;
  }
  // Clients that missed an event, and how many deliveries were missed.
  int64_t missedDeliveries = 0;
  int clientsMissing = 0;
  for (const auto& c : clients) {
    if (c.failed) continue;
    // A set counts an event received twice once, which the list sizes above cannot show. With
    // three clients, if one gets an event twice and another not at all, the event has three
    // latencies and looks complete, while the client without it is one short here.
    std::set<int64_t> mine;
    for (const auto& d : c.got) {
      if (d.capturedAt >= t0 && d.capturedAt <= t1) mine.insert(d.capturedAt);
    }
    const auto missed = static_cast<int64_t>(perEvent.size()) - static_cast<int64_t>(mine.size());
    missedDeliveries += missed;
    if (missed > 0) ++clientsMissing;
  }
  // Events a client got after a later one (by capturedAt).
  int64_t outOfOrder = 0;
  for (const auto& c : clients) {
    // The comparison adds 0 or 1. Because of <=, an event received twice in a row counts as out of
    // order too.
    for (size_t i = 1; i < c.got.size(); ++i) outOfOrder += c.got[i].capturedAt <= c.got[i - 1].capturedAt;
  }
  std::map<std::string, int> failures;
  for (const auto& c : clients) {
    if (c.failed) ++failures[c.why];
  }

  out.events = perEvent.size();
  // The main figures describe the last client of each event: p90 is the time within which nine out
  // of ten broadcasts had reached everybody.
  out.p50 = percentile(lastClient, 50);
  out.p90 = percentile(lastClient, 90);
  out.p99 = percentile(lastClient, 99);
  out.max = percentile(lastClient, 100);
  // Share of one core: 5 s of CPU time in a window of 20 s is 25%. A server with several busy
  // threads can exceed 100%.
  out.cpu = 100.0 * (s1.cpuSeconds - s0.cpuSeconds) / wall;
  out.loadEnd = bench::LoadAverage();
  out.stateBytes = stateFrames > 0 ? static_cast<double>(stateBytes) / static_cast<double>(stateFrames) : 0;
  out.head = sh.firstHead;
  out.streaming = streaming;
  out.missed = missedDeliveries;
  // The last condition matters: without any event in the window nothing can be missed or out of
  // order, and an empty run would pass as complete.
  out.complete = incomplete == 0 && missedDeliveries == 0 && outOfOrder == 0 && streaming == n && misframed == 0 &&
                 badStart == 0 && !perEvent.empty();

  std::printf(
      "  window %.1f s: %zu events (capturedAt spacing ms: min %.1f p50 %.1f p99 %.1f max %.1f; gaps "
      "over 150 ms: %zu)\n",
      wall, perEvent.size(), spacing.empty() ? 0 : *std::min_element(spacing.begin(), spacing.end()),
      percentile(spacing, 50), percentile(spacing, 99), percentile(spacing, 100),
      static_cast<size_t>(std::count_if(spacing.begin(), spacing.end(), [](double x) { return x > 150; })));
  std::printf(
      "  fan-out, capturedAt to last client (ms): p50 %.1f p90 %.1f p99 %.1f max %.1f; to the median client: "
      "p50 %.1f p90 %.1f; to the first client: p50 %.1f p90 %.1f max %.1f\n",
      out.p50, out.p90, out.p99, out.max, percentile(medianClient, 50), percentile(medianClient, 90),
      percentile(firstClient, 50), percentile(firstClient, 90), percentile(firstClient, 100));
  std::printf("  events over %.0f ms to the last client: %zu", rc.slowMs, slow.size());
  for (size_t i = 0; i < slow.size() && i < 40; ++i)
    std::printf("%s %.1f s (%.0f)", i ? "," : ":", slow[i].first, slow[i].second);
  std::printf("\n");
  std::printf(
      "  delivery: %d streaming clients; events not received by every client: %zu; clients missing an "
      "event: %d; deliveries missed: %lld; out of order: %lld\n",
      streaming, incomplete, clientsMissing, static_cast<long long>(missedDeliveries),
      static_cast<long long>(outOfOrder));
  std::printf(
      "  bytes: state chunk data %.0f bytes on average; keep-alive comments %lld; streams not opened by the retry "
      "line %lld; chunks not holding one frame %lld\n",
      out.stateBytes, static_cast<long long>(keepAlives), static_cast<long long>(badStart),
      static_cast<long long>(misframed));
  for (const auto& [why, k] : failures) std::printf("  clients failed: %d (%s)\n", k, why.c_str());
  std::printf(
      "  %s: CPU %.1f%% of one core, %lld threads; VmRSS %lld kB (peak %lld), Private_Dirty %lld kB, %lld fds; "
      "per client %.1f kB RSS, %.1f kB Private_Dirty\n",
      server.c_str(), out.cpu, static_cast<long long>(s1.threads), static_cast<long long>(s1.rssKb),
      static_cast<long long>(peakRss), static_cast<long long>(s1.privateDirtyKb), static_cast<long long>(s1.fds),
      static_cast<double>(s1.rssKb - idle.rssKb) / std::max(1, n),
      static_cast<double>(s1.privateDirtyKb - idle.privateDirtyKb) / std::max(1, n));
  std::printf(
      "  clients' own CPU so far %.1f s user + %.1f s system; load average at the end %s (1-min peak %.2f); "
      "exit status %d\n",
      static_cast<double>(selfBefore.ru_utime.tv_sec) + static_cast<double>(selfBefore.ru_utime.tv_usec) / 1e6,
      static_cast<double>(selfBefore.ru_stime.tv_sec) + static_cast<double>(selfBefore.ru_stime.tv_usec) / 1e6,
      out.loadEnd.c_str(), peakLoad, exitStatus.value_or(-1));
  if (server == "service") {
    const bool goal =
        !spacing.empty() && percentile(spacing, 100) < 150 && out.complete && out.p90 <= 50 && out.cpu <= 50;
    std::printf(
        "  goal (ticks on time, every event to every client in order, p90 to the last client at most 50 ms, "
        "service CPU at most 50%%): %s\n",
        goal ? "met" : "NOT met");
  }
  // Output to a file or pipe is buffered in full. Flushing after each run makes its result visible
  // while the next one is going on.
  std::fflush(stdout);
  return out;
}

// The summary for programs: a header line, then one line per run. head_id
// tells response heads apart (FNV-1a of the head's bytes): the same for two
// runs when both servers sent the same head.
void writeSummary(const std::string& path, const std::vector<RunResult>& results) {
  std::ofstream out(path, std::ios::trunc);
  out << "server\tclients\tround\tevents\tp50_ms\tp90_ms\tp99_ms\tmax_ms\tcpu_pct\tcomplete\tstreaming\tmissed\thead_"
         "id\n";
  for (const auto& x : results) {
    uint64_t id = 14695981039346656037ULL;
    // The cast keeps bytes above 127 from being sign-extended, which would flip the upper bits of
    // the hash.
    for (const char ch : x.head) id = (id ^ static_cast<unsigned char>(ch)) * 1099511628211ULL;
    char line[512];
    std::snprintf(line, sizeof line, "%s\t%d\t%d\t%zu\t%.2f\t%.2f\t%.2f\t%.2f\t%.1f\t%d\t%d\t%lld\t%016llx\n",
                  x.server.c_str(), x.clients, x.round, x.events, x.p50, x.p90, x.p99, x.max, x.cpu, x.complete ? 1 : 0,
                  x.streaming, static_cast<long long>(x.missed), static_cast<unsigned long long>(id));
    out << line;
  }
  // Stream errors stay silent until asked for. This check also covers a file that could not be
  // opened and lines that failed to write earlier.
  if (!out.flush()) throw std::runtime_error("cannot write the summary to " + path);
}

// Splits at every comma and keeps empty items: "a," gives "a" and "". Since the loop runs while at
// <= size, empty text gives one empty item, so the result is never empty and main may take the
// largest client count without a check.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at <= text.size();) {
    const size_t comma = std::min(text.find(',', at), text.size());
    out.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("rozi_fanout");
  auto& buildFlag = flags.Define("build", bench::DefaultBuildDir(), "build directory holding rozi");
  auto& floorFlag = flags.Define("floor", bench::DefaultBuildDir() + "/bench/rozi_fanout_floor",
                                 "the floor server (rozi_fanout_floor)");
  auto& serversFlag =
      flags.Define("servers", "service", "servers to run, in turns each round: service, floor or service,floor");
  auto& roundsFlag = flags.Define("rounds", "1", "rounds; each runs every server once (order alternating)");
  auto& clientsFlag = flags.Define("clients", "1000", "event-stream clients (comma-separated list: one run each)");
  auto& threadsFlag = flags.Define("threads", "2", "client threads (one epoll each)");
  auto& secondsFlag = flags.Define("seconds", "20", "measured window once every client is streaming");
  auto& feedFlag = flags.Define("feed", "1", "1: play a simulated race to the service meanwhile; 0: no telemetry");
  auto& slowFlag = flags.Define("slow-ms", "100", "list the events slower than this to the last client");
  auto& csvFlag = flags.Define("csv", "", "append every event's latencies to this CSV file");
  auto& summaryFlag =
      flags.Define("summary", "", "write the summary to this file too, tab-separated, one line per run (compare.sh)");
  if (const int status = bench::ParseDriverFlags(flags, argc, argv); status >= 0) return status;
  try {
    RunConfig rc;
    rc.buildDir = buildFlag;
    rc.floorBin = floorFlag;
    rc.csvPath = csvFlag;
    rc.summaryPath = summaryFlag;
    // At least one thread, as without any no client would be started and the run would wait out
    // its full connection time.
    rc.threads = std::max(1, number<int>(threadsFlag, "threads"));
    rc.seconds = number<double>(secondsFlag, "seconds");
    rc.feed = feedFlag == "1";
    rc.slowMs = number<double>(slowFlag, "slow-ms");
    const int rounds = std::max(1, number<int>(roundsFlag, "rounds"));
    const std::vector<std::string> servers = splitList(serversFlag);
    std::vector<int> counts;
    for (const auto& c : splitList(clientsFlag)) counts.push_back(number<int>(c, "clients"));

    // The clients' sockets, and the server's (it inherits this limit): one
    // per stream, plus what each build keeps in reserve. Raising the hard
    // limit needs root; without it the current hard limit is what there is.
    const int most = *std::max_element(counts.begin(), counts.end());
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // For 1000 clients this asks for 3024 descriptors. The hard limit is raised only when it is
    // below that; a higher one is left alone.
    const auto want = static_cast<rlim_t>(2 * most + 1024);
    if (lim.rlim_max < want) {
      rlimit raised{want, want};
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    // The soft limit is the one that is enforced, so it is lifted to whatever hard limit is now in
    // force. This has to happen before the first server starts, as a child takes over the limits
    // of its parent at that moment.
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(0, sizeof cpus, &cpus);
    std::printf(
        "rozi_fanout: %d cores online, %d in this process's affinity, client RLIMIT_NOFILE %llu, %d client "
        "threads\n",
        static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)), CPU_COUNT(&cpus),
        static_cast<unsigned long long>(lim.rlim_cur), rc.threads);
    for (const int n : counts) {
      // The 64 leave room for descriptors other than the clients' sockets. All counts are checked
      // before the first run, so a list with one count too large fails at once and not after
      // minutes of measuring.
      if (static_cast<rlim_t>(n) + 64 > lim.rlim_cur) throw std::runtime_error("RLIMIT_NOFILE too low for the clients");
    }

    std::vector<RunResult> results;
    for (const int n : counts) {
      for (int r = 1; r <= rounds; ++r) {
        std::vector<std::string> order = servers;
        // Alternating who goes first, so that neither always meets the
        // machine right after the other.
        if (r % 2 == 0) std::reverse(order.begin(), order.end());
        for (const auto& server : order) results.push_back(runOnce(rc, server, n, r));
      }
    }

    std::printf("\nsummary: capturedAt to the last client (ms), every round\n");
    std::printf("  %-8s %6s %5s %6s %7s %7s %7s %7s %6s %7s  %-8s %s\n", "server", "clients", "round", "events", "p50",
                "p90", "p99", "max", "CPU%", "bytes", "complete", "load average at start / end");
    for (const auto& x : results) {
      std::printf("  %-8s %6d %5d %6zu %7.1f %7.1f %7.1f %7.1f %6.1f %7.0f  %-8s %s / %s\n", x.server.c_str(),
                  x.clients, x.round, x.events, x.p50, x.p90, x.p99, x.max, x.cpu, x.stateBytes,
                  x.complete ? "yes" : "NO", x.loadStart.c_str(), x.loadEnd.c_str());
    }
    // The service against the floor of the same round.
    bool heads = true;
    // Pairs each service run with the floor run of the same client count and round, the two that
    // ran one after the other. The heads stay identical only if every such pair matches.
    for (const auto& a : results) {
      for (const auto& b : results) {
        if (a.server == "service" && b.server == "floor" && a.clients == b.clients && a.round == b.round) {
          heads = heads && a.head == b.head;
          std::printf(
              "  ratio service / floor, %d clients, round %d: p50 %.2f, p90 %.2f, p99 %.2f, max %.2f (goal: p90 "
              "within 1.1, p99 within 1.5: %s)\n",
              a.clients, a.round, a.p50 / b.p50, a.p90 / b.p90, a.p99 / b.p99, a.max / b.max,
              a.p90 <= 1.1 * b.p90 && a.p99 <= 1.5 * b.p99 && a.complete && b.complete ? "met" : "NOT met");
        }
      }
    }
    // Asked for only when both servers were run: heads starts out true, and without a pair to
    // compare it would report a match that was not tested.
    if (std::count(servers.begin(), servers.end(), "service") && std::count(servers.begin(), servers.end(), "floor")) {
      std::printf("  response heads of the service and the floor: %s\n", heads ? "identical" : "DIFFERENT");
    }
    // Written once, after the last run. If a run throws, no summary appears, while the CSV file
    // already holds the events of the runs that finished.
    if (!rc.summaryPath.empty()) writeSummary(rc.summaryPath, results);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rozi_fanout: %s\n", e.what());
    return 1;
  }
  return 0;
}
