// Capture files when file operations fail: each failure is made to happen,
// through FaultyOps or for real, and the file left behind is checked.
#include <sys/resource.h>

#include <algorithm>
#include <csignal>

#include <gtest/gtest.h>

#include "spool/spool.hpp"
#include "spool_fixture.hpp"

namespace rozi::spooltest {
namespace {

using namespace std::chrono_literals;
using spool::NewSpool;
using spool::Spool;

const std::string kMagic("F1CAPV2\n", 8);

std::string capName(std::string_view token, int64_t nanos, bool open) {
  return std::string(token) + "__" + std::to_string(nanos) + ".f1cap" + (open ? ".open" : "");
}

class CaptureFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewSpool(dir.path(), 15, {&ops, nullptr});
    ASSERT_TRUE(s) << s.error().text;
    spool = std::move(*s);
  }
  std::string raw(std::string_view name) const { return dir / ("raw/" + std::string(name)); }
  std::vector<std::string> rawFiles() const {
    EXPECT_TRUE(spool->WaitClosed(std::chrono::steady_clock::now() + 20s));
    return List(dir / "raw");
  }

  TempDir dir;
  FaultyOps ops;
  std::unique_ptr<Spool> spool;
};

// writev calls: 1 is the magic, k + 1 the k-th record.
TEST_F(CaptureFailureTest, FailedRecordWriteCutsBackToTheLastRecordAndClosesTheFile) {
  const auto d1 = Datagram(0, 1);
  const auto d2 = Datagram(6, 2);
  const auto d3 = Datagram(6, 3);
  const struct {
    const char* name;
    std::function<void(FaultyOps&)> arm;  // armed after two good records
    int err;
  } cases[] = {
      {"the write fails outright", [](FaultyOps& o) { o.FailNth(Op::kWritev, 1, ENOSPC); }, ENOSPC},
      {"part of the header written, then the disk is full",
       [](FaultyOps& o) {
         o.ShortWriteNth(1, 5);
         o.FailNth(Op::kWritev, 2, ENOSPC);
       },
       ENOSPC},
      {"header and part of the payload written, then an I/O error",
       [](FaultyOps& o) {
         o.ShortWriteNth(1, 12 + 700);
         o.FailNth(Op::kWritev, 2, EIO);
       },
       EIO},
  };
  for (const auto& c : cases) {
    TempDir caseDir;
    FaultyOps caseOps;
    auto made = NewSpool(caseDir.path(), 15, {&caseOps, nullptr});
    ASSERT_TRUE(made) << c.name;
    Spool& s = **made;
    ASSERT_TRUE(s.RecordPacket("s", d1, At(0ms))) << c.name;
    ASSERT_TRUE(s.RecordPacket("s", d2, At(1ms))) << c.name;
    c.arm(caseOps);
    auto st = s.RecordPacket("s", d3, At(2ms));

    const std::string open = caseDir / ("raw/" + capName("s", kBaseNanos, true));
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text, base::SysError("write", open, c.err).text) << c.name;
    const std::string good = kMagic + Record(kBaseNanos / 1'000'000, d1) + Record(kBaseNanos / 1'000'000 + 1, d2);
    ASSERT_TRUE(s.WaitClosed(std::chrono::steady_clock::now() + 20s)) << c.name;
    EXPECT_EQ(List(caseDir / "raw"), std::vector<std::string>{capName("s", kBaseNanos, false)}) << c.name;
    EXPECT_EQ(Read(caseDir / ("raw/" + capName("s", kBaseNanos, false))), good) << c.name;
    const auto log = caseOps.Log();
    const std::vector<std::string> tail(log.end() - 4, log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "ftruncate " + capName("s", kBaseNanos, true) + " " + std::to_string(good.size()),
                        "fsync " + capName("s", kBaseNanos, true), "close " + capName("s", kBaseNanos, true),
                        "renameNoReplace " + capName("s", kBaseNanos, true) + " " + capName("s", kBaseNanos, false)}))
        << c.name;

    // The capture has ended: the next datagram, same session, starts a new file.
    ASSERT_TRUE(s.RecordPacket("s", d3, At(3ms))) << c.name;
    EXPECT_EQ(ReadCapture(caseDir / ("raw/" + capName("s", kBaseNanos + 3'000'000, true))).payloads,
              std::vector<std::vector<uint8_t>>{d3})
        << c.name;
  }
}

