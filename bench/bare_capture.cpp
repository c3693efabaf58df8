// rozi_bare_capture: the least a program does to put every datagram it gets
// on a UDP socket into a capture file of the service's format, as the floor
// the service's instruction count is compared with (instructions.cpp). One
// thread: each datagram is received where it will be written from, stamped
// with the wall clock and framed with the capture's record header; what
// gathered for kGatherPeriod (the service's writer's period) goes out in one
// writev. No decoding, no queue between threads, no flush.
//
// Binds 127.0.0.1 on -port (0: any free port), writes -out, and ends at
// SIGTERM once what it holds is written. BareCaptureLoop is the part measured.
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/flags.hpp"
#include "spool/capture_format.hpp"

namespace {

volatile std::sig_atomic_t stopSignal = 0;
void onStop(int) { stopSignal = 1; }

// As long as the service's writer waits for datagrams to gather.
constexpr int64_t kGatherNanos = 50'000'000;
// Room for far more than a gather period of the game's traffic (about 21 kB).
constexpr size_t kArenaBytes = 4 << 20;
constexpr size_t kMaxRecords = IOV_MAX / 2;  // a header and a payload each

int64_t monoNanos() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

namespace rozi::bench {

// Receives until SIGTERM (blocked by the caller, taken only while waiting);
// false, with the reason on stderr, when a call fails.
[[gnu::noinline]] bool BareCaptureLoop(int sock, const char* path) {
  // Left uninitialised: the datagrams are received straight into it.
  const auto arena = std::make_unique_for_overwrite<uint8_t[]>(kArenaBytes);
  std::vector<std::array<uint8_t, spool::kRecordHeaderSize>> headers(kMaxRecords);
  std::vector<iovec> iov(2 * kMaxRecords);
  size_t used = 0, records = 0;
  int64_t batchStart = 0;
  int out = -1;  // opened with the first datagram, as the service opens a capture
  const auto flush = [&]() -> bool {
    if (records > 0 && ::writev(out, iov.data(), static_cast<int>(2 * records)) < 0) {
      std::perror("writev");
      return false;
    }
    used = records = 0;
    return true;
  };
  sigset_t waiting;
  sigemptyset(&waiting);
  for (;;) {
    const ssize_t n = ::recv(sock, arena.get() + used, kArenaBytes - used, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        std::perror("recv");
        return false;
      }
      // The socket is empty: write what is due, then wait for the next
      // datagram, the end of the period or the stop.
      if (stopSignal != 0) break;
      int timeout = -1;
      if (records > 0) {
        const int64_t left = batchStart + kGatherNanos - monoNanos();
        if (left <= 0) {
          if (!flush()) return false;
        } else {
          timeout = static_cast<int>(left / 1'000'000 + 1);
        }
      }
      pollfd p{sock, POLLIN, 0};
      const timespec ts{timeout / 1000, (timeout % 1000) * 1'000'000L};
      if (::ppoll(&p, 1, timeout < 0 ? nullptr : &ts, &waiting) < 0 && errno != EINTR) {
        std::perror("ppoll");
        return false;
      }
      continue;
    }
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    if (out < 0) {
      out = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out < 0 || ::write(out, spool::kCaptureMagic.data(), spool::kCaptureMagic.size()) < 0) {
        std::perror(path);
        return false;
      }
    }
    if (records == 0) batchStart = monoNanos();
    spool::EncodeRecordHeader(headers[records].data(), int64_t{wall.tv_sec} * 1000 + wall.tv_nsec / 1'000'000,
                              static_cast<uint32_t>(n));
    iov[2 * records] = {headers[records].data(), spool::kRecordHeaderSize};
    iov[2 * records + 1] = {arena.get() + used, static_cast<size_t>(n)};
    used += static_cast<size_t>(n);
    ++records;
    // Full before its period ends (a flood): write now, so that the next
    // datagram finds room for the largest one.
    if (records == kMaxRecords || kArenaBytes - used < spool::kMaxRecordLength) {
      if (!flush()) return false;
    }
  }
  const bool ok = flush();
  if (out >= 0) ::close(out);
  return ok;
}

}  // namespace rozi::bench

int main(int argc, char** argv) {
  rozi::base::FlagSet flags("rozi_bare_capture");
  auto& portFlag = flags.Define("port", "0", "UDP port on 127.0.0.1; 0: any free one");
  auto& outFlag = flags.Define("out", "bare.f1cap", "the capture file to write");
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case rozi::base::FlagSet::Outcome::kHelp:
      return 0;
    case rozi::base::FlagSet::Outcome::kError:
      return 2;
    case rozi::base::FlagSet::Outcome::kOk:
      break;
  }
  // Taken only inside ppoll, so a stop never falls between the check and the wait.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGINT);
  ::sigprocmask(SIG_BLOCK, &term, nullptr);
  struct sigaction sa {};
  sa.sa_handler = onStop;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(portFlag)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The intake's receive buffer, so that neither loses what the other keeps.
  const int rcvbuf = 4 << 20;
  if (sock < 0 ||
      (::setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0 &&
       ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) ||
      ::bind(sock, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    std::perror("udp socket");
    return 1;
  }
  return rozi::bench::BareCaptureLoop(sock, outFlag.c_str()) ? 0 : 1;
}
