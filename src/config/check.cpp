// The checks of a configuration; see check.hpp.
#include "config/check.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace rozi::config {

namespace {

// The port in host order, or 0 for a family that is not IP.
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
      // A mapped address carries the IPv4 address in the last four of its 16 bytes, in network
      // order.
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
  // Mixed families can match only through their IPv4 form. Otherwise both must be IPv6, and just
  // the address bytes are compared, not port or scope.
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
  // When the interfaces cannot be listed, the target counts as another machine and is accepted.
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // An interface entry may have no address or one of another family, such as a link-layer one.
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
  // Only the port matters here; the host part of the listen address plays no role in the loop
  // check.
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
  // A result of 0 turns the loop check off for every target.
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

// Stops at the first problem, so one error is reported at a time.
base::Result<std::vector<ForwardTarget>> CheckConfig(const Config& cfg) {
  // The resolved listen addresses are discarded; only failure counts here.
  if (auto addrs = base::ResolveListenAddress("listen udp", cfg.UDPAddress, SOCK_DGRAM); !addrs) {
    return base::Error{"udpAddress: " + addrs.error().text};
  }
  if (auto addrs = base::ResolveListenAddress("listen tcp", cfg.HTTPAddress, SOCK_STREAM); !addrs) {
    return base::Error{"httpAddress: " + addrs.error().text};
  }
  // Checked before resolving, so an overlong list costs no lookups. Its error already starts with
  // the key, so none is added.
  if (auto st = CheckForwardCount(cfg); !st) return st.error();
  auto targets = ResolveForwardTargets(cfg.ForwardTo, cfg.UDPAddress);
  if (!targets) return base::Error{"forwardTo: " + targets.error().text};
  return targets;
}

}  // namespace rozi::config
