// Batch files: envelope, name, the atomic write, and names already taken.
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cmath>

#include <gtest/gtest.h>

#include "spool/batch.hpp"
#include "spool/spool.hpp"
#include "spool_fixture.hpp"
#include "support/json_text.hpp"
#include "support/sample_fixture.hpp"

namespace rozi::spooltest {
namespace {

using spool::NewSpool;
using spool::Spool;
using telemetry::Sample;

// Checks how a Spool turns samples into JSON files in its batches directory. The fixture gives the
// spool a FaultyOps, which logs file operations and can make them fail, and a clock that stands
// still at kBaseNanos, so names and contents can be predicted to the byte. Tests save through the
// spool, then list and read the directory; some also look at the operation log or call counts.
// Tests that run a table of cases build a new directory and spool for each case, so one case's
// files cannot take another's name.
constexpr int64_t kMilli = kBaseNanos / 1'000'000;  // 1784000000123

// What the cloud calls the machine this test runs on.
std::string hostPlatform() {
  utsname u{};
  ::uname(&u);
  const std::string m = u.machine;
  // The kernel's machine names differ from the ones in the envelope, so two are translated; any
  // other passes through as it is, so riscv64 gives linux/riscv64.
  if (m == "x86_64") return "linux/amd64";
  if (m == "aarch64") return "linux/arm64";
  return "linux/" + m;
}

// On failure the result is the error text in angle brackets, so a comparison that uses it fails
// with the reason in its output.
std::string encode(const Sample& s) {
  auto r = testsupport::EncodeSample(s);
  return r ? *r : "<" + r.error().text + ">";
}

// The records the sampler hands to SaveBatch, each encoded once.
std::vector<telemetry::SharedSample> shared(const std::vector<Sample>& samples) {
  std::vector<telemetry::SharedSample> out;
  for (const auto& s : samples) out.push_back(telemetry::MakeSharedSample(s));
  return out;
}

// Only the session is set here; the rest is what FullSample makes for i.
Sample sampleOf(std::string session, int i = 0) {
  Sample s = testsupport::FullSample(i);
  s.State.SessionUID = std::move(session);
  return s;
}

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The spool gets the address of ops, so a fault armed later in a test still reaches it. The
    // clock reads now at each call rather than a copy taken here.
    auto s = NewSpool(dir.path(), 15, {&ops, [this] { return base::WallTime::FromUnixNanos(now); }});
    ASSERT_TRUE(s) << s.error().text;
    spool = std::move(*s);
  }
  std::string batch(std::string_view name) const { return dir / ("batches/" + std::string(name)); }
  std::vector<std::string> batchFiles() const { return List(dir / "batches"); }

  // The order matters: members are destroyed from last to first, so the spool goes while the
  // directory, ops and now it was given still exist.
  TempDir dir;
  FaultyOps ops;
  int64_t now = kBaseNanos;
  std::unique_ptr<Spool> spool;
};

TEST_F(BatchTest, EnvelopeAndNameComeFromTheLastSampleAndTheSaveTime) {
  // Three different sessions, so a name or sessionUid taken from any sample but the last would
  // show.
  const std::vector<Sample> taken{sampleOf("a", 0), sampleOf("b", 1), sampleOf("77-1", 2)};
  const auto samples = shared(taken);
  auto st = spool->SaveBatch("edge 01 <&>", samples);
  ASSERT_TRUE(st) << st.error().text;

  const std::string name = "77-1__" + std::to_string(kMilli) + ".json";
  ASSERT_EQ(batchFiles(), std::vector<std::string>{name});
  const std::string want = R"({"version":1,"batchId":"edge01-1784000000123456789",)"
                           R"("deviceName":"edge 01 \u003c\u0026\u003e","edgeVersion":"3.0.0",)"
                           R"("platform":")" +
                           hostPlatform() + R"(","sessionUid":"77-1","sequence":1784000000123,"samples":[)" +
                           encode(taken[0]) + "," + encode(taken[1]) + "," + encode(taken[2]) + "]}";
  EXPECT_EQ(Read(batch(name)), want);  // exact: key order, and no newline at the end
  struct stat info {};
  ASSERT_EQ(::stat(batch(name).c_str(), &info), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode stays 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0600 & ~mask);
  EXPECT_EQ(spool->Counts(), (spool::SpoolCounts{1, 0}));
}

TEST_F(BatchTest, NoSamplesWriteNothing) {
  // An empty batch counts as success. The empty log below shows that no file operation was even
  // tried.
  ASSERT_TRUE(spool->SaveBatch("edge", {}));
  EXPECT_TRUE(batchFiles().empty());
  EXPECT_TRUE(ops.Log().empty());
}

TEST_F(BatchTest, EmptySessionIsNamedUnknown) {
  const auto samples = shared({sampleOf("")});
  ASSERT_TRUE(spool->SaveBatch("edge", samples));
  const std::string name = "unknown__" + std::to_string(kMilli) + ".json";
  ASSERT_EQ(batchFiles(), std::vector<std::string>{name});
  // Only the file name falls back to "unknown"; the envelope keeps the session empty.
  EXPECT_NE(Read(batch(name)).find(R"("sessionUid":"","sequence":)"), std::string::npos);
}

