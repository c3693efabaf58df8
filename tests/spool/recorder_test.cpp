// The capture writer and its queue: the intake goes on while storage stalls,
// every record comes out in order and byte for byte, memory is given back, a
// full queue gives up with a count and one log line, and the open capture is
// flushed while it grows.
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "spool/record_queue.hpp"
#include "spool/recorder.hpp"
#include "spool/spool.hpp"
#include "spool_fixture.hpp"
#include "support/stderr_capture.hpp"

namespace rozi::spooltest {
namespace {

using namespace std::chrono_literals;
using spool::NewSpool;
using spool::QueuedRecord;
using spool::RecordQueue;
using spool::Spool;

struct Taken {
  std::string session;
  std::vector<uint8_t> datagram;
  base::TimePoint at;
};

std::vector<Taken> drain(RecordQueue& q) {
  std::vector<Taken> out;
  q.Drain([&](const QueuedRecord& r) {
    out.push_back(
        Taken{std::string(r.Session), std::vector<uint8_t>(r.Datagram.begin(), r.Datagram.end()), r.ReceivedAt});
  });
  return out;
}

TEST(RecordQueueTest, GivesBackEveryRecordInOrderAcrossChunksAndReturnsTheMemory) {
  RecordQueue q(64 * RecordQueue::kChunkBytes);
  // Sizes that cross chunk ends at every alignment, the empty and the
  // largest datagram among them.
  const size_t sizes[] = {0, 1, 7, 8, 1347, 1460, 65535, 3, 40000};
  std::vector<Taken> pushed;
  for (uint32_t i = 0; i < 400; ++i) {
    std::vector<uint8_t> d(sizes[i % std::size(sizes)]);
    for (size_t k = 0; k < d.size(); ++k) d[k] = static_cast<uint8_t>(k * 13 + i);
    const std::string session = i % 50 < 25 ? "18446744073709551615" : std::string(i % 7, 'x');
    base::TimePoint at = At(std::chrono::milliseconds(i));
    if (i == 5) at.wall = base::WallTime{};  // a wall clock not read is kept as such
    ASSERT_TRUE(q.Push(session, d, at)) << i;
    pushed.push_back(Taken{session, std::move(d), at});
    if (i == 150) {
      // The writer catches up in the middle.
      const auto got = drain(q);
      ASSERT_EQ(got.size(), 151u);
    }
  }
  EXPECT_GT(q.Chunks(), 1u);
  EXPECT_EQ(q.Records(), 400u - 151u);
  const auto got = drain(q);
  ASSERT_EQ(got.size(), 400u - 151u);
  for (size_t i = 0; i < got.size(); ++i) {
    const Taken& want = pushed[151 + i];
    EXPECT_EQ(got[i].session, want.session) << i;
    EXPECT_EQ(got[i].datagram, want.datagram) << i;
    EXPECT_EQ(got[i].at.wall, want.at.wall) << i;
    EXPECT_EQ(got[i].at.mono, want.at.mono) << i;
  }
  EXPECT_EQ(q.Bytes(), 0u);
  EXPECT_EQ(q.Records(), 0u);
  EXPECT_EQ(q.Chunks(), 1u) << "an idle queue keeps one chunk";
}

TEST(RecordQueueTest, RefusesPastItsBoundAndTakesAgainOnceDrained) {
  RecordQueue q(2 * RecordQueue::kChunkBytes);
  const std::vector<uint8_t> d(1400, 1);
  size_t taken = 0;
  while (q.Push("s", d, At(0ms))) ++taken;
  // Two chunks' worth, not one record more.
  const size_t perChunk = RecordQueue::kChunkBytes / (1400 + 32 + 8);
  EXPECT_GE(taken, 2 * perChunk - 2);
  EXPECT_LE(taken, 2 * perChunk + 2);
  EXPECT_EQ(q.Chunks(), 2u);
  EXPECT_FALSE(q.Push("s", d, At(0ms)));
  EXPECT_FALSE(q.Push("s", std::vector<uint8_t>(RecordQueue::kChunkBytes), At(0ms))) << "larger than a chunk";
  EXPECT_EQ(drain(q).size(), taken);
  EXPECT_TRUE(q.Push("s", d, At(0ms)));
}

// Runs: at most kRunRecords, in order across chunks; a consumer that takes
// part of one leaves the rest queued for the next drain, and what it took is
// given back.
TEST(RecordQueueTest, RunsComeInOrderAndWhatIsNotTakenIsHandedOutAgain) {
  RecordQueue q(64 * RecordQueue::kChunkBytes);
  std::vector<std::vector<uint8_t>> pushed;
  for (uint32_t i = 0; i < 700; ++i) {
    pushed.push_back(Datagram(i % 5 == 0 ? 6 : 2, i));
    if (i % 97 == 0) pushed.back().resize(40000);  // a chunk ends every few
    ASSERT_TRUE(q.Push("s", pushed.back(), At(i * 1ms)));
  }
  ASSERT_GT(q.Chunks(), 2u);
  std::vector<std::vector<uint8_t>> got;
  std::vector<size_t> runs;
  // Takes whole runs until it has passed `upTo`, then only up to it.
  const auto drainUpTo = [&](size_t upTo) {
    return q.DrainRuns([&](std::span<const QueuedRecord> run) -> size_t {
      runs.push_back(run.size());
      const size_t take = std::min(run.size(), upTo > got.size() ? upTo - got.size() : 0);
      for (size_t i = 0; i < take; ++i) got.emplace_back(run[i].Datagram.begin(), run[i].Datagram.end());
      return take;
    });
  };
  EXPECT_EQ(drainUpTo(300), 300u) << "two whole runs and part of the third";
  EXPECT_EQ(runs, (std::vector<size_t>{128, 128, 128}));
  EXPECT_EQ(q.Records(), 400u);
  EXPECT_EQ(drainUpTo(300), 0u) << "a run of which nothing is taken stays queued";
  EXPECT_EQ(drainUpTo(700), 400u);
  EXPECT_EQ(got, pushed);
  EXPECT_EQ(q.Bytes(), 0u);
  EXPECT_EQ(q.Chunks(), 1u);
}

// The lap history's copy: a run under one lock, each record that fits.
TEST(RecordQueueTest, PushRunQueuesEachRecordThatFits) {
  RecordQueue from(4 * RecordQueue::kChunkBytes), to(RecordQueue::kChunkBytes);
  const std::vector<uint8_t> small(1000, 1), large(255 * 1024, 2);
  for (const auto* d : {&small, &small, &large, &small}) ASSERT_TRUE(from.Push("s", *d, At(0ms)));
  size_t queued = 0;
  from.DrainRuns([&](std::span<const QueuedRecord> run) {
    queued = to.PushRun(run);
    return run.size();
  });
  EXPECT_EQ(queued, 3u) << "the large one does not fit behind the two; the last small one does";
  const auto got = drain(to);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].datagram, small);
}

