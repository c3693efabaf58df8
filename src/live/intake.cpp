// The UDP intake's socket and loop; see intake.hpp.
#include "live/intake.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/net.hpp"
#include "live/forwarder.hpp"
#include "live/live_store.hpp"
#include "spool/spool.hpp"
#include "telemetry/decoder.hpp"

namespace rozi::live {

namespace {

constexpr size_t kReceiveBuffer = 65535;

// Room for the control messages enabled on the socket: SO_RXQ_OVFL's count
// and SO_TIMESTAMPNS's arrival time.
constexpr size_t kControlBuffer = CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(timespec));
// At a stop, the longest the intake may go on taking the datagrams its socket
// held when the stop came. A full 4 MiB buffer takes a few milliseconds here,
// far longer on a slow core; the bound leaves the rest of the spool's stop
// (run.cpp) to write them.
constexpr auto kStopDrain = std::chrono::seconds(4);
// Past that bound, the rest is read only to be counted, for at most this long.
constexpr auto kStopCount = std::chrono::milliseconds(500);

// Asks for kSocketReceiveBuffer; whatever is granted (maybe only the default)
// is used, so failures are ignored. SO_RCVBUFFORCE passes net.core.rmem_max
// but needs CAP_NET_ADMIN; SO_RCVBUF is capped by it.
void widenReceiveBuffer(int fd) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketReceiveBuffer, sizeof kSocketReceiveBuffer) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketReceiveBuffer, sizeof kSocketReceiveBuffer);
  }
}

int64_t receiveBufferOf(int fd) {
  int bytes = 0;
  socklen_t len = sizeof bytes;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &len) != 0) return 0;
  return bytes;
}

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
    // Before bind, so that no datagram arrives on a socket without them.
    widenReceiveBuffer(fd.get());
    // The kernel's drop count on every datagram once drops happened (a
    // kernel without it only loses the count).
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    // The kernel's arrival time on every datagram: at a stop it tells the
    // datagrams that were waiting from those that came after (a kernel
    // without it ends the stop's drain when the socket is empty instead).
    ::setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
      last = base::SysError("bind", errno).text;
      continue;
    }
    return fd;
  }
  return base::Error{"listen udp " + address + ": " + last};
}

// What the kernel attached to one received datagram: its count of drops,
// only once the socket has dropped a datagram, then with every datagram; the
// arrival time with every one.
struct Attached {
  std::optional<uint32_t> dropCount;
  int64_t arrivalNanos = 0;  // 0: none
};

Attached attachedTo(msghdr& msg) {
  Attached a;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SO_RXQ_OVFL) {
      uint32_t count = 0;
      std::memcpy(&count, CMSG_DATA(c), sizeof count);
      a.dropCount = count;
    } else if (c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      a.arrivalNanos = int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
    }
  }
  return a;
}

// Reads what the socket still holds, only to count it, until it is empty, a
// datagram that came after the stop is reached, or the bound; returns how
// many datagrams that came before the stop were left unrecorded.
uint64_t countLeft(int fd, int64_t stopNanos) {
  uint64_t left = 0;
  const auto end = std::chrono::steady_clock::now() + kStopCount;
  alignas(cmsghdr) unsigned char control[kControlBuffer];
  char byte = 0;
  iovec iov{&byte, 1};
  while (std::chrono::steady_clock::now() < end) {
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (attachedTo(msg).arrivalNanos > stopNanos) break;
    ++left;
  }
  return left;
}

}  // namespace

void Intake::Run(std::stop_token stop, const std::string& address) {
  auto sock = openUdp(address);
  if (!sock) {
    // The API keeps answering with the error in the live state; an operator
    // reads the journal and the metrics.
    base::LogLine("intake stopped: " + sock.error().text);
    store_.ReportError(sock.error());
    return;
  }
  const int fd = sock->get();
  figures_.receiveBufferBytes.store(receiveBufferOf(fd), std::memory_order_relaxed);
  figures_.up.store(true, std::memory_order_relaxed);
  {
    // Ends a pending receive at once on cancellation: after shutdown the
    // receive returns 0 and the loop sees the stop request.
    std::stop_callback closer(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });

    // The datagram is used in place: the decoder and the spool are done with
    // it before the next receive, and neither keeps it.
    std::vector<uint8_t> buf(kReceiveBuffer);
    alignas(cmsghdr) unsigned char control[kControlBuffer];
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    DropTally drops;
    std::string name;
    name.reserve(32);
    // Datagrams the kernel took before the stop are the user's data as much
    // as the ones recorded before it: at a stop the loop goes on without
    // waiting, taking every datagram that arrived before the stop, until the
    // socket is empty or holds only later ones (or kStopDrain has passed).
    bool draining = false;
    int64_t stopNanos = 0;
    std::chrono::steady_clock::time_point drainEnd;
    for (;;) {
      if (draining && std::chrono::steady_clock::now() >= drainEnd) {
        reportLeft(countLeft(fd, stopNanos));
        break;
      }
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd, &msg, draining ? MSG_DONTWAIT : 0);
      if (!draining && stop.stop_requested()) {
        draining = true;
        stopNanos = base::WallNow().UnixNano();
        drainEnd = std::chrono::steady_clock::now() + kStopDrain;
        // A receive the stop ended returns 0 (the shutdown), not a datagram.
        if (n <= 0) continue;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (draining) break;  // nothing left
        const base::Error err = base::SysError("read udp " + address, errno);
        base::LogLine("intake stopped: " + err.text);
        store_.ReportError(err);
        break;
      }
      const Attached attached = attachedTo(msg);
      if (attached.dropCount && drops.Observe(*attached.dropCount)) {
        figures_.droppedDatagrams.store(drops.Total(), std::memory_order_relaxed);
      }
      // Everything that was waiting is taken; the rest came after the stop.
      if (draining && attached.arrivalNanos > stopNanos) break;
      take(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), name, drops);
    }
  }
  figures_.up.store(false, std::memory_order_relaxed);
}

void Intake::take(std::span<const uint8_t> datagram, std::string& name, DropTally& drops) {
  const base::TimePoint receivedAt = base::TimePoint::Now();
  // First, so that the other apps (a motion rig) get it with the least
  // delay; the sends never wait and leave the datagram as it is.
  forwarder_.Send(datagram, receivedAt.mono);
  // Read before the store's lock: the reason the spool refuses to record
  // now, if it does (a full disk); empty in the common case, with no
  // allocation.
  const std::string refusal = spool_.Refusal();
  store_.ApplyDatagram(datagram, receivedAt, refusal, name);
  if (auto st = spool_.Enqueue(name, datagram, receivedAt); !st && st.error().text != refusal) {
    store_.ReportError(st.error());
  }
  if (const uint64_t lost = drops.TakeDueLine(receivedAt.mono); lost > 0) {
    base::LogLine("UDP receive buffer overflowed: " + std::to_string(lost) +
                  (lost == 1 ? " datagram lost" : " datagrams lost"));
  }
}

void Intake::reportLeft(uint64_t left) {
  if (left == 0) return;
  figures_.notDrainedAtStop.fetch_add(left, std::memory_order_relaxed);
  base::LogLine("stopped with " + std::to_string(left) + (left == 1 ? " datagram" : " datagrams") +
                " received but not recorded: no time left to take them");
}

}  // namespace rozi::live
