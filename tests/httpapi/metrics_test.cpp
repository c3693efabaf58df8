// GET /metrics through a real request against an in-process server: the
// reply's headers, HEAD, and each family's value taken from its source.
#include "httpapi/metrics.hpp"

#include <gtest/gtest.h>

#include <array>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "httpapi/routes.hpp"
#include "live/forwarder.hpp"
#include "live/hub.hpp"
#include "spool/batch.hpp"
#include "spool/spool.hpp"
#include "support/http.hpp"
#include "support/live_parts.hpp"
#include "support/sample_fixture.hpp"
#include "support/udp_receiver.hpp"
#include "upload/uploader.hpp"

namespace rozi::httpapi {
namespace {

using namespace std::chrono_literals;
using testsupport::Header;

// Sample lines of an exposition: "name{labels}" to value.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and the lines starting with # (HELP and TYPE) carry no sample.
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space, so a label value may itself contain spaces. This relies on
    // the lines having no timestamp after the value. The labels stay in the key exactly as
    // written, so their order matters to the lookups.
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// The families an exposition declares ("# TYPE name kind").
std::vector<std::string> families(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("# TYPE ")) continue;
    // "# TYPE " is seven characters long; the stream then reads up to the next space, which leaves
    // out the kind.
    std::istringstream fields(line.substr(7));
    std::string name;
    fields >> name;
    out.push_back(name);
  }
  return out;
}