class RecorderTest : public ::testing::Test {
 protected:
  std::unique_ptr<Spool> make(size_t queueBytes = 0, spool::RecordObserver* observer = nullptr) {
    spool::SpoolOptions o;
    o.Ops = &ops;
    o.RecordQueueBytes = queueBytes;
    o.Observer = observer;
    auto s = NewSpool(dir.path(), 15, std::move(o));
    if (!s) ADD_FAILURE() << s.error().text;
    return s ? std::move(*s) : nullptr;
  }
  std::string openName() const { return "s__" + std::to_string(kBaseNanos) + ".f1cap.open"; }
  size_t flushesOfOpen() const { return ops.LogOf(openName()).size() - 1; }  // all but its "open"

  TempDir dir;
  FaultyOps ops;
};

// A card that stalls holds the writer, never the intake: the datagrams wait
// in memory and are all written, in order, once the card is back.
TEST_F(RecorderTest, TheIntakeGoesOnWhileTheCardStallsAndNothingIsLost) {
  auto s = make();
  ops.ShutFsyncGate();
  std::vector<std::vector<uint8_t>> sent{Datagram(6, 0)};
  ASSERT_TRUE(s->Enqueue("s", sent[0], At(0ms)));
  // The writer's flush of the open capture hangs at the gate, a second on.
  ASSERT_TRUE(WaitFor([&] { return ops.GateWaiters() == 1; }));
  for (uint32_t i = 1; i <= 3000; ++i) {
    sent.push_back(Datagram(static_cast<uint8_t>(i % 3 == 0 ? 6 : 2), i));
    ASSERT_TRUE(s->Enqueue("s", sent.back(), At(i * 1ms))) << i;
  }
  EXPECT_EQ(s->Stats().NotRecordedBehind, 0u);
  ops.OpenFsyncGate();
  ASSERT_TRUE(s->Close());
  const auto r = ReadCapture(dir / ("raw/s__" + std::to_string(kBaseNanos) + ".f1cap"));
  EXPECT_EQ(r.end, spool::CaptureReader::Step::kEnd);
  EXPECT_EQ(r.payloads, sent);
  for (size_t i = 0; i < r.millis.size(); ++i) ASSERT_EQ(r.millis[i], kBaseNanos / 1'000'000 + int64_t(i)) << i;
}

