// Network address text: "host:port" splitting and resolution to socket
// addresses, for everything that listens (the UDP intake, the HTTP server) and
// everything that sends (rozi-sim, rozi-cap replay): one set of accepted forms
// and one wording of errors.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace rozi::base {

// Splits "host:port", "[v6]:port" or ":port". Fails on anything else.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

struct SocketAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

// The addresses to bind for "host:port" with the given socket type. An empty
// host gives the IPv6 wildcard (dual-stack) followed by the IPv4 one. Errors
// read "<network> <address>: <problem>", e.g. "listen udp x:1: invalid port".
Result<std::vector<SocketAddress>> ResolveListenAddress(std::string_view network, std::string_view address,
                                                        int socketType);

// The addresses to send to for "host:port" with the given socket type, in the
// resolver's order of preference. An empty host is this machine (127.0.0.1).
// Errors read as for ResolveListenAddress, e.g. "send udp x:1: invalid port".
Result<std::vector<SocketAddress>> ResolveTargetAddress(std::string_view network, std::string_view address,
                                                        int socketType);

}  // namespace rozi::base
