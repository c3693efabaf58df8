// The UDP intake loop: receives the game's datagrams, applies each to the
// live state under the runtime lock, then records it in the capture spool
// outside that lock. One datagram at a time, in arrival order.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "base/fs.hpp"
#include "base/net.hpp"
#include "live/runtime.hpp"
#include "spool/spool.hpp"
#include "telemetry/decoder.hpp"

namespace rozi::live {

namespace {

constexpr size_t kReceiveBuffer = 65535;

base::Result<base::UniqueFd> openUdp(const std::string& address) {
  auto addrs = base::ResolveListenAddress("listen udp", address, SOCK_DGRAM);
  if (!addrs) return addrs.error();
  std::string last;
  for (const auto& a : *addrs) {
    base::UniqueFd fd(::socket(a.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      last = base::SysError("socket", errno).text;
      continue;
    }
    if (a.family == AF_INET6) {
      // The wildcard takes IPv4 datagrams too.
      const int off = 0;
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
      last = base::SysError("bind", errno).text;
      continue;
    }
    return fd;
  }
  return base::Error{"listen udp " + address + ": " + last};
}

}  // namespace

void Runtime::udpLoop(std::stop_token stop, std::string address) {
  auto sock = openUdp(address);
  if (!sock) {
    setError(sock.error());
    return;
  }
  const int fd = sock->get();
  {
    // Ends a pending receive at once on cancellation: after shutdown the
    // receive returns 0 and the loop sees the stop request.
    std::stop_callback closer(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });

    // The datagram is used in place: the decoder and the spool are done with
    // it before the next receive, and neither keeps it.
    std::vector<uint8_t> buf(kReceiveBuffer);
    std::string name;
    name.reserve(32);
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (stop.stop_requested()) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        setError(base::SysError("read udp " + address, errno));
        break;
      }
      const std::span<const uint8_t> datagram(buf.data(), static_cast<size_t>(n));
      const base::TimePoint receivedAt = base::TimePoint::Now();
      {
        std::unique_lock lock(mu);
        const auto applied = telemetry::applyPacket(state, datagram, receivedAt.wall);
        if (!state.SessionUID.empty()) {
          name.assign(state.SessionUID);
        } else if (!applied.Header.SessionUID.empty()) {
          name.assign(applied.Header.SessionUID);
        } else {
          name.assign("unknown");
        }
      }
      if (spool != nullptr) {
        if (auto st = spool->RecordPacket(name, datagram, receivedAt); !st) setError(st.error());
      }
    }
  }
}

}  // namespace rozi::live