TEST_F(CaptureFailureTest, ShortWritesAreCompleted) {
  const auto d = Datagram(6, 9);
  // Cut points inside the header, at its end, inside the payload.
  const size_t cuts[] = {1, 11, 12, 13, 12 + 1447};
  std::vector<std::vector<uint8_t>> want;
  for (size_t i = 0; i < std::size(cuts); ++i) {
    ops.ShortWriteNth(1, cuts[i]);
    auto st = spool->RecordPacket("s", d, At(i * 1ms));
    ASSERT_TRUE(st) << "cut after " << cuts[i] << ": " << st.error().text;
    want.push_back(d);
  }
  ASSERT_TRUE(spool->Close());
  const auto r = ReadCapture(raw(capName("s", kBaseNanos, false)));
  EXPECT_EQ(r.end, spool::CaptureReader::Step::kEnd);
  EXPECT_EQ(r.payloads, want);
}

// A run's write that fails part-way records none of it: the capture ends at
// its last record before the run, and the run starts the next one.
TEST_F(CaptureFailureTest, ARunThatFailsPartWayEndsTheCaptureBeforeIt) {
  const auto d0 = Datagram(6, 0);
  ASSERT_TRUE(spool->RecordPacket("s", d0, At(0ms)));
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<spool::QueuedRecord> run;
  for (uint32_t i = 1; i <= 5; ++i) payloads.push_back(Datagram(6, i));
  for (uint32_t i = 0; i < 5; ++i) run.push_back(spool::QueuedRecord{"s", payloads[i], At((i + 1) * 1ms)});
  ops.ShortWriteNth(1, 2 * (12 + payloads[0].size()) + 100);  // two records and part of the third
  ops.FailNth(Op::kWritev, 2, EIO);
  size_t recorded = 99;
  const auto st = spool->RecordRun(run, recorded);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, base::SysError("write", raw(capName("s", kBaseNanos, true)), EIO).text);
  EXPECT_EQ(recorded, 0u);
  // Written again, as the capture writer does: the first on its own, which
  // starts the next capture, then the rest as a run.
  ASSERT_TRUE(spool->RecordPacket("s", run[0].Datagram, run[0].ReceivedAt));
  ASSERT_TRUE(spool->RecordRun(std::span(run).subspan(1), recorded));
  EXPECT_EQ(recorded, 4u);
  ASSERT_TRUE(spool->Close());
  const auto before = ReadCapture(raw(capName("s", kBaseNanos, false)));
  EXPECT_EQ(before.end, spool::CaptureReader::Step::kEnd);
  EXPECT_EQ(before.payloads, std::vector<std::vector<uint8_t>>{d0});
  const auto next = ReadCapture(raw(capName("s", kBaseNanos + 1'000'000, false)));
  EXPECT_EQ(next.end, spool::CaptureReader::Step::kEnd);
  EXPECT_EQ(next.payloads, payloads);
}

// A card that fails the cut-back too: the capture is not left under its open
// name for the next start, which may be weeks away; it is tried again until
// the card lets it be finished.
TEST_F(CaptureFailureTest, AFailedCutBackIsTriedAgainUntilTheCaptureIsFinished) {
  ASSERT_TRUE(spool->RecordPacket("s", Bytes("good"), At(0ms)));
  ops.ShortWriteNth(1, 3);
  ops.FailNth(Op::kWritev, 2, ENOSPC);
  ops.FailNth(Op::kFtruncate, 1, EIO);
  ops.FailNth(Op::kFtruncate, 2, EIO);
  auto st = spool->RecordPacket("s", Bytes("lost"), At(1ms));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, ENOSPC);
  EXPECT_EQ(rawFiles(), std::vector<std::string>{capName("s", kBaseNanos, false)});
  EXPECT_EQ(spool->Counts().Raw, 1);
  const auto r = ReadCapture(raw(capName("s", kBaseNanos, false)));
  EXPECT_EQ(r.end, spool::CaptureReader::Step::kEnd);
  EXPECT_EQ(r.payloads, std::vector<std::vector<uint8_t>>{Bytes("good")});
  const auto cuts = ops.LogOf(capName("s", kBaseNanos, true));
  EXPECT_EQ(std::count_if(cuts.begin(), cuts.end(), [](const std::string& e) { return e.starts_with("ftruncate"); }), 3)
      << "two failed cut-backs, then one that worked";
  EXPECT_EQ(spool->Stats().Failures.ByOp[static_cast<size_t>(spool::FailureOp::kTruncate)].load(), 2u);

  ASSERT_TRUE(spool->RecordPacket("s", Bytes("next"), At(2ms)));
  EXPECT_EQ(rawFiles(),
            (std::vector<std::string>{capName("s", kBaseNanos, false), capName("s", kBaseNanos + 2'000'000, true)}));
}

