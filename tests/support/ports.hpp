// Loopback ports for tests, without "bind, close and hope": a program under
// test binds port 0 and the test reads the port it got from /proc; a port the
// test needs busy or refusing stays held by the test for as long as it is
// needed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace rozi::testsupport {

// The port of the one IPv4 socket of process pid (this process too) bound to
// 127.0.0.1 that waits for peers: listening, for SOCK_STREAM; not connected,
// for SOCK_DGRAM. 0 while there is none, -1 if there are several. Sockets a
// process connects to others (forwarding, uploads) do not count.
inline int LoopbackPortOf(pid_t pid, int type) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkEc;
    const std::string target = std::filesystem::read_symlink(it->path(), linkEc).string();
    if (!linkEc && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  // Lines of /proc/PID/net/{tcp,udp}: "sl local rem st tx:rx tr:when retrnsmt
  // uid timeout inode ...", addresses as hex "ADDR:PORT" with ADDR as the
  // kernel holds it (network order read as a host integer).
  std::ifstream table(proc + (type == SOCK_STREAM ? "/net/tcp" : "/net/udp"));
  std::string line;
  std::getline(table, line);
  int found = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (!inodes.count(inode) || local.size() != 13) continue;
    const bool waiting = type == SOCK_STREAM ? state == "0A" : remote == "00000000:0000";
    if (!waiting || std::stoul(local.substr(0, 8), nullptr, 16) != htonl(INADDR_LOOPBACK)) continue;
    if (found != 0) return -1;
    found = static_cast<int>(std::stoul(local.substr(9), nullptr, 16));
  }
  return found;
}

// Binds the socket fd to 127.0.0.1 on a port the kernel picks, and returns
// that port; throws, saying what it was for, when it cannot.
inline int BindLoopback(int fd, const std::string& what) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error(what + ": " + std::system_category().message(errno));
  }
  return ntohs(a.sin_port);
}

// A port that was free a moment ago (type: SOCK_STREAM or SOCK_DGRAM). Only
// for a program that must bind the same chosen port again and again (one
// restarted while its peer keeps sending): anywhere else, bind port 0 and
// read the port with LoopbackPortOf, or hold it with HeldPort.
inline int FreePort(int type = SOCK_STREAM) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  try {
    const int port = BindLoopback(fd, "free port");
    ::close(fd);
    return port;
  } catch (...) {
    if (fd >= 0) ::close(fd);
    throw;
  }
}

// A loopback port the test holds while this lives, so nothing else can bind
// it. kBusy: taken and open (a TCP listener whose connections are never
// accepted; a UDP socket never read), for "address already in use". kRefusing:
// every peer is turned away, as by a port nobody listens on (TCP: bound, not
// listening, so a connect is reset; UDP: connected to itself, so the kernel
// answers everyone else with "port unreachable").
class HeldPort {
 public:
  enum class Kind { kBusy, kRefusing };

  HeldPort(int type, Kind kind) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    try {
      port_ = BindLoopback(fd_, "held port");
    } catch (...) {
      if (fd_ >= 0) ::close(fd_);
      throw;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = kind == Kind::kBusy  ? type != SOCK_STREAM || ::listen(fd_, 1) == 0
                    : type == SOCK_DGRAM ? ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
                                         : true;
    if (!ok) {
      const int err = errno;
      ::close(fd_);
      throw std::runtime_error("held port: " + std::system_category().message(err));
    }
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace rozi::testsupport
