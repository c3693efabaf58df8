// The UDP intake loop over real loopback sockets: naming of captures,
// cancellation, a port in use, and spool failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "live/runtime.hpp"
#include "spool/spool.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/packet_builder.hpp"

namespace rozi::live {
namespace {

using telemetry::HeaderFields;
using telemetry::PacketBuilder;
using telemetry::PacketId;

class IntakeTest : public testing::Test {
 protected:
  void SetUp() override {
    auto store = config::LoadConfig(tmp / "edge.json");
    ASSERT_TRUE(store.ok());
    store_ = std::move(*store);
    auto sp = spool::NewSpool(tmp / "spool", 15);
    ASSERT_TRUE(sp.ok());
    spool_ = std::move(*sp);
    rt_ = std::make_unique<Runtime>(*store_, spool_.get(), nullptr);
    sender_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  }
  void TearDown() override {
    stopLoop();
    ::close(sender_);
  }

  void startLoop() {
    port_ = testsupport::FreePort(SOCK_DGRAM);
    loop_ = std::thread([this] { rt_->udpLoop(stop_.get_token(), "127.0.0.1:" + std::to_string(port_)); });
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
  // Sends until the loop has taken the datagram (the socket may not be bound
  // yet), then waits until it is on disk: the loop records it after releasing
  // the runtime lock, so the count alone does not say it is written.
  void sendCounted(std::span<const uint8_t> d, bool expectRecorded = true) {
    const uint64_t before = packets();
    const uintmax_t bytesBefore = rawBytes();
    ASSERT_TRUE(testsupport::WaitFor([&] {
      if (packets() > before) return true;
      if (packets() == before) send(d);
      return testsupport::WaitFor([&] { return packets() > before; }, std::chrono::milliseconds(200));
    }));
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
  std::string lastError() {
    std::shared_lock lock(rt_->mu);
    return rt_->state.LastError;
  }
  uint64_t packets() {
    std::shared_lock lock(rt_->mu);
    return rt_->state.PacketsTotal;
  }
  std::vector<std::string> captures() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp / "spool/raw")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testsupport::TempDir tmp;
  std::unique_ptr<config::ConfigStore> store_;
  std::unique_ptr<spool::Spool> spool_;
  std::unique_ptr<Runtime> rt_;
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
  sendCounted(PacketBuilder(PacketId::kMotion, {.SessionUID = 77, .SessionTime = 130.5f, .OverallFrameIdentifier = 1}).View());
  sendCounted(PacketBuilder(PacketId::kMotion, {.SessionUID = 77, .SessionTime = 3.0f, .OverallFrameIdentifier = 2}).View());
  {
    std::shared_lock lock(rt_->mu);
    EXPECT_EQ(rt_->state.SessionUID, "77-2");
  }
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

TEST_F(IntakeTest, PortInUseIsReportedAndTheLoopEnds) {
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  rt_->udpLoop(stop_.get_token(), address);  // returns at once
  EXPECT_EQ(rt_->state.LastError, "listen udp " + address + ": bind: Address already in use");
  EXPECT_FALSE(rt_->state.Connected);
  ::close(holder);

  rt_->udpLoop(stop_.get_token(), "127.0.0.1:99999");
  EXPECT_EQ(rt_->state.LastError, "listen udp 127.0.0.1:99999: invalid port \"99999\"");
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
  {
    std::shared_lock lock(rt_->mu);
    EXPECT_EQ(rt_->state.Speed, 250) << "the datagram was still applied";
  }
  std::filesystem::remove(tmp / "spool/raw");
  std::filesystem::create_directory(tmp / "spool/raw");
  sendCounted(PacketBuilder(PacketId::kEvent, {.SessionUID = 5, .OverallFrameIdentifier = 2}).View());
  EXPECT_EQ(lastError(), "");
}

}  // namespace
}  // namespace rozi::live
