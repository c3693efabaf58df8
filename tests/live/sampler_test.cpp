// The sampler's decisions, driven by tick times the test chooses.
#include "live/sampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "live/batch_writer.hpp"
#include "live/hub.hpp"
#include "live/live_store.hpp"
#include "spool/spool.hpp"
#include "support/config_change.hpp"
#include "support/live_parts.hpp"
#include "support/process.hpp"
#include "upload/uploader.hpp"

namespace rozi::live {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
const int64_t kT0 = 1'784'000'000 * kSecond;

// A tick at wall-clock time ns, with the monotonic clock reading the same.
base::TimePoint at(int64_t ns) {
  return base::TimePoint{base::WallTime::FromUnixNanos(ns), base::MonoTime(std::chrono::nanoseconds(ns))};
}

// A record keeps its sample only as text, so what it shows is read back from
// there.
boost::json::object shown(const telemetry::SharedSample& record) {
  return boost::json::parse(record->json).as_object();
}

class SamplerTest : public testing::Test, protected testsupport::LiveParts {
 protected:
  void SetUp() override { ASSERT_EQ(makeParts(tmp / "edge.json"), ""); }

  // A live datagram just arrived for this session and frame.
  void feed(const std::string& session, uint32_t frame, int64_t lastPacketNs) {
    live_->Edit([&](telemetry::LiveState& state, base::MonoTime& lastDatagramAt) {
      state.SessionUID = session;
      state.FrameID = frame;
      state.LastPacketAt = at(lastPacketNs).wall;
      lastDatagramAt = at(lastPacketNs).mono;
    });
  }

  // The state and the history as they stand.
  telemetry::LiveState state() {
    return live_->Read([](const telemetry::LiveState& s, const History&) { return s; });
  }
  History history() {
    return live_->Read([](const telemetry::LiveState&, const History& h) { return h; });
  }

  // The batch files, once the writer's thread has written n of them.
  std::vector<boost::json::object> batchesOnceWritten(size_t n) {
    EXPECT_TRUE(testsupport::WaitFor([&] { return batchNames().size() >= n; }))
        << "the batch writer wrote " << batchNames().size() << " of " << n << " batches";
    return batches();
  }

  std::vector<std::filesystem::path> batchNames() {
    std::vector<std::filesystem::path> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp / "spool/batches")) {
      if (e.path().extension() == ".json") names.push_back(e.path());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<boost::json::object> batches() {
    std::vector<boost::json::object> out;
    for (const auto& n : batchNames()) out.push_back(boost::json::parse(testsupport::ReadFileText(n)).as_object());
    return out;
  }
};

// The age is measured on the monotonic clock: a wall clock stepped either
// way after the last datagram changes nothing.
TEST_F(SamplerTest, ConnectedWhileTheLastDatagramIsYoungerThanThreeSeconds) {
  struct Case {
    const char* name;
    std::optional<int64_t> ageNs;  // monotonic; none: no datagram yet
    int64_t wallAgeNs;             // what the wall clock says
    bool want;
  };
  const Case cases[] = {
      {"no datagram yet", std::nullopt, 0, false},
      {"just now", 0, 0, true},
      {"2.9 s ago", 2'900'000'000, 2'900'000'000, true},
      {"exactly 3 s ago", 3 * kSecond, 3 * kSecond, false},
      {"an hour ago", 3600 * kSecond, 3600 * kSecond, false},
      {"5 s ago, the wall clock stepped back an hour since", 5 * kSecond, -3595 * kSecond, false},
      {"1 s ago, the wall clock stepped forward an hour since", kSecond, 3601 * kSecond, true},
  };
  Sampler s = sampler();
  for (const auto& c : cases) {
    live_->Edit([&c](telemetry::LiveState& state, base::MonoTime& lastDatagramAt) {
      state.LastPacketAt = c.ageNs ? at(kT0 - c.wallAgeNs).wall : base::WallTime{};
      lastDatagramAt = c.ageNs ? at(kT0 - *c.ageNs).mono : base::MonoTime{};
      state.Connected = !c.want;
    });
    s.SampleTick(at(kT0));
    EXPECT_EQ(state().Connected, c.want) << c.name;
    const auto sample = shown(history().back());
    EXPECT_EQ(sample.at("connected").as_bool(), c.want) << c.name;
    EXPECT_EQ(sample.at("capturedAt").as_string(), "2026-07-14T03:33:20Z") << c.name;
  }
}

TEST_F(SamplerTest, OnlyLiveSamplesOfARealSessionWithANewFrameAreBatched) {
  struct Case {
    const char* name;
    std::string session;
    uint32_t frame;
    bool live;
    bool wantBatched;
  };
  // One sampler across the table: the last batched frame carries over.
  const Case cases[] = {
      {"not live", "42", 10, false, false},
      {"no session yet (only rejected datagrams)", "", 11, true, false},
      {"session 0", "0", 12, true, false},
      {"session 0, second generation", "0-2", 13, true, true},
      {"frame 0", "42", 0, true, false},
      {"new frame", "42", 14, true, true},
      {"same frame again (paused game)", "42", 14, true, false},
      {"next frame", "42", 15, true, true},
  };
  Sampler s = sampler();
  for (const auto& c : cases) {
    const size_t before = s.Pending().size();
    feed(c.session, c.frame, c.live ? kT0 : kT0 - 10 * kSecond);
    s.SampleTick(at(kT0));
    EXPECT_EQ(s.Pending().size(), before + (c.wantBatched ? 1 : 0)) << c.name;
  }
  // A frame batched before a flush is not batched again after it.
  s.FlushTick();
  EXPECT_TRUE(s.Pending().empty());
  feed("42", 15, kT0);
  s.SampleTick(at(kT0));
  EXPECT_TRUE(s.Pending().empty()) << "frame 15 was in the previous batch";
  const auto written = batchesOnceWritten(1);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].at("samples").as_array().size(), 3u);
  EXPECT_EQ(written[0].at("sessionUid").as_string(), "42");
}

