// The UDP intake loop over real loopback sockets: naming of captures,
// cancellation, a port in use, spool failures, the socket's receive buffer,
// and the count of datagrams the kernel dropped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include "live/hub.hpp"
#include "live/intake.hpp"
#include "live/live_store.hpp"
#include "simgame/packet_builder.hpp"
#include "spool/spool.hpp"
#include "support/live_parts.hpp"
#include "support/ports.hpp"
#include "support/stderr_capture.hpp"
#include "support/wait.hpp"
#include "upload/uploader.hpp"

namespace rozi::live {
namespace {

using testsupport::CountOf;
using testsupport::StderrToFile;

using simgame::HeaderFields;
using simgame::PacketBuilder;
using telemetry::PacketId;

int receiveBufferOf(int fd) {
  int bytes = 0;
  socklen_t len = sizeof bytes;
  return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &len) == 0 ? bytes : -1;
}

// The socket of this process bound to the UDP port: the intake's own, reached
// from outside as the kernel sees it.
int udpSocketOnPort(int port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int type = 0;
    socklen_t typeLen = sizeof type;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) == 0 &&
        type == SOCK_DGRAM) {
      return fd;
    }
  }
  return -1;
}

// Whether this process may pass net.core.rmem_max (CAP_NET_ADMIN), asked of a
// throwaway socket.
bool canForceReceiveBuffer() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int bytes = 1 << 20;
  const bool ok = ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0;
  ::close(fd);
  return ok;
}

// Clears CAP_NET_ADMIN from the calling thread's effective set. Credentials
// are per thread in Linux, and the raw system call, unlike the C library's
// set*id wrappers, does not carry the change to the other threads.
bool dropNetAdminInThisThread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_NET_ADMIN);
  return ::syscall(SYS_capset, &header, data) == 0;
}

int64_t sysctlValue(const std::string& path) {
  std::ifstream in(path);
  int64_t v = -1;
  in >> v;
  return v;
}

// Sends standard error to a file while it lives, then copies what it caught
// back to the real standard error.

class IntakeTest : public testing::Test, protected testsupport::LiveParts {
 protected:
  void SetUp() override {
    ASSERT_EQ(makeParts(tmp / "edge.json"), "");
    intake_ = std::make_unique<Intake>(*live_, *spool_, *forwarder_, intakeFigures_);
    sender_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  }
  void TearDown() override {
    stopLoop();
    ::close(sender_);
  }

  // inLoopThread runs in the loop's thread before the loop starts. The loop
  // binds port 0; its port is read once its socket is there, so nothing is
  // sent before.
  void startLoop(const std::function<void()>& inLoopThread = nullptr) {
    loop_ = std::thread([this, inLoopThread] {
      if (inLoopThread) inLoopThread();
      intake_->Run(stop_.get_token(), "127.0.0.1:0");
    });
    ASSERT_TRUE(testsupport::WaitFor([&] { return (port_ = testsupport::LoopbackPortOf(::getpid(), SOCK_DGRAM)) > 0; }))
        << "the intake did not bind: " << lastError();
  }
  void stopLoop() {
    stop_.request_stop();
    if (loop_.joinable()) loop_.join();
  }
  void send(std::span<const uint8_t> d) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(sender_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(d.size()));
  }
  // Sends the datagram and waits until the loop has taken it, then until it
  // is on disk: the loop records it after releasing the store's lock, so the
  // count alone does not say it is written.
  void sendCounted(std::span<const uint8_t> d, bool expectRecorded = true) {
    const uint64_t before = packets();
    const uintmax_t bytesBefore = rawBytes();
    send(d);
    ASSERT_TRUE(testsupport::WaitFor([&] { return packets() > before; })) << "the loop did not take the datagram";
    if (expectRecorded) {
      ASSERT_TRUE(testsupport::WaitFor([&] { return rawBytes() >= bytesBefore + 12 + d.size(); }));
    }
  }
  // Bytes in the raw directory, capture files being written included.
  uintmax_t rawBytes() {
    uintmax_t total = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmp / "spool/raw", ec)) {
      if (e.is_regular_file(ec)) total += e.file_size(ec);
    }
    return total;
  }
  // One field of the live state.
  template <class Field>
  Field read(Field telemetry::LiveState::*field) {
    return live_->Read([field](const telemetry::LiveState& s, const live::History&) { return s.*field; });
  }
  std::string lastError() { return read(&telemetry::LiveState::LastError); }
  uint64_t packets() { return read(&telemetry::LiveState::PacketsTotal); }
  int64_t speed() { return read(&telemetry::LiveState::Speed); }
  // Runs hold while the intake cannot apply a datagram: a reader of the live
  // store holds it up, as a slow one would.
  template <class Fn>
  void whileTheIntakeWaits(Fn&& hold) {
    live_->Read([&hold](const telemetry::LiveState&, const live::History&) { hold(); });
  }
  std::vector<std::string> captures() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp / "spool/raw")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<Intake> intake_;
  std::stop_source stop_;
  std::thread loop_;
  int sender_ = -1;
  int port_ = 0;
};