TEST_F(RecorderTest, PastTheQueuesBoundDatagramsAreGivenUpCountedAndLoggedOnce) {
  testsupport::StderrToFile log(dir / "stderr.txt");
  auto s = make(RecordQueue::kChunkBytes);
  ops.ShutFsyncGate();
  const auto d = Datagram(6, 1);
  ASSERT_TRUE(s->Enqueue("s", d, At(0ms)));
  ASSERT_TRUE(WaitFor([&] { return ops.GateWaiters() == 1; }));
  uint32_t queued = 1;
  base::Status st;
  while ((st = s->Enqueue("s", d, At(queued * 1ms)))) ++queued;
  EXPECT_EQ(st.error().text, "capture queue full: datagram not recorded, storage too slow");
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(s->Enqueue("s", d, At(2s + i * 1ms)));
  EXPECT_EQ(s->Stats().NotRecordedBehind, 10u);
  ops.OpenFsyncGate();
  ASSERT_TRUE(s->Close());
  EXPECT_EQ(ReadCapture(dir / ("raw/s__" + std::to_string(kBaseNanos) + ".f1cap")).payloads.size(), queued);
  EXPECT_EQ(testsupport::CountOf(log.Text(), "capture queue full: 1 datagram not recorded, storage too slow"), 1u)
      << log.Text();
  EXPECT_EQ(testsupport::CountOf(log.Text(), "capture queue full"), 1u) << "one line a minute: " << log.Text();
  // Said by the writer once it has written what waited.
  EXPECT_TRUE(WaitFor([&] {
    return testsupport::CountOf(log.Text(), "capture queue has room again: 10 datagrams not recorded in all") == 1;
  })) << log.Text();
}

// The first line of text that holds what, or "".
std::string lineWith(const std::string& text, const std::string& what) {
  const size_t at = text.find(what);
  if (at == std::string::npos) return "";
  const size_t from = text.rfind('\n', at);
  const size_t to = text.find('\n', at);
  return text.substr(from == std::string::npos ? 0 : from + 1, to == std::string::npos ? std::string::npos : to - from);
}

// The capture files of dir/raw in the order of their names, read to their
// end: every payload, in order. Each must read cleanly and none be open.
std::vector<std::vector<uint8_t>> recordedIn(const std::filesystem::path& dir) {
  std::vector<std::vector<uint8_t>> all;
  for (const auto& name : List(dir / "raw")) {
    EXPECT_TRUE(name.ends_with(".f1cap")) << name;
    const auto r = ReadCapture(dir / "raw" / name);
    EXPECT_EQ(r.end, spool::CaptureReader::Step::kEnd) << name;
    all.insert(all.end(), r.payloads.begin(), r.payloads.end());
  }
  return all;
}

