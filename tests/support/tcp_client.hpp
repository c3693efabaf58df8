// A raw TCP connection to a loopback server that the test drives byte by
// byte: what it sends, what has come back so far, and whether the server has
// let go. For tests that must see the exact bytes and the moment of a close,
// which a whole-reply client (http.hpp) hides.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace rozi::testsupport {

class TcpClient {
 public:
  // rcvbuf > 0: a receive buffer that small, for a reader that stalls.
  explicit TcpClient(int port, int rcvbuf = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TcpClient() { Close(); }
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool connected() const { return connected_; }
  // Whether the server has closed (or reset) the connection.
  bool closed() const { return closed_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends all of s, unless the server has gone.
  void Send(const std::string& s) {
    for (size_t sent = 0; sent < s.size();) {
      const ssize_t n = ::send(fd_, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  // Reads until the text holds what, or the server closes, or the bound passes.
  bool ReadUntil(const std::string& what, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (data_.find(what) == std::string::npos && !closed_ && ReadSome(until)) {
    }
    return data_.find(what) != std::string::npos;
  }
  // Reads until the server closes (true) or the bound passes (false).
  bool ReadToEnd(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!closed_ && ReadSome(until)) {
    }
    return closed_;
  }
  // Waits until some bytes are ready, without reading them.
  bool WaitReadable(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
  }
  // Waits until `until` for bytes and reads what is there; false once the
  // time is up or the server has closed.
  bool ReadSome(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;  // an orderly close or a reset: either way the server let go
      return false;
    }
    data_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Everything received so far.
  const std::string& Data() const { return data_; }
  // What follows the head of the reply, or "" before the head is complete.
  std::string Body() const {
    const auto at = data_.find("\r\n\r\n");
    return at == std::string::npos ? "" : data_.substr(at + 4);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string data_;
};

}  // namespace rozi::testsupport
