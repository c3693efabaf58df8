// The write log's reader: every kind of entry read back as written, a log
// whose tail a crash of qemu left torn read up to its last whole entry, and
// files that are not such a log refused.
#include "crash/write_log.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/log_writer.hpp"
#include "support/temp_dir.hpp"

namespace rozi::crashtest {
namespace {

using crash::WriteLog;
using testsupport::TempDir;

constexpr uint64_t kDisk = 1 << 20;

std::vector<uint8_t> sectors(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n * 512);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

TEST(WriteLogTest, ReadsEveryKindOfEntryAsWritten) {
  TempDir dir;
  LogWriter w;
  w.Write(8, sectors(2, 1));
  w.Write(100, sectors(1, 2), crash::kFlagFua);
  w.Flush();
  w.Discard(200, 16);
  w.Mark("mkfs done");
  w.Write(300, sectors(3, 3), crash::kFlagFlush | crash::kFlagFua);
  w.Declare(2);  // as qemu leaves it between its updates of the super
  w.Save(dir / "log");

  auto log = WriteLog::Read(dir / "log", kDisk);
  ASSERT_TRUE(log) << log.error().text;
  EXPECT_EQ(log->SectorSize(), 512u);
  EXPECT_EQ(log->DeclaredEntries(), 2u);
  EXPECT_EQ(log->Stop(), "the end of the log");
  const auto& e = log->Entries();
  ASSERT_EQ(e.size(), 6u);

  EXPECT_TRUE(e[0].Write() && !e[0].Fua() && !e[0].Flush());
  EXPECT_EQ(e[0].Sector, 8u);
  EXPECT_EQ(log->ByteOffset(e[0]), 8u * 512);
  const auto d0 = log->Data(e[0]);
  EXPECT_EQ(std::vector<uint8_t>(d0.begin(), d0.end()), sectors(2, 1));

  EXPECT_TRUE(e[1].Write() && e[1].Fua());
  const auto d1 = log->Data(e[1]);
  EXPECT_EQ(std::vector<uint8_t>(d1.begin(), d1.end()), sectors(1, 2));

  EXPECT_TRUE(e[2].Flush() && !e[2].Write());
  EXPECT_TRUE(log->Data(e[2]).empty());

  EXPECT_TRUE(e[3].Discard() && !e[3].Write());
  EXPECT_EQ(log->ByteLength(e[3]), 16u * 512);
  EXPECT_TRUE(log->Data(e[3]).empty()) << "a discard carries no data";

  EXPECT_TRUE(e[4].Mark() && !e[4].Write());
  EXPECT_EQ(e[4].DataLen, 9u);

  // The mark's text took a sector; the write after it is read from the right place.
  EXPECT_TRUE(e[5].Write() && e[5].Flush() && e[5].Fua());
  const auto d5 = log->Data(e[5]);
  EXPECT_EQ(std::vector<uint8_t>(d5.begin(), d5.end()), sectors(3, 3));
}

// Tails a crash of qemu may leave, and stale or damaged entries: reading
// stops before the first entry that cannot be one, says why, and keeps
// every whole entry before it.
TEST(WriteLogTest, ATornTailIsReadUpToItsLastWholeEntry) {
  LogWriter w(4096);
  w.Write(0, std::vector<uint8_t>(8192, 0xaa));
  w.Flush();
  w.Write(16, std::vector<uint8_t>(4096, 0xbb), crash::kFlagFua);
  const std::string whole = w.Bytes();
  const size_t lastAt = whole.size() - 2 * 4096;  // the last entry's header
  struct Case {
    std::string name;
    std::function<std::string()> make;
    size_t entries;
    std::string stop;
  };
  const std::vector<Case> cases = {
      {"whole", [&] { return whole; }, 3, "the end of the log"},
      {"the last entry's data cut short", [&] { return whole.substr(0, whole.size() - 100); }, 2,
       "entry 2 at byte " + std::to_string(lastAt) + ": cut short, 8092 of its 8192 bytes in the log"},
      {"only the last entry's header sector", [&] { return whole.substr(0, lastAt + 4096); }, 2, "cut short"},
      {"inside the last entry's header", [&] { return whole.substr(0, lastAt + 20); }, 2,
       "the log ends inside its header"},
      {"zeros after the last entry", [&] { return whole + std::string(3 * 4096, '\0'); }, 3,
       "entry 3 at byte " + std::to_string(whole.size()) + ": writes nothing and has no flag (zeros)"},
      {"a header of unknown flags",
       [&] {
         std::string b = whole;
         LogWriter::put(b, lastAt + 16, 0x100);
         return b;
       },
       2, "unknown flags 0x100"},
      {"a write beyond the disk",
       [&] {
         std::string b = whole;
         LogWriter::put(b, lastAt, kDisk / 4096);
         return b;
       },
       2, "beyond the disk's 256"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    LogWriter::SaveBytes(dir / "log", c.make());
    auto log = WriteLog::Read(dir / "log", kDisk);
    ASSERT_TRUE(log) << c.name << ": " << log.error().text;
    EXPECT_EQ(log->Entries().size(), c.entries) << c.name;
    EXPECT_NE(log->Stop().find(c.stop), std::string::npos) << c.name << ": " << log->Stop();
    EXPECT_EQ(log->DeclaredEntries(), 3u) << c.name;
    // What was read is whole: the first write's data as written.
    const auto d = log->Data(log->Entries().at(0));
    EXPECT_EQ(std::string(d.begin(), d.end()), std::string(8192, '\xaa')) << c.name;
  }
}

TEST(WriteLogTest, AFileThatIsNotSuchALogIsAnError) {
  const std::string good = [] {
    LogWriter w;
    w.Flush();
    return w.Bytes();
  }();
  auto with = [&](size_t at, uint64_t v, int n = 8) {
    std::string b = good;
    LogWriter::put(b, at, v, n);
    return b;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a corrupt magic", with(0, 0x6a736677736873), "not a write log (magic 0x6a736677736873)"},
      {"another version", with(8, 2), "write log of version 2, not 1"},
      {"a sector size that is no power of two", with(24, 1000, 4), "write log with a sector size of 1000"},
      {"too short for a super", good.substr(0, 20), "not a write log (20 bytes)"},
      {"empty", "", "not a write log (0 bytes)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    LogWriter::SaveBytes(dir / "log", c.bytes);
    auto log = WriteLog::Read(dir / "log", kDisk);
    ASSERT_FALSE(log) << c.name;
    EXPECT_EQ(log.error().text, dir / "log" + ": " + c.error) << c.name;
  }
  TempDir dir;
  auto missing = WriteLog::Read(dir / "none", kDisk);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + dir / "none" + ": No such file or directory");
}

}  // namespace
}  // namespace rozi::crashtest