// A card that fails every create, write and flush for a while: the datagrams
// stay queued, the writer tries again with growing pauses, and once the card
// works every datagram is recorded once, in order, the capture that met the
// failure finished and a new one begun. Said once as it begins, once as it
// ends.
TEST_F(RecorderTest, AFailingCardLosesNothingTheQueueHolds) {
  testsupport::StderrToFile log(dir / "stderr.txt");
  auto s = make();
  std::vector<std::vector<uint8_t>> sent{Datagram(6, 0)};
  ASSERT_TRUE(s->Enqueue("s", sent[0], At(0ms)));
  ASSERT_TRUE(WaitFor([&] { return ops.LogOf(openName()).size() == 2; })) << "written and flushed";
  ops.CardFails(EIO);
  for (uint32_t i = 1; i <= 2000; ++i) {
    sent.push_back(Datagram(static_cast<uint8_t>(i % 3 == 0 ? 6 : 2), i));
    ASSERT_TRUE(s->Enqueue("s", sent.back(), At(i * 1ms))) << i;
  }
  const auto& failures = s->Stats().Failures;
  const auto failed = [&] {
    uint64_t n = 0;
    for (const auto& f : failures.ByOp) n += f.load();
    return n;
  };
  // Tried again, and failed again: the card is still down.
  ASSERT_TRUE(WaitFor([&] { return failed() >= 4; }, 20s)) << log.Text();
  EXPECT_FALSE(failures.Writable());
  EXPECT_EQ(s->Stats().NotRecordedBehind, 0u);
  EXPECT_GT(s->QueuedBytes(), 0u) << "kept in memory";
  ops.CardWorks();
  // Close reports the first failure since the last report; the files are
  // finished all the same.
  const auto closed = s->Close();
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().text.find("Input/output error"), std::string::npos) << closed.error().text;
  ASSERT_TRUE(s->WaitClosed(std::chrono::steady_clock::now() + 20s));
  EXPECT_EQ(recordedIn(dir.path()), sent);
  EXPECT_EQ(List(dir / "raw").size(), 2u) << "the capture that met the failure, and the next";
  ASSERT_TRUE(WaitFor([&] { return failures.Writable(); }, 20s));
  EXPECT_EQ(testsupport::CountOf(log.Text(), "capture write failed: "), 1u) << log.Text();
  EXPECT_TRUE(WaitFor([&] { return testsupport::CountOf(log.Text(), "capture writes work again after ") == 1; }))
      << log.Text();
  EXPECT_NE(lineWith(log.Text(), "capture writes work again after ").find("; 0 datagrams given up in between"),
            std::string::npos)
      << log.Text();
}

// A failure that outlasts the queue: what does not fit is given up, counted
// exactly and said; everything queued before is recorded once the card works.
TEST_F(RecorderTest, AFailingCardPastTheQueuesBoundGivesUpOnlyWhatDoesNotFit) {
  testsupport::StderrToFile log(dir / "stderr.txt");
  auto s = make(RecordQueue::kChunkBytes);
  const auto d = Datagram(6, 1);
  ASSERT_TRUE(s->Enqueue("s", d, At(0ms)));
  ASSERT_TRUE(WaitFor([&] { return ops.LogOf(openName()).size() == 2; })) << "written and flushed";
  ops.CardFails(EROFS);
  ASSERT_TRUE(s->Enqueue("s", d, At(1ms)));
  ASSERT_TRUE(WaitFor([&] { return !s->Stats().Failures.Writable(); }));
  uint32_t queued = 2;
  while (s->Enqueue("s", d, At(queued * 1ms))) ++queued;
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(s->Enqueue("s", d, At(2s + i * 1ms)));
  EXPECT_EQ(s->Stats().NotRecordedBehind, 10u);
  ops.CardWorks();
  (void)s->Close();
  ASSERT_TRUE(s->WaitClosed(std::chrono::steady_clock::now() + 20s));
  EXPECT_EQ(recordedIn(dir.path()).size(), queued);
  EXPECT_TRUE(WaitFor([&] {
    return lineWith(log.Text(), "capture writes work again after ").find("; 10 datagrams given up in between") !=
           std::string::npos;
  })) << log.Text();
  EXPECT_EQ(testsupport::CountOf(log.Text(), "capture write failed: "), 1u) << "said once: " << log.Text();
}

