// Reading capture files back: records, clean and cut-off ends, bad magic, and
// the split of a capture name.
#include <gtest/gtest.h>

#include "spool/capture_reader.hpp"
#include "spool/spool.hpp"
#include "spool_fixture.hpp"

namespace rozi::spooltest {
namespace {

using namespace std::chrono_literals;
using spool::CaptureReader;

// Checks how CaptureReader walks a capture file from its magic to the place where the records
// stop, and how ParseCaptureName splits a file name. The reader tests put a file together byte by
// byte with kMagic, Record and LE, write it to a new directory, open it and step through it with
// Next. Offsets count from the start of the file: 8 bytes of magic, then for each record a 12-byte
// header (8 bytes of time, 4 of length) and its payload. When the records stop early, CutOff holds
// the details.
const std::string kMagic("F1CAPV2\n", 8);

TEST(CaptureReaderTest, ReadsEveryRecordAndEndsCleanly) {
  TempDir dir;
  // The empty payload sits in the middle, to show that a record of length 0 does not end the
  // reading.
  const std::vector<std::vector<uint8_t>> payloads = {Bytes("abc"), {}, Datagram(11)};
  // Times as a wall clock gives them, stepped back and forth.
  const std::vector<int64_t> millis = {1'784'000'000'123, 2, 1'784'000'000'000};
  std::string file = kMagic;
  for (size_t i = 0; i < payloads.size(); ++i) file += Record(millis[i], payloads[i]);
  Write(dir / "c.f1cap", file);

  auto r = CaptureReader::Open(dir / "c.f1cap");
  ASSERT_TRUE(r) << r.error().text;
  spool::CaptureRecord rec;
  // The first record follows the magic. With payloads of 3 and 0 bytes the next two start at 8 +
  // 12 + 3 = 23 and 23 + 12 = 35.
  uint64_t offset = 8;
  for (size_t i = 0; i < payloads.size(); ++i) {
    auto step = r->Next(rec);
    ASSERT_TRUE(step && *step == CaptureReader::Step::kRecord) << "record " << i;
    EXPECT_EQ(rec.Offset, offset) << "record " << i;
    EXPECT_EQ(rec.UnixMilli, millis[i]) << "record " << i;
    EXPECT_EQ(std::vector<uint8_t>(rec.Payload.begin(), rec.Payload.end()), payloads[i]) << "record " << i;
    offset += 12 + payloads[i].size();
  }
  // Asking again at the end is allowed and gives the same answer.
  for (int again = 0; again < 2; ++again) {
    auto step = r->Next(rec);
    ASSERT_TRUE(step);
    EXPECT_EQ(*step, CaptureReader::Step::kEnd);
  }
}

TEST(CaptureReaderTest, CutOffLastRecordIsReportedWithItsOffset) {
  const std::string first = Record(5, Bytes("hello"));  // at offset 8, 17 bytes
  const std::string second = Record(6, std::vector<uint8_t>(40, 0x5A));
  // 8 + 17 = 25, the start of the record that is cut off.
  const uint64_t at = 8 + first.size();
  // The second record is 12 + 40 = 52 bytes long. Until the header is whole its length field
  // cannot be used, so only the 12 header bytes are needed; after that, all 52. The last case has
  // a 12-byte header and 3 bytes of payload, so 15 are there.
  const struct {
    const char* name;
    std::string tail;
    uint64_t have, need;
  } cases[] = {
      {"inside the header", second.substr(0, 5), 5, 12},
      {"header whole, no payload", second.substr(0, 12), 12, 52},
      {"inside the payload", second.substr(0, 29), 29, 52},
      // The longest datagram there is, not all of it there.
      {"a whole datagram's length", LE(7, 8) + LE(65535, 4) + "xyz", 15, 12 + 65535},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Write(dir / "c.f1cap", kMagic + first + c.tail);
    auto r = CaptureReader::Open(dir / "c.f1cap");
    ASSERT_TRUE(r) << c.name;
    spool::CaptureRecord rec;
    auto step = r->Next(rec);
    ASSERT_TRUE(step && *step == CaptureReader::Step::kRecord) << c.name;
    step = r->Next(rec);
    ASSERT_TRUE(step) << c.name;
    ASSERT_EQ(*step, CaptureReader::Step::kCutOff) << c.name;
    EXPECT_EQ(r->CutOff().Offset, at) << c.name;
    EXPECT_EQ(r->CutOff().Have, c.have) << c.name;
    EXPECT_EQ(r->CutOff().Need, c.need) << c.name;
  }
}

// After a power cut a file can end in zeros the writer never wrote; twelve
// of them read as a whole, empty record. The records end before any header
// the spool cannot have written, and only there: the game's own junk and a
// wall clock stepped back or forth are real records.
TEST(CaptureReaderTest, TheRecordsEndAtAHeaderNoWriterMakes) {
  const std::string first = Record(1'784'000'000'123, Bytes("hello"));
  const std::string zeros(12, '\0');
  // The length limit is tested from both sides: 65535 is read as a record, while 65536 is refused
  // although all its bytes are present, so it is the length and not missing data that stops the
  // reader. Times as small as 1 are accepted; zero and negative ones are not.
  const struct {
    const char* name;
    std::string tail;
    const char* why;  // nullptr: every record of the tail is real
    size_t records;   // of the tail
  } cases[] = {
      {"zeros to the end", zeros + std::string(300, '\0'), "a zero-filled record header", 0},
      {"a zero-filled header and nothing else", zeros, "a zero-filled record header", 0},
      {"a receive time of zero", LE(0, 8) + LE(3, 4) + "abc", "a receive time of zero", 0},
      {"a receive time before 1970", LE(static_cast<uint64_t>(-5), 8) + LE(0, 4), "a receive time before 1970", 0},
      {"a length past any datagram", LE(7, 8) + LE(65536, 4) + std::string(65536, 'x'),
       "a length beyond the largest datagram", 0},
      {"a length near 4 GiB", LE(7, 8) + LE(0xFFFFFFFFu, 4) + "xyz", "a length beyond the largest datagram", 0},
      {"real, then zeros", Record(1'784'000'000'200, Bytes("abc")) + zeros, "a zero-filled record header", 1},
      {"the clock stepped back years", Record(1, Bytes("abc")) + Record(1'784'000'000'300, {}), nullptr, 2},
      {"an empty datagram, and one of zeros", Record(1'784'000'000'300, {}) + Record(5, std::vector<uint8_t>(20, 0)),
       nullptr, 2},
      {"the longest datagram", Record(9, std::vector<uint8_t>(65535, 1)), nullptr, 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Write(dir / "c.f1cap", kMagic + first + c.tail);
    auto r = CaptureReader::Open(dir / "c.f1cap");
    ASSERT_TRUE(r) << c.name;
    spool::CaptureRecord rec;
    // Tracks the end of the last good record, where the refused header must begin. For "real, then
    // zeros" that is 8 + 17 = 25 after the first record and 25 + 12 + 3 = 40 after the second.
    uint64_t end = 8;
    size_t records = 0;
    for (;;) {
      auto step = r->Next(rec);
      ASSERT_TRUE(step) << c.name;
      if (*step != CaptureReader::Step::kRecord) {
        EXPECT_EQ(*step, c.why ? CaptureReader::Step::kNotARecord : CaptureReader::Step::kEnd) << c.name;
        break;
      }
      ++records;
      end = rec.Offset + 12 + rec.Payload.size();
    }
    // The extra one is the good record in front of each tail.
    EXPECT_EQ(records, 1 + c.records) << c.name;
    if (c.why != nullptr) {
      EXPECT_STREQ(r->CutOff().Why, c.why) << c.name;
      EXPECT_EQ(r->CutOff().Offset, end) << c.name;
    }
  }
}

TEST(CaptureReaderTest, FileWithoutTheMagicIsAnError) {
  // A file too short to hold the magic gives the same error as one with wrong bytes. The carriage
  // return case has the right length and differs in the last byte only.
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"shorter than the magic", "F1CAP"},
      {"older version", "F1CAPV1\n" + Record(1, Bytes("x"))},
      {"carriage return", "F1CAPV2\r"},
      {"a batch file", R"({"version":1})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Write(dir / "c.f1cap", c.content);
    auto r = CaptureReader::Open(dir / "c.f1cap");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, (dir / "c.f1cap") + ": not a capture file (bad magic)") << c.name;
  }
  TempDir dir;
  // A file that is not there fails with the system's message for the open, not as a bad magic.
  auto missing = CaptureReader::Open(dir / "none.f1cap");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + (dir / "none.f1cap") + ": No such file or directory");
}