TEST_F(SamplerTest, HistoryKeepsTheNewest1200) {
  Sampler s = sampler();
  for (int i = 0; i < 1201; ++i) s.SampleTick(at(kT0 + i));
  const History h = history();
  ASSERT_EQ(h.size(), 1200u);
  EXPECT_EQ(shown(h.front()).at("capturedAt").as_string(), "2026-07-14T03:33:20.000000001Z")
      << "the oldest is the second sample taken";
  EXPECT_EQ(shown(h.back()).at("capturedAt").as_string(), "2026-07-14T03:33:20.0000012Z");
}

TEST_F(SamplerTest, EverySampleIsBroadcast) {
  auto q = hub_.Subscribe();
  Sampler s = sampler();
  s.SampleTick(at(kT0));
  s.SampleTick(at(kT0 + 1));
  int n = 0;
  const History h = history();
  while (auto m = q->Pop()) {
    ASSERT_LT(n, 2);
    // The very record the history holds: one encoding, shared.
    EXPECT_EQ(&m->Sample(), h[static_cast<size_t>(n)].get());
    EXPECT_EQ(m->Sample().json.rfind("{\"capturedAt\":", 0), 0u);
    ++n;
  }
  EXPECT_EQ(n, 2);
  hub_.Unsubscribe(q);
}

// A batch that cannot be written is said in the live state and kept: once the
// directory works again it is written, before the batches made after it.
TEST_F(SamplerTest, FailedBatchReachesLastErrorAndIsWrittenOnceStorageWorks) {
  Sampler s = sampler();
  feed("42", 1, kT0);
  s.SampleTick(at(kT0));
  // Make the batches directory unusable.
  std::filesystem::remove_all(tmp / "spool/batches");
  std::ofstream(tmp / "spool/batches") << "not a directory";
  s.FlushTick();
  EXPECT_TRUE(testsupport::WaitFor([&] { return state().LastError.find("spool/batches") != std::string::npos; }))
      << state().LastError;
  EXPECT_TRUE(s.Pending().empty()) << "handed to the batch writer, which keeps it";
  feed("42", 2, kT0);
  s.SampleTick(at(kT0));
  s.FlushTick();
  std::filesystem::remove(tmp / "spool/batches");
  std::filesystem::create_directory(tmp / "spool/batches");
  const auto written = batchesOnceWritten(2);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].at("samples").as_array().size(), 1u) << "the kept batch, first";
  EXPECT_EQ(written[1].at("samples").as_array().size(), 1u) << "the next batch starts empty";
  EXPECT_EQ(written[0].at("samples").as_array()[0].at("frameId").to_number<int64_t>(), 1);
  EXPECT_EQ(written[1].at("samples").as_array()[0].at("frameId").to_number<int64_t>(), 2);
}