TEST_F(IntakeTest, CapturesAreNamedAfterTheSessionInForce) {
  startLoop();
  // Nothing accepted yet: an empty datagram is "unknown".
  sendCounted({});
  EXPECT_EQ(lastError(), "packet shorter than 29-byte header");
  ASSERT_TRUE(spool_->Close().ok());
  auto names = captures();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("unknown__", 0), 0u) << names[0];

  // A wrongly sized datagram goes under its own header's session.
  auto wrong = PacketBuilder(PacketId::kCarTelemetry, HeaderFields{.SessionUID = 555}).Build();
  wrong.pop_back();
  sendCounted(wrong);
  EXPECT_EQ(lastError(), "Car Telemetry size 1447, expected 1448");
  ASSERT_TRUE(spool_->Close().ok());
  names = captures();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].rfind("555__", 0), 0u) << names[0];

  // Generation 2 of session 77, then a rejected datagram: recorded under 77-2.
  sendCounted(
      PacketBuilder(PacketId::kMotion, {.SessionUID = 77, .SessionTime = 130.5f, .OverallFrameIdentifier = 1}).View());
  sendCounted(
      PacketBuilder(PacketId::kMotion, {.SessionUID = 77, .SessionTime = 3.0f, .OverallFrameIdentifier = 2}).View());
  EXPECT_EQ(read(&telemetry::LiveState::SessionUID), "77-2");
  auto bad = PacketBuilder(PacketId::kMotion, {.SessionUID = 77, .PlayerCarIndex = 24}).Build();
  sendCounted(bad);
  EXPECT_EQ(lastError(), "player car index out of range");
  ASSERT_TRUE(spool_->Close().ok());
  names = captures();
  ASSERT_EQ(names.size(), 4u) << "77, then 77-2 holding the restart and the rejected datagram";
  const auto gen2 = std::find_if(names.begin(), names.end(), [](const auto& n) { return n.rfind("77-2__", 0) == 0; });
  ASSERT_NE(gen2, names.end());
  EXPECT_EQ(std::filesystem::file_size(tmp / ("spool/raw/" + *gen2)), 8 + 2 * (12 + 1325u));
}

TEST_F(IntakeTest, CancellationEndsAPendingReceiveAtOnce) {
  startLoop();
  sendCounted(PacketBuilder(PacketId::kEvent, {.SessionUID = 9}).View());
  stopLoop();  // joins: the test would hang here if the receive did not end
  EXPECT_EQ(lastError(), "") << "a stop is not an error";
}

// Datagrams the kernel already holds when the stop comes are recorded too:
// the loop, held up by a reader of the live store, finds them queued behind the one it
// is handling.
TEST_F(IntakeTest, AStopRecordsWhatTheSocketAlreadyHolds) {
  startLoop();
  const auto d = PacketBuilder(PacketId::kEvent, {.SessionUID = 31}).Build();
  sendCounted(d);
  constexpr int kQueued = 50;
  whileTheIntakeWaits([&] {
    for (int i = 0; i < kQueued; ++i) send(d);
    stop_.request_stop();
  });
  loop_.join();
  ASSERT_TRUE(spool_->Close().ok());
  EXPECT_EQ(rawBytes(), 8 + (kQueued + 1) * (12 + d.size())) << "one capture holding every datagram sent";
  EXPECT_EQ(lastError(), "") << "a stop is not an error";
}

