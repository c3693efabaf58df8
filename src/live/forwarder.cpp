// Target resolution, the own-address refusal and the non-blocking sends of
// feed forwarding; see forwarder.hpp.
#include "live/forwarder.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/log.hpp"

namespace rozi::live {

struct Forwarder::Target {
  std::string name;
  base::UniqueFd fd;
  // Written by the intake only (load and store, no read-modify-write: there is
  // one writer), read by anyone.
  std::atomic<uint64_t> datagrams{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> errors{0};
  // The intake's own: the log rationing.
  uint64_t logged = 0;  // errors as of the last line
  int lastErrno = 0;
  base::MonoTime lastLine{};
  bool lined = false;
};

namespace {

void bump(std::atomic<uint64_t>& a, uint64_t by) {
  a.store(a.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

uint16_t portOf(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&s)->sin_port);
  if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&s)->sin6_port);
  return 0;
}

// The IPv4 address inside an IPv4 or IPv4-mapped IPv6 address (host order).
bool ipv4Of(const sockaddr* s, uint32_t& out) {
  if (s->sa_family == AF_INET) {
    out = ntohl(reinterpret_cast<const sockaddr_in*>(s)->sin_addr.s_addr);
    return true;
  }
  if (s->sa_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(s)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      uint32_t v = 0;
      std::memcpy(&v, a.s6_addr + 12, sizeof v);
      out = ntohl(v);
      return true;
    }
  }
  return false;
}

bool sameHost(const sockaddr* a, const sockaddr* b) {
  uint32_t va = 0;
  uint32_t vb = 0;
  if (ipv4Of(a, va) && ipv4Of(b, vb)) return va == vb;
  if (a->sa_family != AF_INET6 || b->sa_family != AF_INET6) return false;
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
}

// Whether a datagram sent to this address would reach a socket bound to the
// wildcard on this machine.
bool isThisMachine(const sockaddr_storage& target) {
  const auto* t = reinterpret_cast<const sockaddr*>(&target);
  uint32_t v4 = 0;
  if (ipv4Of(t, v4)) {
    if ((v4 >> 24) == 127 || v4 == INADDR_ANY) return true;
  } else if (t->sa_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(t)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr != nullptr && (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6)) {
      found = sameHost(i->ifa_addr, t);
    }
  }
  ::freeifaddrs(list);
  return found;
}

// The port of the listen address, or 0 when it has none that parses (the
// intake then fails to listen and says why).
uint16_t listenPort(std::string_view udpAddress) {
  auto hp = base::SplitHostPort(udpAddress);
  if (!hp) return 0;
  unsigned port = 0;
  const auto& text = hp->second;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port > 65535) return 0;
  return static_cast<uint16_t>(port);
}

}  // namespace

base::Result<std::vector<ForwardTarget>> ResolveForwardTargets(const std::vector<std::string>& targets,
                                                               std::string_view udpAddress) {
  const uint16_t ownPort = listenPort(udpAddress);
  std::vector<ForwardTarget> out;
  out.reserve(targets.size());
  for (const auto& name : targets) {
    auto addrs = base::ResolveTargetAddress("forward udp", name, SOCK_DGRAM);
    if (!addrs) return addrs.error();
    const base::SocketAddress& first = addrs->front();
    if (ownPort != 0 && portOf(first.addr) == ownPort && isThisMachine(first.addr)) {
      return base::Error{"forward udp " + name + ": this is the collector's own UDP address (" +
                         std::string(udpAddress) + "); forwarding to it would loop"};
    }
    out.push_back(ForwardTarget{name, first});
  }
  return out;
}

base::Result<std::unique_ptr<Forwarder>> Forwarder::Open(std::vector<ForwardTarget> targets) {
  auto opened = std::make_unique<Target[]>(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    const auto& t = targets[i];
    base::UniqueFd fd(::socket(t.address.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return base::SysError("forward udp " + t.name + ": socket", errno);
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
    // The per-datagram case is one comparison.
    if (t.errors.load(std::memory_order_relaxed) != t.logged) logDue(t, now);
  }
}

void Forwarder::logDue(Target& t, base::MonoTime now) {
  if (t.lined && now - t.lastLine < kForwardLogInterval) return;
  const uint64_t errors = t.errors.load(std::memory_order_relaxed);
  const uint64_t count = errors - t.logged;
  t.logged = errors;
  t.lastLine = now;
  t.lined = true;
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
