// rozi_fanout_floor: the least a server can do to send the service's event
// stream to many clients, to measure the service's fan-out against. One
// thread, one epoll, no Beast, no hub, no helpers: it accepts connections on
// 127.0.0.1, answers GET /events with the service's exact response head and
// first chunk ("retry: 1000"), and every 100 ms sends one "event: state" chunk
// to every stream with one send each, plus the ": keepalive" comment chunk
// every 15 s from a stream's start, as the service does. The sample is made
// the service's way: a simulated race applied to a LiveState by the decoder
// and encoded by the telemetry encoder, so each event carries the same JSON
// (same keys, same size within a few bytes) as the service's.
//
// A client that does not take a whole send gets the rest when its socket has
// room (EPOLLOUT); while it still holds four events unsent, newer events skip
// it, as the service's queue of four does. rozi_fanout runs it with -servers
// floor (or service,floor) and reads it with the same client as the service.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.hpp"
#include "base/time.hpp"
#include "simgame/sim_game.hpp"
#include "telemetry/decoder.hpp"
#include "telemetry/live_state.hpp"

namespace {

using namespace rozi;

// The service's reply head for GET /events, byte for byte: its security
// headers (httpapi::SetSecurityHeaders), the event stream's (events.cpp), and
// Beast's chunked framing.
constexpr std::string_view kHead =
    "HTTP/1.1 200 OK\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Content-Security-Policy: default-src 'self'; style-src 'self'; script-src 'self'; connect-src 'self'\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache\r\n"
    "X-Accel-Buffering: no\r\n"
    "Transfer-Encoding: chunked\r\n"
    "\r\n";

// One chunk of the chunked transfer coding: size in hex, CRLF, data, CRLF.
std::string chunk(std::string_view data) {
  char size[20];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size, static_cast<size_t>(n));
  out.append(data);
  out.append("\r\n");
  return out;
}

int64_t monoNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Conn {
  int fd = -1;
  bool streaming = false;
  std::string request;  // until the blank line
  std::string pending;  // bytes the socket did not take yet
  int pendingEvents = 0;
  int64_t nextKeepAlive = 0;
};