TEST_F(IntakeTest, PortInUseIsReportedAndTheLoopEnds) {
  {
    const testsupport::HeldPort held(SOCK_DGRAM, testsupport::HeldPort::Kind::kBusy);
    const std::string address = held.Address();
    intake_->Run(stop_.get_token(), address);  // returns at once
    EXPECT_EQ(lastError(), "listen udp " + address + ": bind: Address already in use");
    EXPECT_FALSE(read(&telemetry::LiveState::Connected));
  }

  intake_->Run(stop_.get_token(), "127.0.0.1:99999");
  EXPECT_EQ(lastError(), "listen udp 127.0.0.1:99999: invalid port \"99999\"");
}

TEST_F(IntakeTest, SpoolFailureShowsUntilTheNextAcceptedDatagram) {
  startLoop();
  // The raw directory turns into a file: the next capture cannot be created.
  std::filesystem::remove_all(tmp / "spool/raw");
  std::ofstream(tmp / "spool/raw") << "x";
  sendCounted(PacketBuilder(PacketId::kCarTelemetry, {.SessionUID = 5, .OverallFrameIdentifier = 1})
                  .CarTelemetry(0, {.Speed = 250})
                  .View(),
              false);
  // The spool's error is recorded after the datagram was applied.
  EXPECT_TRUE(testsupport::WaitFor([&] { return lastError().find("spool/raw") != std::string::npos; })) << lastError();
  EXPECT_EQ(speed(), 250) << "the datagram was still applied";
  std::filesystem::remove(tmp / "spool/raw");
  std::filesystem::create_directory(tmp / "spool/raw");
  sendCounted(PacketBuilder(PacketId::kEvent, {.SessionUID = 5, .OverallFrameIdentifier = 2}).View());
  EXPECT_EQ(lastError(), "");
}

TEST_F(IntakeTest, AsksForAFourMebibyteReceiveBuffer) {
  const int fresh = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int defaultBytes = receiveBufferOf(fresh);
  ::close(fresh);
  const int64_t rmemMax = sysctlValue("/proc/sys/net/core/rmem_max");
  ASSERT_GT(rmemMax, 0);
  // getsockopt reports twice the bytes granted.
  const struct {
    const char* name;
    bool dropNetAdmin;
    int64_t expected;
  } cases[] = {
      {"with CAP_NET_ADMIN: forced past net.core.rmem_max", false, 2 * int64_t{4 << 20}},
      {"without: as much as net.core.rmem_max allows", true, 2 * std::min<int64_t>(4 << 20, rmemMax)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.dropNetAdmin && !canForceReceiveBuffer()) {
      std::cout << "skipped case (this process lacks CAP_NET_ADMIN): " << c.name << "\n";
      continue;
    }
    stopLoop();
    stop_ = std::stop_source();
    intakeFigures_.receiveBufferBytes.store(0);
    intake_ = std::make_unique<Intake>(*live_, *spool_, *forwarder_, intakeFigures_);
    startLoop([&c] {
      if (c.dropNetAdmin && !dropNetAdminInThisThread()) ADD_FAILURE() << "capset failed";
    });
    sendCounted(PacketBuilder(PacketId::kEvent, {.SessionUID = 3}).View());
    const int sock = udpSocketOnPort(port_);
    ASSERT_GE(sock, 0);
    EXPECT_EQ(intakeFigures_.receiveBufferBytes.load(), receiveBufferOf(sock)) << "the figure is the socket's own";
    EXPECT_EQ(intakeFigures_.receiveBufferBytes.load(), c.expected);
    EXPECT_GE(intakeFigures_.receiveBufferBytes.load(), defaultBytes);
  }
}