TEST_F(SamplerTest, DeviceNameIsReadAfreshForEachBatch) {
  // Each batch its own millisecond from the spool's clock, so the two names
  // differ and sort in the order written.
  spool::SpoolOptions options;
  options.WallNow = [named = int64_t{0}]() mutable { return base::WallTime::FromUnixNanos(kT0 + ++named * 1'000'000); };
  ASSERT_EQ(makeParts(tmp / "edge.json", std::move(options)), "");
  Sampler s = sampler();
  config::Config c = store_->Get();
  c.DeviceName = "rig-one";
  ASSERT_TRUE(store_->Update(testsupport::ReplaceWith(c)).ok());
  feed("42", 1, kT0);
  s.SampleTick(at(kT0));
  s.FlushTick();
  c.DeviceName = "rig two";
  ASSERT_TRUE(store_->Update(testsupport::ReplaceWith(c)).ok());
  feed("42", 2, kT0);
  s.SampleTick(at(kT0));
  s.FlushTick();
  const auto written = batchesOnceWritten(2);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].at("deviceName").as_string(), "rig-one");
  EXPECT_EQ(written[1].at("deviceName").as_string(), "rig two");
  EXPECT_EQ(std::string(written[1].at("batchId").as_string()).rfind("rigtwo-", 0), 0u);
}

TEST_F(SamplerTest, CancelWritesWhatIsPending) {
  struct Case {
    const char* name;
    int pending;
    size_t wantFiles;
  };
  const Case cases[] = {{"three pending", 3, 1}, {"none pending", 0, 0}};
  for (const auto& c : cases) {
    std::filesystem::remove_all(tmp / "spool/batches");
    std::filesystem::create_directory(tmp / "spool/batches");
    {
      // The writer writes what it was handed before its end.
      BatchWriter writer(*spool_, *live_, samplerFigures_);
      Sampler s(links(), writer);
      for (int i = 0; i < c.pending; ++i) {
        feed("7", static_cast<uint32_t>(100 + i), kT0);
        s.SampleTick(at(kT0));
      }
      s.Cancel();
    }
    const auto written = batches();
    ASSERT_EQ(written.size(), c.wantFiles) << c.name;
    if (c.wantFiles) {
      EXPECT_EQ(written[0].at("samples").as_array().size(), 3u) << c.name;
    }
  }
}

TEST_F(SamplerTest, LoopTicksAndWritesTheLastBatchOnCancellation) {
  config::Config c = store_->Get();
  c.SampleIntervalMS = 50;
  ASSERT_TRUE(store_->Update(testsupport::ReplaceWith(c)).ok());
  std::stop_source stop;
  std::thread loop([&] { RunSampler(stop.get_token(), links()); });
  // Keep the feed live with a new frame every few milliseconds.
  uint32_t frame = 1;
  const bool grew = testsupport::WaitFor([&] {
    feed("99", frame++, base::WallNow().UnixNano());
    return history().size() >= 15;
  });
  EXPECT_TRUE(grew);
  stop.request_stop();
  loop.join();
  std::vector<uint64_t> batchedFrames;
  for (const auto& b : batches()) {
    for (const auto& sample : b.at("samples").as_array())
      batchedFrames.push_back(sample.at("frameId").to_number<uint64_t>());
  }
  // Every sample that showed a new frame of the live feed is in a batch, the
  // last ones written on cancellation.
  std::vector<uint64_t> wantFrames;
  for (const auto& record : history()) {
    const auto sample = shown(record);
    const auto frameId = sample.at("frameId").to_number<uint64_t>();
    if (sample.at("connected").as_bool() && (wantFrames.empty() || wantFrames.back() != frameId)) {
      wantFrames.push_back(frameId);
    }
  }
  EXPECT_GE(wantFrames.size(), 10u);
  EXPECT_EQ(batchedFrames, wantFrames);
}

}  // namespace
}  // namespace rozi::live
