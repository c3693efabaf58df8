// The summary rozi-cap inspect prints: packet types counted, invalid
// datagrams, times and name from a file the spool wrote, and a cut-off end.
#include "cap/summary.hpp"

#include <gtest/gtest.h>

#include "spool/spool.hpp"
#include "spool/spool_fixture.hpp"

namespace rozi::spooltest {
namespace {

using namespace std::chrono_literals;
using cap::SummarizeCapture;

// Checks SummarizeCapture() directly, without a process, on one file the spool recorded and one
// put together by hand from this magic and fixture records. The first shows how datagrams are
// sorted into packet types and invalid ones, and what is taken from the file name; the second
// shows where counting stops when the last record is incomplete. Expected sizes are computed from
// the same parts that were written.
const std::string kMagic("F1CAPV2\n", 8);

TEST(CaptureSummaryTest, CountsPacketTypesAndInvalidDatagramsOfAFileTheSpoolWrote) {
  TempDir dir;
  auto s = spool::NewSpool(dir.path(), 15);
  ASSERT_TRUE(s);
  auto wrongFormat = Datagram(6);
  // Only the low byte of the format changes, so the datagram keeps a valid length and id and can
  // be rejected for its format alone.
  wrongFormat[0] = 0xE9;  // 2025
  auto unknownId = Datagram(6);
  // Ids run from 0 to 16, which makes 17 the first one past the end.
  unknownId[telemetry::offsets::header::kPacketId] = 17;
  auto bareHeader = Datagram(1);  // a bare header counts by its id
  // 29 bytes are just the header. The 28 zero bytes in the list below are one short of it and
  // count as invalid.
  bareHeader.resize(29);
  const std::vector<std::vector<uint8_t>> datagrams = {Datagram(0),
                                                       Datagram(6),
                                                       Datagram(6, 1),
                                                       Datagram(0, 2),
                                                       Datagram(16),
                                                       Datagram(6, 3),
                                                       bareHeader,
                                                       std::vector<uint8_t>(28, 0),
                                                       wrongFormat,
                                                       unknownId,
                                                       {}};
  // Starts with the 8 bytes of magic; each record then adds a 12-byte header and its datagram, so
  // even the empty datagram takes 12 bytes.
  uint64_t bytes = 8;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    ASSERT_TRUE((*s)->RecordPacket("77-1", datagrams[i], At(i * 250ms))) << i;
    bytes += 12 + datagrams[i].size();
  }
  ASSERT_TRUE((*s)->Close());

  const std::string name = "77-1__" + std::to_string(kBaseNanos) + ".f1cap";
  auto sum = SummarizeCapture(dir / ("raw/" + name));
  ASSERT_TRUE(sum) << sum.error().text;
  EXPECT_TRUE(sum->NameParsed);
  EXPECT_EQ(sum->SessionToken, "77-1");
  EXPECT_EQ(sum->Started, base::WallTime::FromUnixNanos(kBaseNanos));
  EXPECT_EQ(sum->Records, datagrams.size());
  EXPECT_EQ(sum->FirstMilli, kBaseNanos / 1'000'000);
  // Eleven datagrams 250 ms apart put the last one 10 * 250 = 2500 ms after the first.
  EXPECT_EQ(sum->LastMilli, (kBaseNanos + 2'500'000'000) / 1'000'000);
  std::array<uint64_t, telemetry::kPacketTypes> want{};
  // The seven valid datagrams: ids 0 and 6 from whole packets, id 1 from the bare header, and 16
  // as the highest id.
  want[0] = 2;
  want[1] = 1;
  want[6] = 3;
  want[16] = 1;
  EXPECT_EQ(sum->Packets, want);
  // The short zeros, the wrong format, the unknown id and the empty datagram.
  EXPECT_EQ(sum->Invalid, 4u);
  EXPECT_EQ(sum->Bytes, bytes);
  EXPECT_FALSE(sum->CutOff);
}

TEST(CaptureSummaryTest, ACutOffFileIsCountedUpToItsLastCompleteRecord) {
  TempDir dir;
  const std::string first = Record(5, Bytes("hello"));
  const std::string second = Record(6, std::vector<uint8_t>(40, 0x5A));
  // The second record is 12 + 40 = 52 bytes long. Keeping 29 leaves its header whole, so the
  // summary can still tell how many bytes were needed.
  Write(dir / "c.f1cap", kMagic + first + second.substr(0, 29));
  auto sum = SummarizeCapture(dir / "c.f1cap");
  ASSERT_TRUE(sum) << sum.error().text;
  // The name lacks the session and start time joined by "__", yet the records are summarised all
  // the same.
  EXPECT_FALSE(sum->NameParsed);
  EXPECT_TRUE(sum->CutOff);
  EXPECT_EQ(sum->Records, 1u);
  EXPECT_EQ(sum->Invalid, 1u);
  EXPECT_EQ(sum->Bytes, kMagic.size() + first.size());
  // The cut is placed at the start of the incomplete record, 8 + 17 = 25, which is also the number
  // of bytes counted as good.
  EXPECT_EQ(sum->Cut.Offset, kMagic.size() + first.size());
  EXPECT_EQ(sum->Cut.Have, 29u);
  EXPECT_EQ(sum->Cut.Need, second.size());

  auto missing = SummarizeCapture(dir / "none.f1cap");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + (dir / "none.f1cap") + ": No such file or directory");
}

}  // namespace
}  // namespace rozi::spooltest
