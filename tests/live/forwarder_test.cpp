// Feed forwarding over real loopback sockets: which targets are refused, that
// each target gets every datagram unchanged and in order, and that a target
// that refuses them is counted and logged on its own, at most once a minute.
#include "live/forwarder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "support/process.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace rozi::live {
namespace {

using testsupport::CountOf;
using testsupport::StderrToFile;

using namespace std::chrono_literals;

// A UDP receiver on a free loopback port.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Room for everything a test sends before it reads.
    const int bytes = 8 << 20;
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next datagram, or none within the bound.
  std::optional<std::vector<uint8_t>> Next(int timeoutMs = 5000) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(70000);
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  base::UniqueFd fd_;
  int port_ = 0;
};

std::string refusal(const std::vector<std::string>& targets, const std::string& udp) {
  auto r = ResolveForwardTargets(targets, udp);
  return r ? "" : r.error().text;
}

// A non-loopback address of this machine, if it has one.
std::optional<std::string> interfaceAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> out;
  for (const ifaddrs* i = list; i != nullptr && !out; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char host[NI_MAXHOST];
    if (::getnameinfo(i->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0 &&
        std::string(host).rfind("127.", 0) != 0) {
      out = host;
    }
  }
  ::freeifaddrs(list);
  return out;
}

TEST(ForwardTargets, BadTargetsAreRefusedByName) {
  struct Case {
    const char* name;
    std::string target;
    std::string udp;
    const char* wantInError;  // "" when accepted
  };
  std::vector<Case> cases = {
      {"loopback at another port", "127.0.0.1:20779", ":20778", ""},
      {"another host at the same port", "192.0.2.7:20778", ":20778", ""},
      {"IPv6 loopback at another port", "[::1]:20779", ":20778", ""},
      {"no port", "127.0.0.1", ":20778", "forward udp 127.0.0.1: address 127.0.0.1: missing port"},
      {"port out of range", "127.0.0.1:65536", ":20778", "forward udp 127.0.0.1:65536: invalid port"},
      {"port by name", "127.0.0.1:http", ":20778", "forward udp 127.0.0.1:http: invalid port"},
      {"two colons", "::1:5000", ":20778", "forward udp ::1:5000: address ::1:5000: too many colons"},
      {"own port on loopback", "127.0.0.1:20778", ":20778", "forward udp 127.0.0.1:20778: this is the collector"},
      {"own port, no host", ":20778", "127.0.0.1:20778", "forward udp :20778: this is the collector"},
      {"own port elsewhere in 127/8", "127.0.0.2:20778", ":20778", "this is the collector"},
      {"own port on IPv6 loopback", "[::1]:20778", ":20778", "this is the collector"},
      {"own port on the wildcard", "0.0.0.0:20778", ":20778", "this is the collector"},
      {"own port as IPv4-mapped loopback", "[::ffff:127.0.0.1]:20778", ":20778", "this is the collector"},
      {"own port by name", "localhost:20778", ":20778", "this is the collector"},
  };
  if (auto own = interfaceAddress()) {
    cases.push_back({"own port on an interface's address", *own + ":20778", ":20778", "this is the collector"});
  }
  for (const auto& c : cases) {
    const std::string err = refusal({c.target}, c.udp);
    if (*c.wantInError == '\0') {
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_NE(err.find(c.wantInError), std::string::npos) << c.name << ": " << err;
    }
  }
  // The first bad target of a list is the one named.
  EXPECT_NE(refusal({"127.0.0.1:5000", "nowhere", "127.0.0.1"}, ":20778").find("forward udp nowhere:"),
            std::string::npos);
  auto ok = ResolveForwardTargets({"127.0.0.1:5000", "[::1]:6000"}, ":20778");
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].name, "127.0.0.1:5000");
  EXPECT_EQ((*ok)[1].address.family, AF_INET6);
}

std::unique_ptr<Forwarder> open(const std::vector<std::string>& targets) {
  auto resolved = ResolveForwardTargets(targets, ":1");
  EXPECT_TRUE(resolved.ok()) << resolved.error().text;
  auto f = Forwarder::Open(std::move(*resolved));
  EXPECT_TRUE(f.ok()) << f.error().text;
  return std::move(*f);
}

TEST(Forwarder, EveryTargetGetsEveryDatagramUnchangedAndInOrder) {
  Listener a;
  Listener b;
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
  for (Listener* l : {&a, &b}) {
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

// Sends standard error to a file while it lives.

TEST(Forwarder, ARefusingTargetIsCountedAndLoggedOnceAMinuteWithoutHarmToTheOthers) {
  testsupport::TempDir tmp;
  Listener good;
  const int closedPort = testsupport::FreePort(SOCK_DGRAM);
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort);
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
      fwd->Send(d, t0 + kForwardLogInterval + 20s);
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
