// rozi_state_floor: the least a server can do to send the service's state
// document, to measure GET /api/state against. One thread, one epoll,
// non-blocking sockets on 127.0.0.1; every request head it reads (up to the
// blank line) is answered with the bytes of -reply, sent as they are: the
// status line, headers and body the service sent once, captured by
// bench/compare.sh. Connections are kept open for the next request, as the
// service keeps them (HTTP/1.1, no "Connection: close"); requests that arrive
// together are answered in order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.hpp"

namespace {

struct Conn {
  int fd = -1;
  std::string request;  // bytes read and not yet a whole head
  int owed = 0;         // replies due, the first of them from offset sent
  size_t sent = 0;
  bool writable = false;  // EPOLLOUT asked for
};

class Floor {
 public:
  Floor(int port, std::string reply) : reply_(std::move(reply)) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, SOMAXCONN) != 0) {
      std::fprintf(stderr, "rozi_state_floor: listen: %s\n", std::strerror(errno));
      std::exit(1);
    }
    add(listen_, EPOLLIN, kListenTag);

    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGINT);
    ::sigprocmask(SIG_BLOCK, &term, nullptr);
    signals_ = ::signalfd(-1, &term, SFD_NONBLOCK | SFD_CLOEXEC);
    add(signals_, EPOLLIN, kSignalTag);
  }

  void Run() {
    std::printf("rozi_state_floor listening on 127.0.0.1:%d, a reply of %zu bytes\n", localPort(), reply_.size());
    std::fflush(stdout);
    std::vector<epoll_event> evs(256);
    for (;;) {
      const int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        const uint64_t tag = evs[static_cast<size_t>(i)].data.u64;
        if (tag == kListenTag) {
          acceptAll();
        } else if (tag == kSignalTag) {
          return;
        } else {
          onConn(conns_[static_cast<size_t>(tag)], evs[static_cast<size_t>(i)].events);
        }
      }
    }
  }

 private:
  static constexpr uint64_t kListenTag = ~uint64_t{0};
  static constexpr uint64_t kSignalTag = ~uint64_t{0} - 1;
  static constexpr size_t kMostHead = 65536;

  void add(int fd, uint32_t events, uint64_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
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
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c = Conn{};
  }

  void onConn(Conn& c, uint32_t what) {
    if (c.fd < 0) return;
    if ((what & EPOLLERR) != 0) return close(c);
    if ((what & (EPOLLIN | EPOLLHUP)) != 0) {
      char buf[4096];
      for (;;) {
        const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
        if (r == 0) return close(c);
        if (r < 0) {
          if (errno == EAGAIN || errno == EINTR) break;
          return close(c);
        }
        c.request.append(buf, static_cast<size_t>(r));
      }
      for (size_t end; (end = c.request.find("\r\n\r\n")) != std::string::npos;) {
        c.request.erase(0, end + 4);
        ++c.owed;
      }
      if (c.request.size() > kMostHead) return close(c);
    }
    sendOwed(c);
  }

  // As much of the replies due as the socket takes; the rest once it has room.
  void sendOwed(Conn& c) {
    while (c.owed > 0) {
      const ssize_t w = ::send(c.fd, reply_.data() + c.sent, reply_.size() - c.sent, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return close(c);
        break;
      }
      c.sent += static_cast<size_t>(w);
      if (c.sent == reply_.size()) {
        c.sent = 0;
        --c.owed;
      }
    }
    const bool want = c.owed > 0;
    if (want != c.writable) {
      c.writable = want;
      epoll_event ev{};
      ev.events = want ? EPOLLIN | EPOLLOUT : EPOLLIN;
      ev.data.u64 = static_cast<uint64_t>(c.fd);
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    }
  }

  std::string reply_;
  int ep_ = -1, listen_ = -1, signals_ = -1;
  std::vector<Conn> conns_;  // by descriptor
};

}  // namespace

int main(int argc, char** argv) {
  rozi::base::FlagSet flags("rozi_state_floor");
  auto& portFlag = flags.Define("port", "0", "TCP port on 127.0.0.1 (0: any free one)");
  auto& replyFlag = flags.Define("reply", "", "file holding the whole reply: status line, headers, blank line, body");
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case rozi::base::FlagSet::Outcome::kHelp:
      return 0;
    case rozi::base::FlagSet::Outcome::kError:
      return 2;
    case rozi::base::FlagSet::Outcome::kOk:
      break;
  }
  std::ifstream in(replyFlag, std::ios::binary);
  std::string reply((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "rozi_state_floor: cannot read -reply %s\n", replyFlag.c_str());
    return 1;
  }
  if (replyFlag.empty() || reply.find("\r\n\r\n") == std::string::npos) {
    std::fprintf(stderr, "rozi_state_floor: -reply %s holds no HTTP reply head\n", replyFlag.c_str());
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  Floor floor(std::atoi(portFlag.c_str()), std::move(reply));
  floor.Run();
  return 0;
}
