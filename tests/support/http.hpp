// A minimal HTTP/1.1 client over a loopback TCP socket, for tests that must
// see the exact bytes a server sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace rozi::testsupport {

struct RawReply {
  bool ok = false;  // connected and read until the server closed
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// The value of the header name in the reply's head (the first, case as
// sent), or "<none>".
inline std::string Header(const RawReply& r, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const auto at = r.head.find(key);
  if (at == std::string::npos) return "<none>";
  const auto end = r.head.find("\r\n", at + key.size());
  return r.head.substr(at + key.size(), end - at - key.size());
}

// Sends request text as is (it must ask for "Connection: close") and reads
// until the server closes the connection or 10 seconds pass.
inline RawReply RawHttp(int port, const std::string& request) {
  RawReply r;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string all;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.ok = n == 0;
      break;
    }
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const auto split = all.find("\r\n\r\n");
  r.head = all.substr(0, split);
  if (split != std::string::npos) r.body = all.substr(split + 4);
  if (all.size() > 12) r.status = std::stoi(all.substr(9, 3));
  return r;
}

inline RawReply HttpGet(int port, const std::string& path, const std::string& method = "GET") {
  return RawHttp(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

}  // namespace rozi::testsupport
