// Feed forwarding over real sockets: each target gets every datagram unchanged
// and in order, a target that refuses them is counted and logged on its own,
// at most once a minute, and a LAN's broadcast address is a target too.
#include "live/forwarder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "base/loss_log.hpp"
#include "support/ports.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/udp_receiver.hpp"

namespace rozi::live {
namespace {

using testsupport::CountOf;
using testsupport::StderrToFile;

using namespace std::chrono_literals;

using testsupport::UdpReceiver;

std::unique_ptr<Forwarder> open(const std::vector<std::string>& targets) {
  auto resolved = config::ResolveForwardTargets(targets, ":1");
  EXPECT_TRUE(resolved.ok()) << resolved.error().text;
  auto f = Forwarder::Open(std::move(*resolved));
  EXPECT_TRUE(f.ok()) << f.error().text;
  return std::move(*f);
}

TEST(Forwarder, EveryTargetGetsEveryDatagramUnchangedAndInOrder) {
  UdpReceiver a;
  UdpReceiver b;
  auto fwd = open({a.Address(), b.Address()});
  // Whatever the game sent: empty, one byte, binary, the largest UDP payload.
  std::vector<std::vector<uint8_t>> sent = {{}, {0x00}, {0xff, 0x00, 0x7f, 0x80}, std::vector<uint8_t>(65507, 0x5a)};
  for (uint8_t i = 0; i < 100; ++i) sent.push_back(std::vector<uint8_t>(1 + i * 13u, i));
  const auto now = std::chrono::steady_clock::now();
  uint64_t bytes = 0;
  for (const auto& d : sent) {
    fwd->Send(d, now);
    bytes += d.size();
  }
  for (UdpReceiver* l : {&a, &b}) {
    for (size_t i = 0; i < sent.size(); ++i) {
      auto got = l->Next();
      ASSERT_TRUE(got.has_value()) << "datagram " << i;
      ASSERT_EQ(*got, sent[i]) << "datagram " << i;
    }
  }
  for (size_t i = 0; i < fwd->Size(); ++i) {
    const auto c = fwd->Counts(i);
    EXPECT_EQ(c.Datagrams, sent.size());
    EXPECT_EQ(c.Bytes, bytes);
    EXPECT_EQ(c.Errors, 0u);
  }
  EXPECT_EQ(fwd->Name(1), b.Address());
}

// A LAN's broadcast address as a target, which setup accepts and the service
// must then open: tried on a LAN of a veth pair in a network namespace of the test's
// own, where a listener on the wildcard address hears what is sent.
TEST(Forwarder, ALanBroadcastAddressIsATarget) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of the test's own needs root";
  std::string skip;
  std::thread([&] {
    // Only this thread, and the commands it runs, enter the new namespace.
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    if (std::system("PATH=$PATH:/usr/sbin:/sbin; ip link set lo up && ip link add lan0 type veth peer name lan1 && "
                    "ip addr add 10.9.9.1/24 brd + dev lan0 && ip link set lan1 up && ip link set lan0 up") != 0) {
      skip = "cannot make a LAN of a veth pair with ip (Debian's iproute2)";
      return;
    }
    base::UniqueFd rx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(41110);
    ASSERT_EQ(::bind(rx.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    auto targets = config::ResolveForwardTargets({"10.9.9.255:41110"}, ":20778");
    ASSERT_TRUE(targets.ok()) << targets.error().text;
    auto fwd = Forwarder::Open(std::move(*targets));
    ASSERT_TRUE(fwd.ok()) << fwd.error().text;
    const std::vector<uint8_t> d = {0x19, 0x07, 0x2a};
    (*fwd)->Send(d, std::chrono::steady_clock::now());
    EXPECT_EQ((*fwd)->Counts(0).Datagrams, 1u);
    EXPECT_EQ((*fwd)->Counts(0).Errors, 0u);
    pollfd p{rx.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the broadcast was not heard on the LAN";
    std::vector<uint8_t> got(16);
    got.resize(static_cast<size_t>(std::max<ssize_t>(0, ::recv(rx.get(), got.data(), got.size(), 0))));
    EXPECT_EQ(got, d);
  }).join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(Forwarder, ARefusingTargetIsCountedAndLoggedOnceAMinuteWithoutHarmToTheOthers) {
  testsupport::TempDir tmp;
  UdpReceiver good;
  const testsupport::HeldPort refusing(SOCK_DGRAM, testsupport::HeldPort::Kind::kRefusing);
  const std::string closed = refusing.Address();
  auto fwd = open({closed, good.Address()});
  const std::vector<uint8_t> d = {1, 2, 3};
  const auto t0 = std::chrono::steady_clock::now();
  std::string log;
  int sends = 0;
  {
    StderrToFile err(tmp / "stderr");
    // The port's ICMP refusal makes the next send fail: 200 sends in the first
    // minute, then more after it until the next line.
    for (int i = 0; i < 200; ++i) fwd->Send(d, t0 + std::chrono::milliseconds(i * 100));
    EXPECT_GT(fwd->Counts(0).Errors, 10u) << "the loopback refusal comes back on the next send";
    log = err.Text();
    EXPECT_EQ(CountOf(log, "forward udp " + closed + ": "), 1u) << log;
    EXPECT_NE(log.find(": 1 datagram not sent, last error: Connection refused"), std::string::npos) << log;
    int after = 0;
    while (after < 10 && CountOf(err.Text(), "forward udp " + closed + ": ") < 2) {
      fwd->Send(d, t0 + base::kLossLogInterval + 20s);
      ++after;
    }
    log = err.Text();
    ASSERT_EQ(CountOf(log, "forward udp " + closed + ": "), 2u) << log;
    const uint64_t held = fwd->Counts(0).Errors - 1;
    EXPECT_NE(log.find(": " + std::to_string(held) + " datagrams not sent, last error: Connection refused"),
              std::string::npos)
        << "the second line counts what was held back: " << log;
    sends = 200 + after;
  }
  for (int i = 0; i < sends; ++i) ASSERT_EQ(good.Next(), d) << "datagram " << i;
  EXPECT_EQ(fwd->Counts(1).Datagrams, static_cast<uint64_t>(sends));
  EXPECT_EQ(fwd->Counts(1).Errors, 0u);
  EXPECT_EQ(log.find(good.Address()), std::string::npos) << log;
}

}  // namespace
}  // namespace rozi::live