class Floor {
 public:
  Floor(int port, int periodMs, int keepAliveMs)
      : periodNs_(int64_t{periodMs} * 1'000'000), keepAliveNs_(int64_t{keepAliveMs} * 1'000'000) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, SOMAXCONN) != 0) {
      std::fprintf(stderr, "rozi_fanout_floor: listen: %s\n", std::strerror(errno));
      std::exit(1);
    }
    add(listen_, EPOLLIN, kListenTag);

    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    itimerspec its{};
    its.it_interval.tv_sec = periodMs / 1000;
    its.it_interval.tv_nsec = static_cast<long>(periodMs % 1000) * 1'000'000;
    its.it_value = its.it_interval;
    ::timerfd_settime(timer_, 0, &its, nullptr);
    add(timer_, EPOLLIN, kTimerTag);

    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGINT);
    ::sigprocmask(SIG_BLOCK, &term, nullptr);
    signals_ = ::signalfd(-1, &term, SFD_NONBLOCK | SFD_CLOEXEC);
    add(signals_, EPOLLIN, kSignalTag);

    simgame::SimOptions o;
    o.SessionUID = 98'765'432'109'876'543ULL;
    game_ = std::make_unique<simgame::SimGame>(o);
    framesPerTick_ = std::max<uint32_t>(1, o.Rate * static_cast<uint32_t>(periodMs) / 1000);
    keepAliveChunk_ = chunk(": keepalive\n\n");
    retryChunk_ = chunk("retry: 1000\n\n");
  }

  void Run() {
    std::printf("rozi_fanout_floor listening on 127.0.0.1:%d\n", localPort());
    std::fflush(stdout);
    std::vector<epoll_event> evs(1024);
    for (;;) {
      const int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        const uint64_t tag = evs[static_cast<size_t>(i)].data.u64;
        const uint32_t what = evs[static_cast<size_t>(i)].events;
        if (tag == kListenTag) {
          acceptAll();
        } else if (tag == kTimerTag) {
          uint64_t expirations = 0;
          [[maybe_unused]] auto r = ::read(timer_, &expirations, sizeof expirations);
          tick();
        } else if (tag == kSignalTag) {
          return;
        } else {
          onConn(static_cast<size_t>(tag), what);
        }
      }
    }
  }

 private:
  static constexpr uint64_t kListenTag = ~uint64_t{0};
  static constexpr uint64_t kTimerTag = ~uint64_t{0} - 1;
  static constexpr uint64_t kSignalTag = ~uint64_t{0} - 2;
  static constexpr int kMostPendingEvents = 4;

  void add(int fd, uint32_t events, uint64_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  void modify(const Conn& c, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = static_cast<uint64_t>(c.fd);
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  int localPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  void acceptAll() {
    for (;;) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      // Asio sets no socket options on an accepted socket either.
      if (static_cast<size_t>(fd) >= conns_.size()) conns_.resize(static_cast<size_t>(fd) + 1);
      conns_[static_cast<size_t>(fd)] = Conn{};
      conns_[static_cast<size_t>(fd)].fd = fd;
      add(fd, EPOLLIN, static_cast<uint64_t>(fd));
    }
  }

  void close(Conn& c) {
    if (c.streaming) streams_.erase(std::find(streams_.begin(), streams_.end(), c.fd));
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c = Conn{};
  }

  void onConn(size_t slot, uint32_t what) {
    Conn& c = conns_[slot];
    if (c.fd < 0) return;
    if ((what & (EPOLLERR | EPOLLHUP)) != 0) return close(c);
    if ((what & EPOLLIN) != 0) {
      char buf[4096];
      for (;;) {
        const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
        if (r == 0) return close(c);
        if (r < 0) {
          if (errno == EAGAIN || errno == EINTR) break;
          return close(c);
        }
        if (c.streaming) continue;  // what a streaming client sends is ignored
        c.request.append(buf, static_cast<size_t>(r));
        if (c.request.size() > 65536) return close(c);
      }
      if (!c.streaming && c.request.find("\r\n\r\n") != std::string::npos) {
        if (c.request.compare(0, 12, "GET /events ") != 0) {
          static constexpr std::string_view kNotFound =
              "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          [[maybe_unused]] auto w = ::send(c.fd, kNotFound.data(), kNotFound.size(), MSG_NOSIGNAL);
          return close(c);
        }
        c.request.clear();
        c.request.shrink_to_fit();
        c.streaming = true;
        c.nextKeepAlive = monoNanos() + keepAliveNs_;
        streams_.push_back(c.fd);
        std::string first(kHead);
        first += retryChunk_;
        if (!write(c, first)) return;
      }
    }
    if ((what & EPOLLOUT) != 0 && !c.pending.empty()) {
      const ssize_t w = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
      if (w < 0 && errno != EAGAIN) return close(c);
      if (w > 0) c.pending.erase(0, static_cast<size_t>(w));
      if (c.pending.empty()) {
        c.pendingEvents = 0;
        modify(c, EPOLLIN);
      }
    }
  }

  // Sends bytes now, keeping what the socket does not take; false if the
  // connection was closed.
  bool write(Conn& c, std::string_view bytes) {
    if (!c.pending.empty()) {
      c.pending.append(bytes);
      return true;
    }
    const ssize_t w = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w < 0 && errno != EAGAIN) {
      close(c);
      return false;
    }
    const size_t took = w > 0 ? static_cast<size_t>(w) : 0;
    if (took < bytes.size()) {
      c.pending.assign(bytes.substr(took));
      modify(c, EPOLLIN | EPOLLOUT);
    }
    return true;
  }

  void tick() {
    // The service's sampler: the latest state, stamped now, encoded once.
    for (uint32_t i = 0; i < framesPerTick_; ++i) {
      game_->Step([&](std::span<const uint8_t> d) { telemetry::applyPacket(state_, d, base::WallNow()); });
    }
    telemetry::Sample s;
    s.CapturedAt = base::WallNow();
    s.State = state_;
    s.State.Connected = true;
    const telemetry::SharedSample e = telemetry::MakeSharedSample(std::move(s));
    std::string data = "event: state\ndata: ";
    data += e->json;
    data += "\n\n";
    const std::string event = chunk(data);
    const int64_t now = monoNanos();
    // A copy: a failed send closes its stream, which edits streams_.
    walk_.assign(streams_.begin(), streams_.end());
    for (const int fd : walk_) {
      Conn& c = conns_[static_cast<size_t>(fd)];
      if (c.fd < 0) continue;
      if (c.pendingEvents >= kMostPendingEvents) continue;
      if (now >= c.nextKeepAlive) {
        c.nextKeepAlive += keepAliveNs_;
        if (!write(c, keepAliveChunk_)) continue;
      }
      if (!c.pending.empty()) ++c.pendingEvents;
      write(c, event);
    }
  }

  int64_t periodNs_;
  int64_t keepAliveNs_;
  int ep_ = -1, listen_ = -1, timer_ = -1, signals_ = -1;
  std::vector<Conn> conns_;  // by descriptor
  std::vector<int> streams_;
  std::vector<int> walk_;
  std::unique_ptr<simgame::SimGame> game_;
  uint32_t framesPerTick_ = 6;
  telemetry::LiveState state_;
  std::string keepAliveChunk_, retryChunk_;
};

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("rozi_fanout_floor");
  auto& portFlag = flags.Define("port", "0", "TCP port on 127.0.0.1 (0: any free one)");
  auto& periodFlag = flags.Define("period-ms", "100", "one event every this many milliseconds");
  auto& keepAliveFlag = flags.Define("keepalive-ms", "15000", "a keep-alive comment per stream this often");
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case base::FlagSet::Outcome::kHelp:
      return 0;
    case base::FlagSet::Outcome::kError:
      return 2;
    case base::FlagSet::Outcome::kOk:
      break;
  }
  std::signal(SIGPIPE, SIG_IGN);
  Floor floor(std::atoi(portFlag.c_str()), std::max(1, std::atoi(periodFlag.c_str())),
              std::max(1, std::atoi(keepAliveFlag.c_str())));
  floor.Run();
  return 0;
}