// The writer's own flush of the open capture fails: the capture ends there,
// is written again from memory, cut to its last record and finished; the
// next datagram begins a new one.
TEST_F(CaptureFailureTest, AFailedFlushOfTheOpenCaptureEndsItAndItIsFinished) {
  ASSERT_TRUE(spool->RecordPacket("s", Bytes("a"), At(0ms)));
  ASSERT_TRUE(spool->SyncCapture());
  ASSERT_TRUE(spool->RecordPacket("s", Bytes("b"), At(1ms)));
  ops.FailNth(Op::kFsync, 1, EIO);
  auto st = spool->SyncCapture();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, base::SysError("fsync", raw(capName("s", kBaseNanos, true)), EIO).text);
  ASSERT_TRUE(spool->RecordPacket("s", Bytes("c"), At(2ms)));
  EXPECT_EQ(rawFiles(),
            (std::vector<std::string>{capName("s", kBaseNanos, false), capName("s", kBaseNanos + 2'000'000, true)}));
  EXPECT_EQ(ReadCapture(raw(capName("s", kBaseNanos, false))).payloads,
            (std::vector<std::vector<uint8_t>>{Bytes("a"), Bytes("b")}));
  const auto log = ops.LogOf(capName("s", kBaseNanos, true));
  const auto failed = std::find(log.begin(), log.end(), "fsync " + capName("s", kBaseNanos, true) + " FAILED");
  ASSERT_NE(failed, log.end());
  EXPECT_EQ(*(failed + 1), "ftruncate " + capName("s", kBaseNanos, true) + " " + std::to_string(kMagic.size() + 26));
  EXPECT_EQ(*(failed + 2), "fsync " + capName("s", kBaseNanos, true));
}

// On a full disk every datagram would otherwise leave an empty capture behind.
TEST_F(CaptureFailureTest, ACaptureWhoseFirstWriteFailsIsRemoved) {
  const struct {
    const char* name;
    int writev;      // which writev of the new file fails: 1 the magic, 2 the first record
    size_t shortBy;  // 0: fails outright; else a short write of this many bytes first
  } cases[] = {
      {"the magic", 1, 0},
      {"part of the magic", 1, 3},
      {"the first record", 2, 0},
      {"part of the first record", 2, 7},
  };
  for (const auto& c : cases) {
    TempDir caseDir;
    FaultyOps caseOps;
    auto made = NewSpool(caseDir.path(), 15, {&caseOps, nullptr});
    ASSERT_TRUE(made) << c.name;
    Spool& s = **made;
    if (c.shortBy > 0) {
      caseOps.ShortWriteNth(c.writev, c.shortBy);
      caseOps.FailNth(Op::kWritev, c.writev + 1, ENOSPC);
    } else {
      caseOps.FailNth(Op::kWritev, c.writev, ENOSPC);
    }
    auto st = s.RecordPacket("s", Bytes("x"), At(0ms));
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text,
              base::SysError("write", caseDir / ("raw/" + capName("s", kBaseNanos, true)), ENOSPC).text)
        << c.name;
    ASSERT_TRUE(s.WaitClosed(std::chrono::steady_clock::now() + 20s)) << c.name;
    EXPECT_TRUE(List(caseDir / "raw").empty()) << c.name;

    ASSERT_TRUE(s.RecordPacket("s", Bytes("y"), At(1ms))) << c.name;
    ASSERT_TRUE(s.Close()) << c.name;
    EXPECT_EQ(List(caseDir / "raw"), std::vector<std::string>{capName("s", kBaseNanos + 1'000'000, false)}) << c.name;
  }
}