// Fixture with a spool that already holds files, one forwarding target and a running server. Tests
// change the figures directly in the parts the routes read from, then scrape over HTTP and
// compare.
class MetricsTest : public testing::Test, protected testsupport::LiveParts {
 protected:
  // The order matters: the waiting files and forwarder_ are in place before makeParts builds the
  // parts, and the server is made last, over the finished parts.
  void SetUp() override {
    // Files an earlier run left waiting: counted once at start.
    std::filesystem::create_directories(tmp / "spool/raw");
    std::filesystem::create_directories(tmp / "spool/batches");
    // Each temporary stream closes at the end of its statement, so the files have their full sizes
    // before anything counts them. The 100 and 50 bytes come back in the waiting-bytes rows.
    std::ofstream(tmp / "spool/raw/7__1.f1cap") << std::string(100, 'r');
    std::ofstream(tmp / "spool/batches/7__2.json") << std::string(50, 'b');
    // A .tmp name is not a waiting batch: the first test expects two batches, 7__2.json and the
    // one it saves itself.
    std::ofstream(tmp / "spool/batches/7__3.json.tmp") << "unfinished";

    // One forwarding target, so that its families have a row: a socket the
    // test holds, so the datagram is taken and no refusal counts as an error.
    target_ = sink_.Address();
    auto resolved = config::ResolveForwardTargets({target_}, ":1");
    ASSERT_TRUE(resolved.ok());
    auto fwd = live::Forwarder::Open(std::move(*resolved));
    ASSERT_TRUE(fwd.ok());
    forwarder_ = std::move(*fwd);

    ASSERT_EQ(makeParts(tmp / "edge.json"), "");
    server_ = std::make_unique<Server>(routes(sources()), 5s, SetSecurityHeaders);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").ok());
    port_ = server_->Port();
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  // The server stops before the join, as Serve has to return for the thread to end.
  void TearDown() override {
    server_->Shutdown(1s);
    thread_.join();
  }

  testsupport::UdpReceiver sink_;
  std::string target_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(MetricsTest, EveryFamilyReadsItsSource) {
  // Packet ids 6 and 16 must come out under the type names car_telemetry and car_telemetry_2. The
  // figures agree with each other: 7 + 3 accepted and 2 invalid make the total of 12. Motion is
  // never counted, but its row must still be there with 0.
  live_->Edit([](telemetry::LiveState& state, base::MonoTime&) {
    state.PacketsTotal = 12;
    state.InvalidPackets = 2;
    state.BytesTotal = 3456;
    for (int i = 0; i < 7; ++i) state.PacketCounts.Add(6);
    for (int i = 0; i < 3; ++i) state.PacketCounts.Add(16);
  });
  intakeFigures_.droppedDatagrams.store(5);
  intakeFigures_.receiveBufferBytes.store(8388608);
  samplerFigures_.lateTicks.store(4);
  intakeFigures_.up.store(true);
  intakeFigures_.notDrainedAtStop.store(9);
  samplerFigures_.samplesNotBatched.store(300);
  // Five different values in a row, so that two history families wired to each other's counter
  // would both fail.
  historyFigures_.lapsKept.store(11);
  historyFigures_.lapsImported.store(12);
  historyFigures_.failures.store(13);
  historyFigures_.datagramsSkipped.store(14);
  historyFigures_.yields.store(15);
  // 7 ms lies between two bucket bounds: the bucket up to 0.005 s must stay at 0 and the one up to
  // 0.01 s must read 1.
  historyFigures_.commits.Observe(std::chrono::milliseconds(7));
  spool_->Failures().ByOp[static_cast<size_t>(spool::FailureOp::kFlush)].store(3);
  // One failing part is enough for rozi_spool_writable to read 0.
  spool_->Failures().Failing.fetch_or(static_cast<uint32_t>(spool::FailurePart::kCaptureCloser));

  // Going through the spool itself raises both the written total, to 1, and the waiting batches,
  // from 1 to 2.
  ASSERT_TRUE(spool_->SaveBatch("rig", std::vector{telemetry::MakeSharedSample(testsupport::FullSample(1))}).ok());
  uint64_t batchBytes = 0;
  // The size of the new batch is read from the disk rather than assumed. The loop takes whatever
  // is not 7__2.json for the new batch, so it counts on no other file being left here by now.
  for (const auto& e : std::filesystem::directory_iterator(tmp / "spool/batches")) {
    if (e.path().filename() != "7__2.json") batchBytes = e.file_size();
  }
  ASSERT_GT(batchBytes, 0u);

  // The subscriber never reads its queue, which holds four messages, so six broadcasts skip two:
  // that is the 2 expected for rozi_events_skipped_total. It has to subscribe before the
  // broadcasts.
  auto q = hub_.Subscribe();
  // Two lap streams against one state stream, so that mixing up the hubs would show in the
  // open-stream gauges.
  const auto lapStreams = std::array{lapHub_.Subscribe(), lapHub_.Subscribe()};
  for (int i = 0; i < 6; ++i) hub_.Broadcast(telemetry::MakeSharedSample(testsupport::FullSample(i)));

  const std::string& target = target_;
  // Ten bytes to the one target make the forwarding rows 1 datagram, 10 bytes and 0 errors.
  const std::vector<uint8_t> d(10, 1);
  forwarder_->Send(d, std::chrono::steady_clock::now());

  const auto r = testsupport::HttpGet(port_, "/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Header(r, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(Header(r, "X-Frame-Options"), "DENY");
  EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
  const auto got = samples(r.body);
  // Keys are whole sample names with their labels, as samples() returns them. The rows with 0
  // matter as well: a family or label value must be listed before anything has happened to it.
  const std::map<std::string, double> want = {
      {"rozi_build_info{platform=\"" + std::string(spool::kPlatform) + "\",version=\"3.0.0\"}", 1},
      {"rozi_datagrams_received_total", 12},
      {"rozi_datagrams_invalid_total", 2},
      {"rozi_received_bytes_total", 3456},
      {R"(rozi_datagrams_accepted_total{type="car_telemetry"})", 7},
      {R"(rozi_datagrams_accepted_total{type="car_telemetry_2"})", 3},
      {R"(rozi_datagrams_accepted_total{type="motion"})", 0},
      {"rozi_kernel_dropped_datagrams_total", 5},
      {"rozi_receive_buffer_bytes", 8388608},
      {"rozi_sampler_late_ticks_total", 4},
      {"rozi_samples_not_batched_total", 300},
      {"rozi_batches_written_total", 1},
      {"rozi_captures_recovered_total", 0},
      {"rozi_datagrams_given_up_total", 9},
      {"rozi_intake_up", 1},
      {"rozi_capture_queue_bytes", 0},
      {"rozi_captures_closed_total", 0},
      {"rozi_datagrams_not_recorded_total", 0},
      {"rozi_spool_full", 0},
      {"rozi_spool_writable", 0},
      {R"(rozi_spool_failures_total{op="flush"})", 3},
      {R"(rozi_spool_failures_total{op="create"})", 0},
      {"rozi_capture_flush_duration_seconds_count", 0},
      {"rozi_uploaded_bytes_total", 0},
      {R"(rozi_spool_waiting_files{kind="batch"})", 2},
      {R"(rozi_spool_waiting_files{kind="raw"})", 1},
      {R"(rozi_spool_waiting_bytes{kind="batch"})", 50.0 + static_cast<double>(batchBytes)},
      {R"(rozi_spool_waiting_bytes{kind="raw"})", 100},
      {R"(rozi_uploads_total{kind="raw",result="failed"})", 0},
      {R"(rozi_uploads_set_aside_total{kind="batch"})", 0},
      {"rozi_upload_duration_seconds_count", 0},
      {R"(rozi_upload_duration_seconds_bucket{le="+Inf"})", 0},
      {"rozi_last_upload_success_timestamp_seconds", 0},
      {"rozi_event_streams_open", 1},
      {"rozi_lap_streams_open", 2},
      {"rozi_history_laps_kept_total", 11},
      {"rozi_history_laps_imported_total", 12},
      {"rozi_history_failures_total", 13},
      {"rozi_history_datagrams_skipped_total", 14},
      {"rozi_history_space_yields_total", 15},
      {R"(rozi_history_commit_duration_seconds_bucket{le="0.01"})", 1},
      {R"(rozi_history_commit_duration_seconds_bucket{le="0.005"})", 0},
      {"rozi_events_skipped_total", 2},
      {R"(rozi_forward_datagrams_total{target=")" + target + "\"}", 1},
      {R"(rozi_forward_bytes_total{target=")" + target + "\"}", 10},
      {R"(rozi_forward_errors_total{target=")" + target + "\"}", 0},
  };
  for (const auto& [name, value] : want) {
    // find is used rather than the index operator, which would insert a 0 for a missing name and
    // so let the rows that expect 0 pass. The ASSERT then stops before an end iterator is read.
    const auto it = got.find(name);
    ASSERT_NE(it, got.end()) << name << " missing from\n" << r.body;
    EXPECT_EQ(it->second, value) << name;
  }
  // Every family of the scrape has a case here: a new one cannot pass
  // untested.
  for (const auto& family : families(r.body)) {
    // A row covers a family if its name starts with the family's and then ends or goes on with a
    // brace or an underscore. The underscore lets rozi_upload_duration_seconds_count stand for its
    // histogram; without the check on the next character, any longer word with the same beginning
    // would count.
    const bool covered =
        family == "rozi_process_start_time_seconds" ||  // checked below
        std::any_of(want.begin(), want.end(), [&](const auto& w) {
          const std::string& name = w.first;
          return name.starts_with(family) &&
                 (name.size() == family.size() || name[family.size()] == '{' || name[family.size()] == '_');
        });
    EXPECT_TRUE(covered) << family << " has no case in this test";
  }
  // The exact start is unknown, so it is only bounded: not after now, and less than an hour ago. A
  // value in milliseconds would fail the upper bound.
  const double start = got.at("rozi_process_start_time_seconds");
  const double now = static_cast<double>(base::WallNow().UnixMilli()) / 1000;
  EXPECT_GT(start, now - 3600) << "this test's process started moments ago";
  EXPECT_LE(start, now);

