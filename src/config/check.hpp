// The checks a configuration must pass before it is saved or run. setup, run
// and the local API's save apply this one function, so that nothing one of
// them accepts is refused by another (a saved file the service then refuses
// to start with would leave a box without its dashboard until someone edits
// the file by hand).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/net.hpp"
#include "config/config.hpp"

namespace rozi::config {

struct ForwardTarget {
  std::string name;  // as configured, e.g. "192.168.1.20:20777"
  base::SocketAddress address;
};

// Resolves each target once, in order, to the resolver's first address. Errors
// name the target: "forward udp <target>: <problem>". A target at the port of
// udpAddress on an address of this machine (loopback, the wildcard or any
// interface's address) is refused, since the collector would receive its own
// copies again, one more on each pass.
base::Result<std::vector<ForwardTarget>> ResolveForwardTargets(const std::vector<std::string>& targets,
                                                               std::string_view udpAddress);

// Checks a normalised configuration: the form of both listen addresses (not
// whether they are free: that is known only when the service binds them), the
// number of forwarding targets, and each target as ResolveForwardTargets
// does. Errors start with the key, then the reason:
// "udpAddress: listen udp 127.0.0.1:99999: invalid port \"99999\"". Gives the resolved
// targets, for the service to open.
base::Result<std::vector<ForwardTarget>> CheckConfig(const Config& cfg);

}  // namespace rozi::config