TEST(ParseCaptureNameTest, TokenAndStartFromTheName) {
  // Directories before the name are ignored, and both .f1cap and .f1cap.open are accepted. The
  // token must not be empty, and the rest must be a whole number that fits 64 bits with sign: 12x
  // has a letter left over, and the twenty nines are too large.
  const struct {
    const char* path;
    bool ok;
    const char* token;
    int64_t nanos;
  } cases[] = {
      {"/x/raw/77-1__1784000000123456789.f1cap", true, "77-1", 1'784'000'000'123'456'789},
      {"unknown__5.f1cap.open", true, "unknown", 5},
      {"a__-1500000.f1cap", true, "a", -1'500'000},
      // Split at the first "__", as the uploader sends it: session a, sequence
      // b__1, which is no start time.
      {"a__b__1.f1cap", false, "", 0},
      {"s__12.json", false, "", 0},
      {"s_12.f1cap", false, "", 0},
      {"__12.f1cap", false, "", 0},
      {"s__.f1cap", false, "", 0},
      {"s__12x.f1cap", false, "", 0},
      {"s__99999999999999999999.f1cap", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string token;
    int64_t nanos = 0;
    ASSERT_EQ(spool::ParseCaptureName(c.path, token, nanos), c.ok) << c.path;
    // For a refused name, what is left in token and nanos is not checked.
    if (!c.ok) continue;
    EXPECT_EQ(token, c.token) << c.path;
    EXPECT_EQ(nanos, c.nanos) << c.path;
  }
}

}  // namespace
}  // namespace rozi::spooltest
