// The non-blocking sends of feed forwarding; see forwarder.hpp.
#include "live/forwarder.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/log.hpp"
#include "base/loss_log.hpp"

namespace rozi::live {

struct Forwarder::Target {
  std::string name;
  base::UniqueFd fd;
  // Written by the intake only (load and store, no read-modify-write: there is
  // one writer), read by anyone.
  std::atomic<uint64_t> datagrams{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> errors{0};
  // The intake's own: the last send's error and the log rationing.
  int lastErrno = 0;
  base::LossLog errorLog;
};

namespace {

void bump(std::atomic<uint64_t>& a, uint64_t by) {
  a.store(a.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

}  // namespace

base::Result<std::unique_ptr<Forwarder>> Forwarder::Open(std::vector<config::ForwardTarget> targets) {
  auto opened = std::make_unique<Target[]>(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    const auto& t = targets[i];
    base::UniqueFd fd(::socket(t.address.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return base::SysError("forward udp " + t.name + ": socket", errno);
    // A LAN's broadcast address is a fair target (every app on the LAN hears
    // the game); without this the kernel refuses to connect to it.
    const int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
      return base::SysError("forward udp " + t.name + ": setsockopt", errno);
    }
    // Connected, so that the kernel reports this target's ICMP errors on this
    // socket's next send, and the send needs no address.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&t.address.addr), t.address.len) != 0) {
      return base::SysError("forward udp " + t.name + ": connect", errno);
    }
    opened[i].name = t.name;
    opened[i].fd = std::move(fd);
  }
  return std::unique_ptr<Forwarder>(new Forwarder(std::move(opened), targets.size()));
}

Forwarder::Forwarder(std::unique_ptr<Target[]> targets, size_t size) : targets_(std::move(targets)), size_(size) {}

Forwarder::~Forwarder() = default;

void Forwarder::Send(std::span<const uint8_t> datagram, base::MonoTime now) {
  for (size_t i = 0; i < size_; ++i) {
    Target& t = targets_[i];
    const ssize_t n = ::send(t.fd.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(datagram.size())) {
      bump(t.datagrams, 1);
      bump(t.bytes, datagram.size());
    } else {
      t.lastErrno = n < 0 ? errno : EMSGSIZE;
      bump(t.errors, 1);
    }
    if (const uint64_t count = t.errorLog.TakeDueLine(t.errors.load(std::memory_order_relaxed), now); count > 0) {
      logErrors(t, count);
    }
  }
}

void Forwarder::logErrors(const Target& t, uint64_t count) {
  base::LogLine(base::SysError("forward udp " + t.name + ": " + std::to_string(count) +
                                   (count == 1 ? " datagram" : " datagrams") + " not sent, last error",
                               t.lastErrno)
                    .text);
}

const std::string& Forwarder::Name(size_t i) const { return targets_[i].name; }

ForwardCounts Forwarder::Counts(size_t i) const {
  const Target& t = targets_[i];
  return ForwardCounts{t.datagrams.load(std::memory_order_relaxed), t.bytes.load(std::memory_order_relaxed),
                       t.errors.load(std::memory_order_relaxed)};
}

}  // namespace rozi::live
