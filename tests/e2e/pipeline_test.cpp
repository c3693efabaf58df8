// The whole road of the data through the real programs: rozi-sim plays to a
// running rozi; every datagram ends up in closed capture files, live samples
// in batch files on the flush cadence, and a stop leaves nothing half-written.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "simgame/packet_builder.hpp"
#include "spool/capture_reader.hpp"
#include "support/datagram_account.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/rozi_service.hpp"
#include "support/temp_dir.hpp"

namespace rozi {
namespace {

using testsupport::FilesEndingIn;

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::WaitFor;

// Plays to a real service and then reads back what it left on disk, comparing it with the sender's
// own account. The fixture starts the service with 5 s captures, so that 10 s of play must rotate
// the file, and with a device name containing a space. The first test counts records and bytes
// through the capture reader and again through rozi-cap, then checks the batches. The second sends
// hand-made frames and stops the service straight after them. Files are judged after the stop,
// when nothing writes to them any more.
class Pipeline : public testing::Test {
 protected:
  void SetUp() override {
    rozi.WriteConfig({.more = ",\"captureSeconds\":5,\"deviceName\":\"e2e rig\""});
    ASSERT_EQ(rozi.Start(), "");
  }
  // Parsing throws on text that is not whole JSON, so a half-written batch fails the test that
  // calls this.
  std::vector<boost::json::object> batches() {
    std::vector<boost::json::object> out;
    for (const auto& p : FilesEndingIn(tmp / "spool/batches", ".json")) {
      out.push_back(boost::json::parse(testsupport::ReadFileText(p)).as_object());
    }
    return out;
  }