TEST_F(CaptureFailureTest, CreationFailuresRecordNothingAndTheNextDatagramTriesAgain) {
  // Made to happen: the open fails as for a read-only directory.
  ops.FailNth(Op::kOpen, 1, EACCES);
  auto st = spool->RecordPacket("s", Bytes("x"), At(0ms));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "open " + raw(capName("s", kBaseNanos, true)) + ": Permission denied");
  EXPECT_TRUE(rawFiles().empty());

  // For real: the name exists already (a leftover), and creation is exclusive.
  Write(raw(capName("s", kBaseNanos + 1'000'000, true)), "leftover");
  st = spool->RecordPacket("s", Bytes("y"), At(1ms));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, EEXIST);
  EXPECT_EQ(Read(raw(capName("s", kBaseNanos + 1'000'000, true))), "leftover");

  ASSERT_TRUE(spool->RecordPacket("s", Bytes("z"), At(2ms)));
  EXPECT_EQ(ReadCapture(raw(capName("s", kBaseNanos + 2'000'000, true))).payloads,
            std::vector<std::vector<uint8_t>>{Bytes("z")});
}

// A capture whose flush, close or rename fails is finished all the same once
// the operation works: the failure is reported, and nothing is left under an
// open name for the next start. After a failed flush the bytes the page cache
// may have dropped are written again from memory and flushed anew.
TEST_F(CaptureFailureTest, AFailedFlushCloseOrRenameIsTriedAgainAndTheCaptureFinished) {
  const Op ops_[] = {Op::kFsync, Op::kClose, Op::kRenameNoReplace};
  for (const Op op : ops_) {
    for (const bool byRotation : {false, true}) {
      const std::string what = std::string(OpName(op)) + (byRotation ? " on rotation" : " on Close");
      TempDir caseDir;
      FaultyOps caseOps;
      auto made = NewSpool(caseDir.path(), 15, {&caseOps, nullptr});
      ASSERT_TRUE(made) << what;
      Spool& s = **made;
      ASSERT_TRUE(s.RecordPacket("a", Bytes("1"), At(0ms))) << what;
      caseOps.FailNth(op, 1, EIO);
      const std::string openName = capName("a", kBaseNanos, true);
      const std::string open = caseDir / ("raw/" + openName);
      const std::string next = capName("b", kBaseNanos + 1'000'000, true);
      if (byRotation) {
        // The closing happens behind the intake: the datagram that caused the
        // rotation is recorded, and the failure is reported once it happened.
        ASSERT_TRUE(s.RecordPacket("b", Bytes("2"), At(1ms))) << what;
        ASSERT_TRUE(s.WaitClosed(std::chrono::steady_clock::now() + 20s)) << what;
      }
      auto st = byRotation ? s.TakeError() : s.Close();
      if (op == Op::kClose) {
        // Flushed before the close: the data is safe, and the file finished.
        EXPECT_TRUE(st) << what;
      } else {
        ASSERT_FALSE(st) << what;
        const std::string object = op == Op::kRenameNoReplace ? open + " " + open.substr(0, open.size() - 5) : open;
        EXPECT_EQ(st.error().text, base::SysError(op == Op::kRenameNoReplace ? "rename" : OpName(op), object, EIO).text)
            << what;
      }
      EXPECT_TRUE(s.TakeError()) << what << ": reported once";
      ASSERT_TRUE(s.WaitClosed(std::chrono::steady_clock::now() + 20s)) << what;
      std::vector<std::string> want{capName("a", kBaseNanos, false)};
      if (byRotation) want.push_back(next);
      EXPECT_EQ(List(caseDir / "raw"), want) << what;
      EXPECT_EQ(ReadCapture(caseDir / ("raw/" + want[0])).payloads, std::vector<std::vector<uint8_t>>{Bytes("1")})
          << what;
      if (byRotation) {
        EXPECT_EQ(ReadCapture(caseDir / ("raw/" + next)).payloads, std::vector<std::vector<uint8_t>>{Bytes("2")})
            << what;
      }
      EXPECT_EQ(s.Counts().Raw, 1) << what;
      EXPECT_EQ(s.Stats()
                    .Failures
                    .ByOp[static_cast<size_t>(spool::FailureOpOf(
                        base::Error{std::string(op == Op::kRenameNoReplace ? "rename" : OpName(op)) + " x"}))]
                    .load(),
                1u)
          << what;
      if (op == Op::kFsync) {
        // Written again and cut to its last record before the next flush.
        const auto log = caseOps.LogOf(openName);
        const auto failed = std::find(log.begin(), log.end(), "fsync " + openName + " FAILED");
        ASSERT_NE(failed, log.end()) << what;
        EXPECT_NE(std::find(failed, log.end(), "ftruncate " + openName + " " + std::to_string(kMagic.size() + 12 + 1)),
                  log.end())
            << what;
      }
    }
  }
}

