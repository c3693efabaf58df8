// A UDP receiver on a loopback port of its own, for tests that check what a
// program sends: the datagrams, in the order they came, taken one at a time
// (Next) or gathered by a thread of its own (Collect); or never read at all,
// a target whose queue fills and then drops everything.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.hpp"

namespace rozi::testsupport {

class UdpReceiver {
 public:
  using Datagram = std::vector<uint8_t>;
  // Room for everything a test sends before it reads.
  static constexpr int kRoomy = 8 << 20;

  // bufferBytes: the socket's receive buffer, past net.core.rmem_max where the
  // test may (CAP_NET_ADMIN); 0: the system's default.
  explicit UdpReceiver(int bufferBytes = kRoomy) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (bufferBytes > 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes) != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    }
    try {
      port_ = BindLoopback(fd_, "udp receiver");
    } catch (...) {
      if (fd_ >= 0) ::close(fd_);
      throw;
    }
  }
  ~UdpReceiver() {
    if (collector_.joinable()) {
      collector_.request_stop();
      collector_.join();
    }
    ::close(fd_);
  }
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next datagram, or none within the bound (0: only one already here).
  // Not while collecting.
  std::optional<Datagram> Next(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return std::nullopt;
    Datagram buf(70000);  // more than the largest UDP payload
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  // From now on a thread of its own takes every datagram as it comes, until
  // the receiver goes.
  void Collect() {
    collector_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto d = Next(std::chrono::milliseconds(50));
        if (!d) continue;
        std::lock_guard lock(mu_);
        got_.push_back(std::move(*d));
      }
    });
  }
  // What the collecting thread has taken so far.
  std::vector<Datagram> Received() {
    std::lock_guard lock(mu_);
    return got_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  int fd_;
  int port_ = 0;
  std::mutex mu_;  // guards got_
  std::vector<Datagram> got_;
  std::jthread collector_;
};

}  // namespace rozi::testsupport