TEST_F(BatchTest, TakenNameMovesToTheNextFreeMillisecond) {
  // With 0 and 2 taken the batch goes to 1: the search stops at the first gap and does not jump
  // past the highest name in use.
  const struct {
    const char* name;
    std::vector<int64_t> taken;  // milliseconds after the save time
    int64_t want;
  } cases[] = {
      {"free", {}, 0},
      {"taken", {0}, 1},
      {"taken twice in a row", {0, 1}, 2},
      {"taken, with a gap after the next", {0, 2}, 1},
  };
  for (const auto& c : cases) {
    TempDir caseDir;
    auto made = NewSpool(caseDir.path(), 15, {nullptr, [] { return base::WallTime::FromUnixNanos(kBaseNanos); }});
    ASSERT_TRUE(made) << c.name;
    const auto file = [&](int64_t k) { return caseDir / ("batches/s__" + std::to_string(kMilli + k) + ".json"); };
    // Each earlier file holds its own text, so an overwritten one is noticed below.
    for (const int64_t k : c.taken) Write(file(k), "earlier " + std::to_string(k));

    const auto samples = shared({sampleOf("s")});
    auto st = (*made)->SaveBatch("dev", samples);
    ASSERT_TRUE(st) << c.name << ": " << st.error().text;
    for (const int64_t k : c.taken) EXPECT_EQ(Read(file(k)), "earlier " + std::to_string(k)) << c.name;
    const std::string got = Read(file(c.want));
    // The id moves along with the name, by whole milliseconds, and keeps the finer digits: one
    // step turns dev-1784000000123456789 into dev-1784000000124456789.
    const std::string id = "dev-" + std::to_string(kBaseNanos + c.want * 1'000'000);
    EXPECT_NE(got.find(R"("batchId":")" + id + R"(")"), std::string::npos) << c.name << ": " << got.substr(0, 120);
    EXPECT_NE(got.find(R"("sequence":)" + std::to_string(kMilli + c.want) + ","), std::string::npos) << c.name;
    EXPECT_EQ(List(caseDir / "batches").size(), c.taken.size() + 1) << c.name << ": no temporary file is left";
  }
}

TEST_F(BatchTest, TwoBatchesInOneMillisecondGetTwoNames) {
  const Sample first = sampleOf("s", 1);
  const Sample second = sampleOf("s", 2);
  ASSERT_TRUE(spool->SaveBatch("d", shared({first})));
  // The clock has not moved, so this save finds its first name taken by the one before and goes
  // one millisecond on.
  ASSERT_TRUE(spool->SaveBatch("d", shared({second})));
  const std::string a = "s__" + std::to_string(kMilli) + ".json";
  const std::string b = "s__" + std::to_string(kMilli + 1) + ".json";
  ASSERT_EQ(batchFiles(), (std::vector<std::string>{a, b}));
  EXPECT_NE(Read(batch(a)).find(encode(first)), std::string::npos);
  EXPECT_NE(Read(batch(b)).find(encode(second)), std::string::npos);
}

// The name is claimed by the rename itself, not by a look beforehand: a file
// that appears between the write and the rename is not replaced.
TEST_F(BatchTest, NameTakenJustBeforeTheRenameIsNotReplaced) {
  // Only the first claim is raced. Without this flag the hook would take each following name as
  // well, and the save would find none free.
  bool raced = false;
  ops.beforeClaim = [&](const std::string& target) {
    if (!raced) Write(target, "racer");
    raced = true;
  };
  const auto samples = shared({sampleOf("s")});
  ASSERT_TRUE(spool->SaveBatch("d", samples));
  const std::string a = "s__" + std::to_string(kMilli) + ".json";
  const std::string b = "s__" + std::to_string(kMilli + 1) + ".json";
  ASSERT_EQ(batchFiles(), (std::vector<std::string>{a, b}));
  EXPECT_EQ(Read(batch(a)), "racer");
  EXPECT_NE(Read(batch(b)).find(R"("sequence":)" + std::to_string(kMilli + 1)), std::string::npos);
}

TEST_F(BatchTest, WithoutRenameNoReplaceAHardLinkClaimsTheName) {
  // EINVAL is what the kernel answers when a file system does not know the no-replace flag. Three
  // failures are needed: one for the first save and two for the second, which tries two names.
  for (int n = 1; n <= 3; ++n) ops.FailNth(Op::kRenameNoReplace, n, EINVAL);
  const auto samples = shared({sampleOf("s")});
  ASSERT_TRUE(spool->SaveBatch("d", samples));  // free name
  ASSERT_TRUE(spool->SaveBatch("d", samples));  // taken: the link fails with EEXIST
  const std::string a = "s__" + std::to_string(kMilli) + ".json";
  const std::string b = "s__" + std::to_string(kMilli + 1) + ".json";
  EXPECT_EQ(batchFiles(), (std::vector<std::string>{a, b}));
  EXPECT_NE(Read(batch(a)).find(R"("sequence":)" + std::to_string(kMilli) + ","), std::string::npos);
  EXPECT_NE(Read(batch(b)).find(R"("sequence":)" + std::to_string(kMilli + 1) + ","), std::string::npos);
  // One link for the first save; for the second, one that meets the taken name and one that
  // succeeds a millisecond later.
  EXPECT_EQ(ops.Calls(Op::kLink), 3);
}