// Captures that wait together are flushed with one flush of the file system;
// when that fails, each one's own flush tells which of them is at fault.
TEST_F(CaptureFailureTest, AFailedBatchFlushFallsBackToEachFilesOwnFlush) {
  ops.ShutFsyncGate();
  ASSERT_TRUE(spool->RecordPacket("a", Bytes("1"), At(0ms)));
  ASSERT_TRUE(spool->RecordPacket("b", Bytes("2"), At(1ms)));
  ASSERT_TRUE(WaitFor([&] { return ops.GateWaiters() == 1; }));  // a alone, on its own fsync
  ASSERT_TRUE(spool->RecordPacket("c", Bytes("3"), At(2ms)));
  ASSERT_TRUE(spool->RecordPacket("d", Bytes("4"), At(3ms)));  // b and c wait together
  ops.FailNth(Op::kSyncfs, 1, EIO);
  ops.FailNth(Op::kFsync, 3, EIO);  // a's, then b's succeed; c's fails
  ops.OpenFsyncGate();
  auto st = spool->Close();
  ASSERT_FALSE(st);
  const std::string c = capName("c", kBaseNanos + 2'000'000, true);
  EXPECT_EQ(st.error().text, base::SysError("fsync", raw(c), EIO).text);
  // c is flushed again on its own, and finished.
  EXPECT_EQ(rawFiles(), (std::vector<std::string>{
                            capName("a", kBaseNanos, false), capName("b", kBaseNanos + 1'000'000, false),
                            capName("c", kBaseNanos + 2'000'000, false), capName("d", kBaseNanos + 3'000'000, false)}));
  EXPECT_EQ(ops.Calls(Op::kSyncfs), 1);
}

// A real short write and a real failure: a file-size limit lets the kernel
// take part of a record and refuse the rest (EFBIG). Run in a child process,
// as the limit and the ignored SIGXFSZ hold for the whole process.
TEST(CaptureRealFailureTest, FileSizeLimitEndsTheCaptureAtItsLastCompleteRecord) {
  TempDir dir;
  const auto d = Datagram(6);
  const size_t record = 12 + d.size();
  const rlim_t limit = 8 + 2 * record + 100;
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{};
        ::getrlimit(RLIMIT_FSIZE, &lim);
        lim.rlim_cur = limit;
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) std::_Exit(90);
        auto s = NewSpool(dir.path(), 15);
        if (!s) std::_Exit(91);
        for (int i = 0; i < 2; ++i) {
          if (!(*s)->RecordPacket("s", d, At(i * 1ms))) std::_Exit(92 + i);
        }
        auto st = (*s)->RecordPacket("s", d, At(2ms));
        // The file goes out through the closing task: let it finish first.
        if (!(*s)->WaitClosed()) std::_Exit(98);
        std::_Exit(st ? 99 : st.error().code);
      },
      ::testing::ExitedWithCode(EFBIG), "");
  ASSERT_EQ(List(dir / "raw"), std::vector<std::string>{capName("s", kBaseNanos, false)});
  const auto r = ReadCapture(dir / ("raw/" + capName("s", kBaseNanos, false)));
  EXPECT_EQ(r.end, spool::CaptureReader::Step::kEnd);
  EXPECT_EQ(r.payloads, (std::vector<std::vector<uint8_t>>{d, d}));
}

}  // namespace
}  // namespace rozi::spooltest