// What the lap history is told of: each datagram once it stands in its
// capture, in order, on the writer's thread.
struct Heard final : spool::RecordObserver {
  void Recorded(std::span<const QueuedRecord> records) override {
    std::lock_guard lock(mu);
    for (const auto& r : records) datagrams.emplace_back(r.Datagram.begin(), r.Datagram.end());
  }
  std::vector<std::vector<uint8_t>> Datagrams() {
    std::lock_guard lock(mu);
    return datagrams;
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> datagrams;
};

// The writer records what gathered in one write a run, the run cut where a
// session or a capture period ends. A run that fails part-way is cut off the
// capture that met the failure and recorded whole in the next one: every
// datagram once, in order, every file clean to its end, and the lap history
// told of each once, as it stands in its capture.
TEST_F(RecorderTest, ARunThatFailsPartWayIsRecordedWholeInTheNextCapture) {
  Heard heard;
  auto s = make(0, &heard);
  ops.ShutFsyncGate();
  std::vector<std::vector<uint8_t>> sent{Datagram(6, 0)};
  ASSERT_TRUE(s->Enqueue("s", sent[0], At(0ms)));
  ASSERT_TRUE(WaitFor([&] { return ops.GateWaiters() == 1; }));  // its magic and record written
  for (uint32_t i = 1; i <= 300; ++i) {
    sent.push_back(Datagram(static_cast<uint8_t>(i % 3 == 0 ? 6 : 2), i));
    // "s" to 100, then "t"; from 201 on the capture of "t" is one period old.
    const auto at = i <= 200 ? At(i * 1ms) : At(15s + i * 1ms);
    ASSERT_TRUE(s->Enqueue(i <= 100 ? "s" : "t", sent.back(), at)) << i;
  }
  const int writesBefore = ops.Calls(Op::kWritev);
  // The first run's write stops inside one of its records; going on fails.
  ops.ShortWriteNth(1, 8 * 1000 + 700);
  ops.FailNth(Op::kWritev, 2, EIO);
  ops.OpenFsyncGate();
  EXPECT_FALSE(s->Close()) << "the failure is reported";
  ASSERT_TRUE(s->WaitClosed(std::chrono::steady_clock::now() + 20s));
  EXPECT_EQ(recordedIn(dir.path()), sent);
  EXPECT_EQ(List(dir / "raw").size(), 4u) << "the capture that met the failure, its next, one of \"t\" and its next";
  EXPECT_EQ(heard.Datagrams(), sent);
  EXPECT_LE(ops.Calls(Op::kWritev) - writesBefore, 20) << "a write a run, not one a datagram";
}

// What the card holds is at most about a second behind: the open capture is
// flushed while it grows, not only when it is closed.
TEST_F(RecorderTest, TheOpenCaptureIsFlushedWhileItGrows) {
  auto s = make();
  ASSERT_TRUE(s->Enqueue("s", Datagram(6, 0), At(0ms)));
  ASSERT_TRUE(WaitFor([&] { return ops.LogOf(openName()).size() == 2; }));
  EXPECT_EQ(ops.LogOf(openName()), (std::vector<std::string>{"open " + openName(), "fsync " + openName()}));
  // Flushed again once more has been written, a flush period later.
  ASSERT_TRUE(s->Enqueue("s", Datagram(6, 1), At(1ms)));
  ASSERT_TRUE(WaitFor([&] { return flushesOfOpen() == 2; }));
  EXPECT_EQ(List(dir / "raw"), std::vector<std::string>{openName()}) << "the capture is still open";
  ASSERT_TRUE(s->Close());
  EXPECT_EQ(ReadCapture(dir / ("raw/s__" + std::to_string(kBaseNanos) + ".f1cap")).payloads.size(), 2u);
}

// When the datagrams stop, the writer ends the open capture on its own once
// it is one capture period old: nothing else has to come by to close it.
TEST_F(RecorderTest, TheWriterEndsACaptureThatFallsDueWhenTheDatagramsStop) {
  spool::SpoolOptions o;
  o.Ops = &ops;
  auto made = NewSpool(dir.path(), 1, std::move(o));
  ASSERT_TRUE(made) << made.error().text;
  auto& s = **made;
  ASSERT_TRUE(s.Enqueue("s", Datagram(6, 0), At(0ms)));
  ASSERT_TRUE(s.Enqueue("s", Datagram(6, 1), At(400ms)));
  const std::string closed = "s__" + std::to_string(kBaseNanos) + ".f1cap";
  ASSERT_TRUE(WaitFor([&] { return List(dir / "raw") == std::vector<std::string>{closed}; }, 20s))
      << "still open a period after the last datagram";
  EXPECT_EQ(ReadCapture(dir / ("raw/" + closed)).payloads,
            (std::vector<std::vector<uint8_t>>{Datagram(6, 0), Datagram(6, 1)}));
  EXPECT_FALSE(s.CaptureDueAt());
}

}  // namespace
}  // namespace rozi::spooltest
