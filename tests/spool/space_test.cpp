// The space reserve: below it the spool records nothing and writes no batch,
// and it comes back by itself once the uploader has made room.
#include <gtest/gtest.h>

#include "spool/spool.hpp"
#include "spool_fixture.hpp"

namespace rozi::spooltest {
namespace {

using namespace std::chrono_literals;
using spool::NewSpool;
using spool::Spool;

constexpr uint64_t kMiB = 1024 * 1024;

std::string capName(std::string_view token, int64_t nanos, bool open) {
  return std::string(token) + "__" + std::to_string(nanos) + ".f1cap" + (open ? ".open" : "");
}

class SpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spool::SpoolOptions options{&ops, [] { return base::WallTime::FromUnixNanos(kBaseNanos); }};
    options.MinFreeBytes = 256 * kMiB;
    auto s = NewSpool(dir.path(), 15, options);
    ASSERT_TRUE(s) << s.error().text;
    spool = std::move(*s);
  }
  std::vector<std::string> rawFiles() const {
    EXPECT_TRUE(spool->WaitClosed(std::chrono::steady_clock::now() + 20s));
    return List(dir / "raw");
  }

  TempDir dir;
  FaultyOps ops;
  std::unique_ptr<Spool> spool;
};

TEST_F(SpaceTest, BelowTheReserveNothingIsWrittenAndRecordingResumesByItself) {
  ops.SetFreeBytes(300 * kMiB);
  ASSERT_TRUE(spool->RecordPacket("s", Bytes("a"), At(0ms)));
  ops.SetFreeBytes(100 * kMiB);
  // Read at most once a second while the margin lasts.
  ASSERT_TRUE(spool->RecordPacket("s", Bytes("b"), At(999ms)));
  EXPECT_EQ(ops.Calls(Op::kFreeBytes), 1);

  auto st = spool->RecordPacket("s", Bytes("c"), At(1s));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "spool full: 100 MB free, 256 MB kept free");
  EXPECT_EQ(st.error().code, ENOSPC);
  EXPECT_TRUE(spool->Stats().Full);
  // What was recorded went out complete.
  EXPECT_EQ(rawFiles(), std::vector<std::string>{capName("s", kBaseNanos, false)});
  EXPECT_EQ(ReadCapture(dir / ("raw/" + capName("s", kBaseNanos, false))).payloads,
            (std::vector<std::vector<uint8_t>>{Bytes("a"), Bytes("b")}));

  telemetry::Sample sample;
  sample.State.SessionUID = "s";
  const std::vector<telemetry::SharedSample> samples{telemetry::MakeSharedSample(sample)};
  auto batch = spool->SaveBatch("d", samples);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().text, "spool full: 100 MB free, 256 MB kept free");
  EXPECT_TRUE(List(dir / "batches").empty());

  EXPECT_FALSE(spool->RecordPacket("s", Bytes("d"), At(1500ms)));
  EXPECT_EQ(ops.Calls(Op::kFreeBytes), 2) << "still once a second while full";
  EXPECT_EQ(spool->Stats().NotRecordedForSpace, 2u);

  ops.SetFreeBytes(400 * kMiB);  // the uploader made room
  ASSERT_TRUE(spool->RecordPacket("s", Bytes("e"), At(2s)));
  EXPECT_FALSE(spool->Stats().Full);
  ASSERT_TRUE(spool->SaveBatch("d", samples));
  ASSERT_TRUE(spool->Close());
  EXPECT_EQ(rawFiles(), (std::vector<std::string>{capName("s", kBaseNanos, false),
                                                  capName("s", kBaseNanos + 2'000'000'000, false)}));
  EXPECT_EQ(List(dir / "batches").size(), 1u);
}

// At 10 MB/s a second is a lot of disk: the reading comes sooner once the
// bytes written since the last one may have used up the margin.
TEST_F(SpaceTest, TheReserveHoldsWhenTheMarginIsUsedUpWithinASecond) {
  const std::vector<uint8_t> d(1000, 7);  // 1012 bytes a record
  ops.SetFreeBytes(256 * kMiB + 4000);
  ASSERT_TRUE(spool->RecordPacket("s", d, At(0ms)));  // 1020 bytes with the magic
  ops.SetFreeBytes(256 * kMiB - 1);                   // something else filled the disk meanwhile
  ASSERT_TRUE(spool->RecordPacket("s", d, At(1ms)));
  ASSERT_TRUE(spool->RecordPacket("s", d, At(2ms)));
  EXPECT_EQ(ops.Calls(Op::kFreeBytes), 1);
  EXPECT_FALSE(spool->RecordPacket("s", d, At(3ms))) << "4056 bytes would pass the 4000 of margin";
  EXPECT_EQ(ops.Calls(Op::kFreeBytes), 2);
}

// A run goes only where the last reading of the free space still holds and
// leaves room for all of it; anything else is left to RecordPacket, which
// reads again or refuses.
TEST_F(SpaceTest, ARunStaysWithinTheMarginLastReadAndLeavesAReadingToRecordPacket) {
  const std::vector<uint8_t> d(1000, 7);  // 1012 bytes a record
  ops.SetFreeBytes(256 * kMiB + 4000);
  ASSERT_TRUE(spool->RecordPacket("s", d, At(0ms)));  // read; 1020 bytes with the magic
  const auto runOf = [&](std::initializer_list<std::chrono::milliseconds> at) {
    std::vector<spool::QueuedRecord> run;
    for (const auto t : at) run.push_back(spool::QueuedRecord{"s", d, At(t)});
    size_t recorded = 99;
    EXPECT_TRUE(spool->RecordRun(run, recorded));
    return recorded;
  };
  EXPECT_EQ(runOf({1ms, 2ms, 3ms}), 0u) << "4056 bytes would pass the 4000 of margin";
  EXPECT_EQ(runOf({1ms, 1001ms}), 0u) << "a reading is due within the run";
  EXPECT_EQ(runOf({1ms, 2ms}), 2u);
  EXPECT_EQ(ops.Calls(Op::kFreeBytes), 1) << "a run never reads";
  ops.SetFreeBytes(100 * kMiB);
  EXPECT_FALSE(spool->RecordPacket("s", d, At(1500ms)));  // reads: full
  EXPECT_EQ(runOf({1501ms}), 0u) << "nothing while full";
  EXPECT_EQ(spool->Stats().NotRecordedForSpace, 1u) << "the refusals are RecordPacket's to count";
}

TEST(SpaceReserveOffTest, NoReserveNeverAsksForTheFreeSpace) {
  TempDir dir;
  FaultyOps ops;
  ops.SetFreeBytes(0);
  auto s = NewSpool(dir.path(), 15, {&ops, nullptr});
  ASSERT_TRUE(s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*s)->RecordPacket("s", Bytes("x"), At(i * 2s)));
  EXPECT_EQ(ops.Calls(Op::kFreeBytes), 0);
}

}  // namespace
}  // namespace rozi::spooltest
