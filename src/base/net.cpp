// Address splitting and resolution; see net.hpp.
#include "base/net.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace rozi::base {

// The last colon separates host from port, so an IPv6 host must be bracketed. "[::1]:80" gives
// "::1" and "80", while "::1:80" is refused because its host part still holds colons. The port
// text may be anything here, even empty; parseAddress checks it.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error{"address " + std::string(address) + ": missing port in address"};
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // A bracketed address without a port also ends here: "[::1]" splits at its last inner colon
    // into "[:" and "1]", and the host part lacks its closing bracket.
    if (host.size() < 2 || host.back() != ']') {
      return Error{"address " + std::string(address) + ": missing ']' in address"};
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Error{"address " + std::string(address) + ": too many colons in address"};
  }
  return std::pair{std::string(host), std::string(port)};
}

namespace {

// The port of "host:port" as a number: decimal digits only, at most 65535.
// The same text is what getaddrinfo then reads as a numeric service.
bool parsePort(const std::string& text, unsigned& port) {
  // For an unsigned target from_chars accepts no sign and no leading space. Comparing end with the
  // end of the text refuses trailing characters, as in "80x"; 99999 parses but fails the 65535
  // limit.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && port <= 65535;
}

Result<std::vector<SocketAddress>> lookup(const std::string& what, const std::string& host, const std::string& port,
                                          int socketType, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socketType;
  // AI_NUMERICSERV keeps the port from being looked up as a service name.
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Error{what + ": lookup " + host + ": " + gai_strerror(rc)};
  std::vector<SocketAddress> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    SocketAddress s;
    // sockaddr_storage is large enough for either IP family, and copying lets the list be freed
    // before returning. len keeps the family's real size.
    std::memcpy(&s.addr, ai->ai_addr, ai->ai_addrlen);
    s.len = ai->ai_addrlen;
    s.family = ai->ai_family;
    out.push_back(s);
  }
  ::freeaddrinfo(res);
  // Success therefore means at least one address, which lets ResolveForwardTargets call front()
  // unchecked.
  if (out.empty()) return Error{what + ": lookup " + host + ": no address"};
  return out;
}

// The port is kept twice: portText goes to getaddrinfo, the number fills the wildcard addresses
// built by hand.
struct HostPort {
  std::string host;
  std::string portText;
  unsigned port = 0;
};

// The host and the checked port of address, with errors worded as
// "<network> <address>: <problem>".
Result<HostPort> parseAddress(const std::string& what, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Error{what + ": " + hp.error().text};
  HostPort out{std::move(hp->first), std::move(hp->second)};
  if (!parsePort(out.portText, out.port)) return Error{what + ": invalid port \"" + out.portText + "\""};
  return out;
}

}  // namespace

// The network name only words the errors. A named host goes through lookup; an empty one is
// answered without the resolver.
Result<std::vector<SocketAddress>> ResolveListenAddress(std::string_view network, std::string_view address,
                                                        int socketType) {
  const std::string what = std::string(network) + " " + std::string(address);
  auto parsed = parseAddress(what, address);
  if (!parsed) return parsed.error();
  const auto& [host, portText, port] = *parsed;
  std::vector<SocketAddress> out;
  if (host.empty()) {
    SocketAddress v6;
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&v6.addr);
    a6->sin6_family = AF_INET6;
    // The cast loses nothing, since parsePort allows at most 65535. Socket addresses hold the port
    // in network byte order.
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    a6->sin6_addr = in6addr_any;
    v6.len = sizeof(sockaddr_in6);
    v6.family = AF_INET6;
    out.push_back(v6);
    SocketAddress v4;
    auto* a4 = reinterpret_cast<sockaddr_in*>(&v4.addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4.len = sizeof(sockaddr_in);
    v4.family = AF_INET;
    out.push_back(v4);
    return out;
  }
  return lookup(what, host, portText, socketType, AI_PASSIVE);
}

// Shares parsing and lookup with ResolveListenAddress, differing in the flags and in what an empty
// host means.
Result<std::vector<SocketAddress>> ResolveTargetAddress(std::string_view network, std::string_view address,
                                                        int socketType) {
  const std::string what = std::string(network) + " " + std::string(address);
  auto parsed = parseAddress(what, address);
  if (!parsed) return parsed.error();
  const auto& [host, portText, port] = *parsed;
  // A bare ":port" means this machine, as IPv4 loopback: that reaches a
  // receiver on 127.0.0.1 as well as one on every address.
  return lookup(what, host.empty() ? "127.0.0.1" : host, portText, socketType, 0);
}

}  // namespace rozi::base