TEST_F(BatchTest, FailedStepsLeaveNoBatchFile) {
  const std::string name = "s__" + std::to_string(kMilli) + ".json";
  const std::string tmp = name + ".tmp";
  const struct {
    Op op;
    int err;
    std::string wantText;  // with @ standing for the batches directory
    std::vector<std::string> wantFiles;
  } cases[] = {
      {Op::kOpen, EACCES, "open @/" + tmp + ": Permission denied", {}},
      // A failed batch leaves no temporary file behind: on a full disk one
      // would pile up every flush.
      {Op::kWritev, ENOSPC, "write @/" + tmp + ": No space left on device", {}},
      {Op::kFsync, EIO, "fsync @/" + tmp + ": Input/output error", {}},
      {Op::kClose, EIO, "close @/" + tmp + ": Input/output error", {}},
      {Op::kRenameNoReplace, EIO, "rename @/" + tmp + " @/" + name + ": Input/output error", {}},
  };
  const auto samples = shared({sampleOf("s")});
  for (const auto& c : cases) {
    TempDir caseDir;
    FaultyOps caseOps;
    auto made = NewSpool(caseDir.path(), 15, {&caseOps, [] { return base::WallTime::FromUnixNanos(kBaseNanos); }});
    ASSERT_TRUE(made) << OpName(c.op);
    // Armed only after NewSpool, so the first call counted is one made by SaveBatch.
    caseOps.FailNth(c.op, 1, c.err);
    auto st = (*made)->SaveBatch("d", samples);
    ASSERT_FALSE(st) << OpName(c.op);
    std::string want = c.wantText;
    // The rename message names two paths, so the loop goes on until no "@/" is left. Only the @ is
    // replaced; the slash stays as the separator.
    for (size_t at; (at = want.find("@/")) != std::string::npos;) want.replace(at, 1, caseDir / "batches");
    EXPECT_EQ(st.error().text, want) << OpName(c.op);
    EXPECT_EQ(List(caseDir / "batches"), c.wantFiles) << OpName(c.op);
    EXPECT_EQ((*made)->Counts().Batches, 0) << OpName(c.op);
  }
}

TEST_F(BatchTest, ATemporaryFileThatCouldNotBeRemovedIsRemovedAtTheNextStart) {
  // Unlike EINVAL, this error does not lead to a hard link: the save fails. The unlink armed next
  // then fails too, which leaves the temporary file in place.
  ops.FailNth(Op::kRenameNoReplace, 1, EXDEV);
  ops.FailNth(Op::kUnlink, 1, EIO);
  const auto samples = shared({sampleOf("s")});
  ASSERT_FALSE(spool->SaveBatch("d", samples));
  const std::string tmp = "s__" + std::to_string(kMilli) + ".json.tmp";
  ASSERT_EQ(batchFiles(), std::vector<std::string>{tmp});
  // The leftover is not counted as a batch.
  EXPECT_EQ(spool->Counts(), (spool::SpoolCounts{0, 0}));

  // The first spool is gone before a second one opens the same directory, as in a restart.
  spool.reset();
  Write(batch("other__1.json"), "{}");  // a finished batch is not touched
  auto again = NewSpool(dir.path(), 15);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(batchFiles(), std::vector<std::string>{"other__1.json"});
}

TEST_F(BatchTest, MissingBatchesDirectoryFailsAtOpen) {
  // The directory was there when the spool opened. SaveBatch does not create it again, and the
  // error names the temporary file, the first thing it opens.
  fs::remove_all(dir / "batches");
  const auto samples = shared({sampleOf("s")});
  auto st = spool->SaveBatch("d", samples);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "open " + batch("s__" + std::to_string(kMilli) + ".json.tmp") + ": No such file or directory");
}

TEST_F(BatchTest, SampleJsonCannotExpressWritesNothing) {
  Sample bad = sampleOf("s");
  // JSON has no form for NaN. Making the shared sample does not report this; SaveBatch does, and
  // before its first file operation, as the empty log shows.
  bad.State.Throttle = std::nan("");
  const auto samples = shared({bad});
  auto st = spool->SaveBatch("d", samples);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().text.empty());
  EXPECT_TRUE(batchFiles().empty());
  EXPECT_TRUE(ops.Log().empty());
}

}  // namespace
}  // namespace rozi::spooltest