// The kernel drops datagrams when the loop stalls (here: held up by a reader
// of the live store) for longer than the receive buffer holds. The loss is counted exactly
// and logged once, and the next loss within the minute is counted but not
// logged.
TEST_F(IntakeTest, DatagramsDroppedOnAFullBufferAreCountedAndLoggedOncePerMinute) {
  StderrToFile err(tmp / "stderr");
  startLoop();
  uint16_t frame = 1;
  auto carTelemetry = [&frame](uint16_t speed) {
    return PacketBuilder(PacketId::kCarTelemetry, {.SessionUID = 8, .OverallFrameIdentifier = frame++})
        .CarTelemetry(0, {.Speed = speed})
        .Build();
  };
  sendCounted(carTelemetry(100));
  EXPECT_EQ(intakeFigures_.droppedDatagrams.load(), 0u);
  // The kernel's smallest buffer (a datagram or two) keeps the burst short,
  // well within the loopback device's own queue, so every loss is the socket's.
  const int sock = udpSocketOnPort(port_);
  ASSERT_GE(sock, 0);
  const int tiny = 1;
  ASSERT_EQ(::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny), 0);
  auto queueEmpty = [sock] {
    int next = -1;
    return ::ioctl(sock, SIOCINQ, &next) == 0 && next == 0;
  };

  // One stall: returns the datagrams sent.
  constexpr int kBurst = 64;
  uint16_t lastSpeed = 100;
  auto stallAndBurst = [&]() -> uint64_t {
    uint64_t sent = 0;
    whileTheIntakeWaits([&] {
      // The loop takes this one and waits for the store: from here on nothing
      // leaves the queue while the burst fills it.
      send(carTelemetry(100));
      ++sent;
      EXPECT_TRUE(testsupport::WaitFor(queueEmpty));
      const auto burst = carTelemetry(100);
      for (int i = 0; i < kBurst; ++i) send(burst);
      sent += kBurst;
    });
    // The kernel attaches its count to datagrams queued after the drops: once
    // the queue is drained, one more, sent again should it be lost too.
    EXPECT_TRUE(testsupport::WaitFor(queueEmpty));
    bool arrived = false;
    for (int attempt = 0; attempt < 20 && !arrived; ++attempt) {
      const uint16_t marker = ++lastSpeed;
      send(carTelemetry(marker));
      ++sent;
      arrived = testsupport::WaitFor([&] { return speed() == marker; }, std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(arrived) << "no datagram got through after the stall";
    return sent;
  };

  const uint64_t before = packets();
  const uint64_t sent1 = stallAndBurst();
  const uint64_t lost1 = sent1 - (packets() - before);
  ASSERT_GT(lost1, 0u) << "the burst did not overflow the buffer";
  EXPECT_EQ(intakeFigures_.droppedDatagrams.load(), lost1);
  const std::string line = "UDP receive buffer overflowed: " + std::to_string(lost1) + " datagrams lost";
  EXPECT_TRUE(testsupport::WaitFor([&] { return err.Text().find(line) != std::string::npos; })) << err.Text();

  const uint64_t sent2 = stallAndBurst();
  const uint64_t lost = sent1 + sent2 - (packets() - before);
  ASSERT_GT(lost, lost1) << "the second burst did not overflow the buffer";
  EXPECT_EQ(intakeFigures_.droppedDatagrams.load(), lost);
  // A line about the last datagram would come after its state showed: one
  // more datagram, on disk, puts the loop past that point.
  sendCounted(carTelemetry(100));
  EXPECT_EQ(CountOf(err.Text(), "UDP receive buffer overflowed"), 1u) << err.Text();
}

TEST(DropTally, CountsAcrossTheWrapAndLogsAtMostOncePerInterval) {
  // Each step: the count attached to a datagram (none before the first drop),
  // the datagram's monotonic time, then what the tally holds and logs.
  const struct {
    const char* name;
    std::optional<uint32_t> kernelCount;
    int64_t atMs;
    uint64_t total;
    uint64_t line;
  } steps[] = {
      {"no drop yet", std::nullopt, 0, 0, 0},
      {"the first loss is logged at once", 3, 1'000, 3, 3},
      {"the same count again is nothing new", 3, 2'000, 3, 0},
      {"more loss within the minute is held back", 10, 30'000, 10, 0},
      {"still held a moment before the minute", 12, 60'999, 12, 0},
      {"logged with the minute, since the last line", 12, 61'000, 12, 9},
      {"a datagram without news", 12, 200'000, 12, 0},
      {"up to just below the wrap", 0xFFFFFFF0u, 200'001, 0xFFFFFFF0u, 0xFFFFFFF0u - 12},
      {"across the wrap the total goes on", 5, 230'000, 0x1'0000'0005u, 0},
      {"held loss shows on a datagram without news", 5, 260'001, 0x1'0000'0005u, 21},
  };
  DropTally tally;
  const base::MonoTime start{};
  for (const auto& s : steps) {
    if (s.kernelCount) tally.Observe(*s.kernelCount);
    EXPECT_EQ(tally.Total(), s.total) << s.name;
    EXPECT_EQ(tally.TakeDueLine(start + std::chrono::milliseconds(s.atMs)), s.line) << s.name;
  }
}

}  // namespace
}  // namespace rozi::live