  testsupport::TempDir tmp;
  testsupport::RoziService rozi{tmp};
};

TEST_F(Pipeline, EveryDatagramIsCapturedAndLiveSamplesAreBatched) {
  auto sim = rozi.Sim({"-duration", "10", "-uid", "4242"});
  ASSERT_EQ(sim->Wait(60s), 0) << sim->Stderr();
  const auto sent = testsupport::SentBy(*sim);
  ASSERT_TRUE(sent.has_value()) << sim->Stderr() + sim->Stdout();
  const uint64_t sentDatagrams = sent->datagrams;
  const uint64_t sentBytes = sent->bytes;

  // The last capture is closed about one capture period after the sender stops,
  // without a new datagram to rotate it.
  EXPECT_TRUE(WaitFor([&] { return FilesEndingIn(tmp / "spool/raw", ".open").empty(); }, 20s));
  // Scraped before the stop, while the service still answers; the counters serve to explain a
  // difference in the record count below.
  const auto account = testsupport::DatagramAccount::Scrape(rozi.HttpPort());
  ASSERT_EQ(rozi.Stop(), 0) << rozi.Stderr();

  const auto raw = FilesEndingIn(tmp / "spool/raw", ".f1cap");
  EXPECT_GE(raw.size(), 2u) << "10 s of play in 5 s captures";
  EXPECT_TRUE(FilesEndingIn(tmp / "spool/raw", ".open").empty());
  uint64_t records = 0;
  uint64_t bytes = 0;
  std::vector<std::string> args{"inspect"};
  for (const auto& p : raw) {
    // rfind with position 0 is a test for a prefix: the file name starts with the session's UID
    // and two underscores.
    EXPECT_EQ(p.filename().string().rfind("4242__", 0), 0u) << p;
    auto reader = spool::CaptureReader::Open(p);
    ASSERT_TRUE(reader.ok()) << reader.error().text;
    spool::CaptureRecord rec;
    for (;;) {
      auto step = reader->Next(rec);
      ASSERT_TRUE(step.ok()) << step.error().text;
      // Anything but a record ends the loop, and only kEnd is a proper ending; a read error has
      // already failed the assertion above.
      if (*step != spool::CaptureReader::Step::kRecord) {
        EXPECT_EQ(*step, spool::CaptureReader::Step::kEnd) << p;
        break;
      }
      ++records;
      bytes += rec.Payload.size();
    }
    args.push_back(p);
  }
  // The sum over all files is compared, so a datagram lost where one capture is closed and the
  // next one opened shows up here.
  EXPECT_EQ(records, sentDatagrams) << account.Explain(sentDatagrams, records);
  EXPECT_EQ(bytes, sentBytes);

  Process cap(ROZI_CAP, args, rozi.Env(), tmp.path());
  ASSERT_EQ(cap.Wait(), 0) << cap.Stderr();
  const std::string inspect = cap.Stdout();
  uint64_t inspected = 0;
  const std::regex recordsLine(R"(records\s+(\d+))");
  for (auto it = std::sregex_iterator(inspect.begin(), inspect.end(), recordsLine); it != std::sregex_iterator();
       ++it) {
    // inspect gets all the captures in one run, so its record counts are added up before they are
    // compared.
    inspected += std::stoull((*it)[1]);
  }
  EXPECT_EQ(inspected, sentDatagrams) << inspect;
  EXPECT_EQ(std::count(inspect.begin(), inspect.end(), '\n') > 0, true);
  EXPECT_EQ(inspect.find("cut off"), std::string::npos) << inspect;

  // Batches: the envelope's keys in order, about two a second of play.
  const auto written = batches();
  // Two a second over 10 s is about 20 batches; the bounds leave half of that either way for a
  // slow or busy machine.
  EXPECT_GE(written.size(), 10u);
  EXPECT_LE(written.size(), 30u);
  uint64_t samples = 0;
  for (const auto& b : FilesEndingIn(tmp / "spool/batches", ".json")) {
    const std::string text = testsupport::ReadFileText(b);
    // The space in "e2e rig" is gone in the batch id but kept in the deviceName value checked
    // next.
    EXPECT_EQ(text.rfind(R"({"version":1,"batchId":"e2erig-)", 0), 0u) << text.substr(0, 80);
    size_t at = 0;
    for (const char* k : {"\"deviceName\":\"e2e rig\"", "\"edgeVersion\":\"3.0.0\"", "\"platform\":\"linux/",
                          "\"sessionUid\":\"4242\"", "\"sequence\":", "\"samples\":[{\"capturedAt\":"}) {
      // Each search starts where the previous key was found, so a key that stands too early in the
      // text is not found and fails. Looking keys up in the parsed document would not show their
      // order.
      const auto pos = text.find(k, at);
      ASSERT_NE(pos, std::string::npos) << k << " in order, in " << text.substr(0, 300);
      at = pos;
    }
    EXPECT_EQ(text.back(), '}');
    samples += boost::json::parse(text).at("samples").as_array().size();
  }
  // Ten a second over 10 s would be about 100 samples; half of that is enough.
  EXPECT_GE(samples, 50u) << "about ten live samples a second";
}

TEST_F(Pipeline, AFrozenFrameIsBatchedOnceAndTheLastBatchSurvivesTheStop) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(rozi.UdpPort()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Session and session time are the same in each datagram, so the frame number is the one thing
  // that tells a new frame from a repeated one.
  auto sendFrame = [&](uint32_t frame) {
    simgame::PacketBuilder b(telemetry::PacketId::kCarTelemetry,
                             {.SessionUID = 99, .SessionTime = 1.0f, .OverallFrameIdentifier = frame});
    const auto v = b.View();
    ::sendto(fd, v.data(), v.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  };
  // Running for a moment, then paused: the game keeps sending the same frame.
  for (uint32_t f = 1; f <= 30; ++f) {
    sendFrame(f);
    std::this_thread::sleep_for(16ms);
  }
  // At one datagram per 16 ms this repeats frame 500 about 90 times, over some 15 sampling periods
  // of 100 ms. Sampling without regard to the frame number would batch it many times.
  const auto pausedUntil = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < pausedUntil) {
    sendFrame(500);
    std::this_thread::sleep_for(16ms);
  }
  // Stopped with no wait for a flush, so samples still held in memory have to be written by the
  // stop itself.
  ASSERT_EQ(rozi.Stop(), 0) << rozi.Stderr();
  ::close(fd);

  int frozen = 0;
  std::vector<uint64_t> frames;
  for (const auto& b : batches()) {
    for (const auto& s : b.at("samples").as_array()) frames.push_back(s.at("frameId").to_number<uint64_t>());
  }
  for (const auto f : frames) frozen += f == 500 ? 1 : 0;
  EXPECT_EQ(frozen, 1) << "the paused frame is batched once";
  // Holds across files too, since the frames are collected batch after batch; 500 comes after 1 to
  // 30.
  EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));
  EXPECT_TRUE(FilesEndingIn(tmp / "spool/raw", ".open").empty()) << "the capture is closed at the stop";
  EXPECT_FALSE(FilesEndingIn(tmp / "spool/raw", ".f1cap").empty());
}

}  // namespace
}  // namespace rozi