  // HEAD: the same head, no body.
  const auto h = testsupport::HttpGet(port_, "/metrics", "HEAD");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(Header(h, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(h.body, "");
  hub_.Unsubscribe(q);
}

TEST_F(MetricsTest, UploadsAndCaptureFlushesFillTheirFamilies) {
  // The uploader's record, as its upload steps write it.
  auto& us = const_cast<upload::UploadStats&>(uploader_->Stats());
  // Three uploads: an accepted capture of 1000 bytes, a failed batch of 50 and an accepted batch
  // of 70. Their times are chosen to fall into different buckets.
  us.Record(true, true, 1000, 300ms);
  us.Record(false, false, 50, 20ms);
  us.Record(false, true, 70, 2min);
  // Index 1 is the raw kind, as the expectations below show: raw reads 2 and batch stays at 0.
  us.SetAside[1].fetch_add(2);
  // An accepted capture is removed and its bytes taken off, as the uploader does.
  std::filesystem::remove(tmp / "spool/raw/7__1.f1cap");
  // The spool keeps its own count of what waits, so removing the file is not enough. The 100 is
  // the size the file had when it was counted.
  spool_->NoteUploaded(true, 100);
  const std::vector<uint8_t> d(40, 7);
  ASSERT_TRUE(spool_->RecordPacket("8", d, base::TimePoint::Now()).ok());
  // The capture has to be closed before the scrape: only then does it count as closed, and its
  // size on disk is final for the sum below.
  ASSERT_TRUE(spool_->Close().ok());
  uint64_t captureBytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp / "spool/raw")) captureBytes += e.file_size();
  // The lookups use at(), which throws for a missing name, so an absent family fails the test
  // instead of reading as 0.
  const auto got = samples(testsupport::HttpGet(port_, "/metrics").body);
  EXPECT_EQ(got.at(R"(rozi_uploads_total{kind="raw",result="accepted"})"), 1);
  EXPECT_EQ(got.at(R"(rozi_uploads_total{kind="batch",result="failed"})"), 1);
  EXPECT_EQ(got.at(R"(rozi_uploads_total{kind="batch",result="accepted"})"), 1);
  EXPECT_EQ(got.at("rozi_uploaded_bytes_total"), 1070) << "only accepted bodies count";
  EXPECT_EQ(got.at(R"(rozi_uploads_set_aside_total{kind="raw"})"), 2);
  EXPECT_EQ(got.at(R"(rozi_uploads_set_aside_total{kind="batch"})"), 0);
  // Buckets are cumulative. The 20 ms upload is in all of them, the 300 ms one joins from 0.5 s
  // on, and the two-minute one is past 60 s and appears only in +Inf: 1, 1, 2, 2, 3. The failed
  // upload is timed like the others.
  EXPECT_EQ(got.at(R"(rozi_upload_duration_seconds_bucket{le="0.025"})"), 1);
  EXPECT_EQ(got.at(R"(rozi_upload_duration_seconds_bucket{le="0.25"})"), 1);
  EXPECT_EQ(got.at(R"(rozi_upload_duration_seconds_bucket{le="0.5"})"), 2);
  EXPECT_EQ(got.at(R"(rozi_upload_duration_seconds_bucket{le="60"})"), 2);
  EXPECT_EQ(got.at(R"(rozi_upload_duration_seconds_bucket{le="+Inf"})"), 3);
  // 0.3 + 0.02 + 120 seconds. These fractions are not exact in binary, hence the tolerance.
  EXPECT_NEAR(got.at("rozi_upload_duration_seconds_sum"), 120.32, 1e-6);
  EXPECT_NEAR(got.at("rozi_last_upload_success_timestamp_seconds"),
              static_cast<double>(base::WallNow().UnixMilli()) / 1000, 60);
  EXPECT_EQ(got.at("rozi_captures_closed_total"), 1);
  EXPECT_EQ(got.at("rozi_capture_flush_duration_seconds_count"), 1);
  EXPECT_EQ(got.at(R"(rozi_capture_flush_duration_seconds_bucket{le="+Inf"})"), 1);
  EXPECT_EQ(got.at(R"(rozi_spool_waiting_files{kind="raw"})"), 1) << "the uploaded capture gone, the new one come";
  EXPECT_EQ(got.at(R"(rozi_spool_waiting_bytes{kind="raw"})"), static_cast<double>(captureBytes));
}

}  // namespace
}  // namespace rozi::httpapi
