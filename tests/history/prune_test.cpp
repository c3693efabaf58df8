// Pruning: oldest sessions first, never the one just written to, a cap of 0,
// and the file on disk staying bounded.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history_fixture.hpp"

namespace rozi::historytest {
namespace {

// One lap of 5 km on the 5 m grid, about 26 KB stored.
LapRecord bigLap(int number = 1) { return Lap(number, 90'000, true, "complete", 1001); }

std::string key(int i) { return "session-" + std::to_string(i); }

class PruneTest : public HistoryTest {
 protected:
  // SizeBytes with n sessions of one big lap each, measured in a file of its
  // own, so that a cap can be set to hold exactly n.
  uint64_t sizeWith(int n) {
    TempDir other;
    auto w = HistoryWriter::Open(other / "h.db", kNoCap);
    EXPECT_TRUE(w);
    for (int i = 0; i < n; ++i) EXPECT_TRUE((*w)->CommitLap(Session(key(i), 1000 * i), bigLap()));
    return (*w)->SizeBytes();
  }
};

TEST_F(PruneTest, DropsTheOldestSessionsFirst) {
  const uint64_t three = sizeWith(3);
  const uint64_t cap = three + (three - sizeWith(2)) / 2;  // three sessions and half of one
  OpenWriter(cap);
  // Started in this order, but written in another: age is the first datagram.
  for (int i : {0, 2, 1, 3, 4, 5}) {
    Commit(Session(key(i), 1000 * i), bigLap());
    EXPECT_LE(writer->SizeBytes(), cap) << "after " << key(i);
  }
  EXPECT_EQ(Keys(), (std::vector<std::string>{key(5), key(4), key(3)}));
  EXPECT_FALSE(*Reader().GetLap(key(0), 1));
}

TEST_F(PruneTest, NeverDropsTheSessionJustWrittenTo) {
  OpenWriter(sizeWith(1) + 4096);
  Commit(Session("old", 1000), bigLap(1));
  Commit(Session("new", 9000), bigLap(1));
  EXPECT_EQ(Keys(), std::vector<std::string>{"new"});
  // The oldest by far, but the one being driven: the newer one goes. (It
  // begins again: its lap 1 went with it.)
  Commit(Session("old", 1000), bigLap(2));
  EXPECT_EQ(Keys(), std::vector<std::string>{"old"});
  ASSERT_EQ(Detail("old").Laps.size(), 1u);
  EXPECT_EQ(Detail("old").Laps[0].Number, 2);

  // It stays when it alone is over the cap, at a commit and at a prune.
  Commit(Session("old", 1000), bigLap(3));
  ASSERT_TRUE(writer->Prune(1));
  EXPECT_EQ(Keys(), std::vector<std::string>{"old"});
  EXPECT_EQ(Detail("old").Laps.size(), 2u);
}

TEST_F(PruneTest, ACapOfZeroKeepsNothing) {
  for (int i = 0; i < 4; ++i) Commit(Session(key(i), 1000 * i), bigLap());
  const uint64_t empty = sizeWith(0);
  ASSERT_TRUE(writer->Prune(0));
  EXPECT_EQ(Keys(), std::vector<std::string>{});
  EXPECT_EQ(writer->SizeBytes(), empty) << "the tables alone";

  OpenWriter(0);
  Commit(Session("later", 9000), bigLap());
  EXPECT_EQ(Keys(), std::vector<std::string>{});
  EXPECT_EQ(writer->SizeBytes(), empty);

  // Nothing is broken for a writer with room.
  OpenWriter(kNoCap);
  Commit(Session("later", 9000), bigLap());
  EXPECT_EQ(Keys(), std::vector<std::string>{"later"});
}

// Lap after lap at the cap, the file reuses what pruning freed and the WAL
// is checkpointed: what the card holds stays near the cap, not near what
// was ever written (here about 2.6 MB).
TEST_F(PruneTest, TheFilesOnDiskStayNearTheCap) {
  const uint64_t cap = 200 * 1024;
  OpenWriter(cap);
  for (int i = 0; i < 100; ++i) Commit(Session(key(i), 1000 * i), bigLap());
  EXPECT_LE(writer->SizeBytes(), cap);
  const uint64_t db = FileSize(path);
  const uint64_t wal = FileSize(path + "-wal");
  EXPECT_LE(db, cap + cap / 8 + 64 * 1024) << "the database file";
  EXPECT_LE(wal, 256 * 1024) << "the WAL";
  EXPECT_EQ(Keys().front(), key(99));
}

// A prune to a smaller cap, as when the disk runs low, gives the freed space
// back to the file system.
TEST_F(PruneTest, ASmallerCapGivesTheSpaceBack) {
  for (int i = 0; i < 20; ++i) Commit(Session(key(i), 1000 * i), bigLap());
  const uint64_t before = FileSize(path) + FileSize(path + "-wal");
  ASSERT_TRUE(writer->Prune(100 * 1024));
  EXPECT_LE(writer->SizeBytes(), 100 * 1024u);
  const uint64_t after = FileSize(path) + FileSize(path + "-wal");
  EXPECT_LE(FileSize(path), 100 * 1024 + 100 * 1024 / 8) << "the database file";
  EXPECT_LT(after, before / 3) << "before " << before << ", after " << after;
  EXPECT_EQ(Keys().front(), key(19));
}

}  // namespace
}  // namespace rozi::historytest
