// The batch writer: batches wait while a flush is slow and the sampler does
// not, they are written in the order made, the oldest are given up only past
// the bound, and whatever waits at the end is still written.
#include "live/batch_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/faulty_ops.hpp"
#include "support/live_parts.hpp"
#include "support/process.hpp"
#include "support/sample_fixture.hpp"
#include "support/stderr_capture.hpp"

namespace rozi::live {
namespace {

// What the spool is given to write with: a base of its own, declared first, so
// it outlives the spool made over it.
struct SpoolSeams {
  testsupport::FaultyOps ops;
  int64_t saves_ = 0;
};

class BatchWriterTest : public testing::Test, protected SpoolSeams, protected testsupport::LiveParts {
 protected:
  void SetUp() override {
    spool::SpoolOptions options;
    options.Ops = &ops;
    // Each batch its own millisecond, so names sort in the order written.
    options.WallNow = [this] {
      return base::WallTime::FromUnixNanos(1'784'000'000'000'000'000 + ++saves_ * 1'000'000);
    };
    ASSERT_EQ(makeParts(tmp / "edge.json", std::move(options)), "");
  }

  // n records whose texts begin with the sample's own capturedAt (sample i).
  std::vector<telemetry::SharedSample> samples(int first, int n) {
    std::vector<telemetry::SharedSample> out;
    for (int i = first; i < first + n; ++i) out.push_back(telemetry::MakeSharedSample(testsupport::FullSample(i)));
    return out;
  }
  // The batch files' texts, oldest name first; a file still being written
  // (its temporary name) is not one yet.
  std::vector<std::string> batches() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp / "spool/batches")) {
      if (e.path().extension() == ".json") names.push_back(e.path());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> texts;
    for (const auto& n : names) {
      std::ifstream in(n, std::ios::binary);
      texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return texts;
  }
  static bool holds(const std::string& batch, const telemetry::SharedSample& s) {
    return batch.find(s->json) != std::string::npos;
  }
};

TEST_F(BatchWriterTest, BatchesWaitForASlowFlushInTheOrderMade) {
  BatchWriter writer(*spool_, *live_, samplerFigures_);
  ops.ShutFsyncGate();
  const auto a = samples(0, 5), b = samples(5, 5), c = samples(10, 5);
  writer.Submit("rig", a);
  ASSERT_TRUE(testsupport::WaitFor([&] { return ops.GateWaiters() == 1; })) << "a is being flushed";
  // Submitting waits for nothing: were it to wait for the flush, the test
  // would stop here for good.
  writer.Submit("rig", b);
  writer.Submit("rig", c);
  EXPECT_EQ(ops.GateWaiters(), 1);
  ops.OpenFsyncGate();
  ASSERT_TRUE(testsupport::WaitFor([&] { return batches().size() == 3; }));
  const auto files = batches();
  EXPECT_TRUE(holds(files[0], a.front()) && holds(files[0], a.back()));
  EXPECT_TRUE(holds(files[1], b.front()) && holds(files[1], b.back()));
  EXPECT_TRUE(holds(files[2], c.front()) && holds(files[2], c.back()));
  EXPECT_EQ(samplerFigures_.samplesNotBatched.load(), 0u);
}

TEST_F(BatchWriterTest, FarBehindTheOldestWaitingBatchesAreGivenUpWithOneLogLine) {
  testsupport::StderrToFile log(tmp / "stderr.txt");
  BatchWriter writer(*spool_, *live_, samplerFigures_);
  ops.ShutFsyncGate();
  const auto held = samples(0, 1);
  writer.Submit("rig", held);
  ASSERT_TRUE(testsupport::WaitFor([&] { return ops.GateWaiters() == 1; }));
  // Thirteen batches wait behind it: one more than the bound holds.
  constexpr int kBatch = static_cast<int>(BatchWriter::kMostWaitingSamples / 12);
  std::vector<std::vector<telemetry::SharedSample>> waiting;
  for (int i = 0; i < 13; ++i) {
    waiting.push_back(samples(1 + i * kBatch, kBatch));
    writer.Submit("rig", waiting.back());
  }
  EXPECT_EQ(samplerFigures_.samplesNotBatched.load(), static_cast<uint64_t>(kBatch));
  ops.OpenFsyncGate();
  ASSERT_TRUE(testsupport::WaitFor([&] { return batches().size() == 13; }));
  const auto files = batches();
  EXPECT_TRUE(holds(files[0], held.front())) << "the batch being written when the queue filled";
  EXPECT_FALSE(holds(files[1], waiting[0].front())) << "the oldest waiting batch was given up";
  EXPECT_TRUE(holds(files[1], waiting[1].front()));
  EXPECT_TRUE(holds(files[12], waiting[12].back())) << "the newest is written";
  const std::string line = "batch files behind: " + std::to_string(kBatch) + " samples not written";
  EXPECT_EQ(testsupport::CountOf(log.Text(), line), 1u) << log.Text();
}

TEST_F(BatchWriterTest, WhatWaitsAtTheEndIsStillWritten) {
  ops.ShutFsyncGate();
  std::vector<std::vector<telemetry::SharedSample>> made;
  {
    BatchWriter writer(*spool_, *live_, samplerFigures_);
    for (int i = 0; i < 4; ++i) {
      made.push_back(samples(i * 3, 3));
      writer.Submit("rig", made.back());
    }
    ASSERT_TRUE(testsupport::WaitFor([&] { return ops.GateWaiters() == 1; }));
    ops.OpenFsyncGate();
  }  // the writer ends here, with batches still waiting
  const auto files = batches();
  ASSERT_EQ(files.size(), made.size());
  for (size_t i = 0; i < made.size(); ++i) EXPECT_TRUE(holds(files[i], made[i].back())) << i;
}

}  // namespace
}  // namespace rozi::live
