// The crash states of a synthetic log, held against a disk made the naive
// way (every write applied from the start): a flush state is the start plus
// every write before its flush, a random state the flush state before its
// window plus the writes it says it kept, in its order, with every FUA write
// before its crash point among them and nothing from outside the window.
#include "crash/disk_states.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/log_writer.hpp"
#include "support/temp_dir.hpp"

namespace rozi::crashtest {
namespace {

using namespace rozi::crash;
using testsupport::TempDir;

constexpr size_t kSector = 512;
constexpr size_t kDiskSectors = 256;  // 128 KiB

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A recorded run: the disk at the start and its log, and the log's writes
// kept aside so that the test can apply them itself.
struct Recorded {
  TempDir dir;
  std::vector<uint8_t> base;
  std::string basePath = dir / "base.img";
  std::string logPath = dir / "spool.log";

  // The start: half random bytes, half zeros (the image keeps those as holes).
  explicit Recorded(uint32_t seed = 1) : base(kDiskSectors * kSector, 0) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < base.size() / 2; ++i) base[i] = static_cast<uint8_t>(rng());
    std::ofstream(basePath, std::ios::binary)
        .write(reinterpret_cast<const char*>(base.data()), static_cast<std::streamsize>(base.size()));
  }
  WriteLog Read(const LogWriter& w) {
    w.Save(logPath);
    auto log = WriteLog::Read(logPath, base.size());
    EXPECT_TRUE(log) << log.error().text;
    return std::move(*log);
  }
  DiskImage Base() {
    auto img = DiskImage::Load(basePath);
    EXPECT_TRUE(img) << img.error().text;
    return std::move(*img);
  }
};

void apply(std::vector<uint8_t>& disk, const WriteLog& log, const LogEntry& e) {
  if (!e.Write()) return;
  const auto d = log.Data(e);
  std::copy(d.begin(), d.end(), disk.begin() + static_cast<std::ptrdiff_t>(log.ByteOffset(e)));
}

// The disk with every write of the entries before upto, from the start.
std::vector<uint8_t> naive(const std::vector<uint8_t>& base, const WriteLog& log, size_t upto) {
  std::vector<uint8_t> disk = base;
  for (size_t i = 0; i < upto; ++i) apply(disk, log, log.Entries()[i]);
  return disk;
}

std::vector<uint8_t> pattern(size_t sectors, uint8_t seed) {
  std::vector<uint8_t> v(sectors * kSector);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(seed * 31 + i / 7);
  return v;
}

// Windows of overlapping writes, some FUA, a write with a preflush, two
// flushes in a row, and writes after the last flush.
LogWriter aLog(uint32_t seed) {
  std::mt19937 rng(seed);
  LogWriter w;
  uint8_t n = 1;
  auto some = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const size_t len = 1 + rng() % 8;
      const size_t at = rng() % (kDiskSectors - len);
      w.Write(at, pattern(len, n++), rng() % 4 == 0 ? kFlagFua : 0);
    }
  };
  some(6);
  w.Flush();
  some(1);
  w.Flush();
  w.Flush();  // nothing since the one before
  some(12);
  w.Write(40, pattern(4, n++), kFlagFlush | kFlagFua);  // a flush point before its own data
  some(9);
  w.Flush();
  some(5);  // in flight at the end
  return w;
}

TEST(DiskStatesTest, AFlushStateIsTheStartPlusEveryWriteBeforeTheFlush) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    Recorded run(seed);
    const WriteLog log = run.Read(aLog(seed));
    PlanOptions o;
    o.RandomPerWindow = 0;
    const Plan plan = PlanStates(log, o);

    // The flush points the log has, less the one with no write before it.
    std::vector<size_t> flushes;
    for (size_t i = 0; i < log.Entries().size(); ++i) {
      if (log.Entries()[i].Flush()) flushes.push_back(i);
    }
    ASSERT_EQ(flushes.size(), 5u);
    EXPECT_EQ(plan.FlushPoints, 5u);
    EXPECT_EQ(plan.EmptyFlushPoints, 1u);
    std::vector<size_t> planned;
    for (const auto& s : plan.States) {
      if (s.Kind == StateKind::kFlush) planned.push_back(s.Upto);
    }
    EXPECT_EQ(planned, (std::vector<size_t>{flushes[0], flushes[1], flushes[3], flushes[4]})) << "seed " << seed;
    ASSERT_EQ(plan.States.back().Kind, StateKind::kFinal);

    StateBuilder b(log, run.Base(), false);
    for (const auto& s : plan.States) {
      const std::string img = run.dir / (s.Id + ".img");
      ASSERT_TRUE(b.Build(s, img)) << s.Id;
      EXPECT_TRUE(s.Extra.empty()) << s.Id;
      EXPECT_EQ(readFile(img), naive(run.base, log, s.Upto)) << "seed " << seed << ", state " << s.Id;
    }
    EXPECT_EQ(plan.States.back().Upto, log.Entries().size()) << "the final state has every write";
  }
}

TEST(DiskStatesTest, ARandomStateKeepsEveryFuaWriteBeforeItsCrashPointAndOnlyTheWindowsWrites) {
  size_t states = 0, reordered = 0, partial = 0;
  for (uint32_t seed : {1u, 2u, 3u}) {
    Recorded run(seed);
    const WriteLog log = run.Read(aLog(seed));
    const auto& entries = log.Entries();
    PlanOptions o;
    o.Seed = seed;
    o.RandomPerWindow = 25;
    const Plan plan = PlanStates(log, o);
    StateBuilder b(log, run.Base(), false);
    for (const auto& s : plan.States) {
      const std::string img = run.dir / (s.Id + ".img");
      ASSERT_TRUE(b.Build(s, img)) << s.Id;
      const std::vector<uint8_t> got = readFile(img);
      std::remove(img.c_str());
      if (s.Kind != StateKind::kRandom) continue;
      ++states;
      // The window: from Upto (a flush entry, or the start) to the next flush.
      size_t windowEnd = s.Upto + 1;
      while (windowEnd < entries.size() && !entries[windowEnd].Flush()) ++windowEnd;
      ASSERT_GT(s.CrashAt, s.Upto) << s.Id;
      ASSERT_LE(s.CrashAt, windowEnd) << s.Id;
      ASSERT_FALSE(s.Extra.empty()) << s.Id;
      const std::set<size_t> kept(s.Extra.begin(), s.Extra.end());
      EXPECT_EQ(kept.size(), s.Extra.size()) << s.Id << ": a write applied twice";
      for (size_t e : s.Extra) {
        EXPECT_TRUE(e >= s.Upto && e < s.CrashAt) << s.Id << ": entry " << e << " is not in flight at its crash";
        EXPECT_TRUE(entries[e].Write()) << s.Id << ": entry " << e;
      }
      size_t inFlight = 0;
      for (size_t e = s.Upto; e < s.CrashAt; ++e) {
        if (!entries[e].Write()) continue;
        ++inFlight;
        if (entries[e].Fua()) {
          EXPECT_TRUE(kept.contains(e)) << s.Id << ": FUA entry " << e << " lost";
        }
      }
      partial += kept.size() < inFlight;
      reordered += !std::is_sorted(s.Extra.begin(), s.Extra.end());

      // The disk is the flush state plus those writes in that order...
      std::vector<uint8_t> want = naive(run.base, log, s.Upto);
      for (size_t e : s.Extra) apply(want, log, entries[e]);
      EXPECT_EQ(got, want) << s.Id;
      // ...and a FUA write's sectors hold its data, but where a later write
      // kept covers them.
      for (size_t e : s.Extra) {
        if (!entries[e].Fua()) continue;
        const auto d = log.Data(entries[e]);
        for (uint64_t sec = entries[e].Sector; sec < entries[e].Sector + entries[e].Sectors; ++sec) {
          bool coveredLater = false;
          for (size_t l : s.Extra) {
            coveredLater |= l > e && entries[l].Sector <= sec && sec < entries[l].Sector + entries[l].Sectors;
          }
          if (coveredLater) continue;
          const size_t off = (sec - entries[e].Sector) * kSector;
          EXPECT_TRUE(std::equal(d.begin() + static_cast<std::ptrdiff_t>(off),
                                 d.begin() + static_cast<std::ptrdiff_t>(off + kSector),
                                 got.begin() + static_cast<std::ptrdiff_t>(sec * kSector)))
              << s.Id << ": sector " << sec << " of FUA entry " << e << " overwritten by an older write";
        }
      }
    }
  }
  EXPECT_GT(states, 300u);
  // The states are random: some keep only part of what was in flight, and
  // some apply it out of log order.
  EXPECT_GT(partial, states / 4);
  EXPECT_GT(reordered, states / 10);
}

TEST(DiskStatesTest, AStateDependsOnlyOnTheSeedAndItsPlaceAndManyAreSpreadEvenly) {
  Recorded run;
  const WriteLog log = run.Read(aLog(5));
  PlanOptions all;
  all.Seed = 77;
  all.RandomPerWindow = 10;
  const Plan full = PlanStates(log, all);
  const size_t candidates = full.FlushCandidates + full.RandomCandidates;
  ASSERT_EQ(full.States.size(), candidates + 1);

  PlanOptions few = all;
  few.MaxStates = 7;
  const Plan thin = PlanStates(log, few);
  ASSERT_EQ(thin.States.size(), 8u);
  std::map<std::string, const StateSpec*> byId;
  for (const auto& s : full.States) byId[s.Id] = &s;
  std::vector<size_t> places;
  for (size_t i = 0; i + 1 < thin.States.size(); ++i) {
    const StateSpec& s = thin.States[i];
    ASSERT_TRUE(byId.contains(s.Id)) << s.Id;
    EXPECT_EQ(s.Extra, byId[s.Id]->Extra) << s.Id << " changed with -max-states";
    EXPECT_EQ(s.CrashAt, byId[s.Id]->CrashAt) << s.Id;
    places.push_back(static_cast<size_t>(byId[s.Id] - full.States.data()));
  }
  // In order, and each in its own seventh of the candidates.
  for (size_t i = 0; i < places.size(); ++i) {
    EXPECT_GE(places[i] * 7, i * candidates) << i;
    EXPECT_LT(places[i] * 7, (i + 1) * candidates) << i;
  }

  PlanOptions other = all;
  other.Seed = 78;
  const Plan reseeded = PlanStates(log, other);
  size_t same = 0, random = 0;
  for (size_t i = 0; i < full.States.size(); ++i) {
    if (full.States[i].Kind != StateKind::kRandom) continue;
    ++random;
    same += full.States[i].Extra == reseeded.States[i].Extra && full.States[i].CrashAt == reseeded.States[i].CrashAt;
  }
  EXPECT_LT(same, random / 2) << "another seed, other states";
}

TEST(DiskStatesTest, ADiscardZeroesOrIsIgnoredAsAsked) {
  for (const bool zeroes : {false, true}) {
    Recorded run;
    LogWriter w;
    w.Write(10, pattern(4, 9));
    w.Discard(0, 20);
    w.Flush();
    const WriteLog log = run.Read(w);
    PlanOptions o;
    o.RandomPerWindow = 0;
    o.DiscardZeroes = zeroes;
    const Plan plan = PlanStates(log, o);
    StateBuilder b(log, run.Base(), zeroes);
    const std::string img = run.dir / "flush.img";
    ASSERT_TRUE(b.Build(plan.States.at(0), img));
    std::vector<uint8_t> want = naive(run.base, log, 2);
    if (zeroes) std::fill(want.begin(), want.begin() + 20 * kSector, 0);
    EXPECT_EQ(readFile(img), want) << (zeroes ? "zero" : "ignore");
  }
}

TEST(DiskStatesTest, TheCursorNeverGoesBackAndAnImageKeepsItsZerosAsHoles) {
  Recorded run;
  LogWriter w;
  w.Write(0, pattern(2, 1));
  w.Flush();
  w.Write(8, pattern(2, 2));
  w.Flush();
  const WriteLog log = run.Read(w);
  PlanOptions o;
  o.RandomPerWindow = 0;
  const Plan plan = PlanStates(log, o);
  ASSERT_EQ(plan.States.size(), 3u);
  StateBuilder b(log, run.Base(), false);
  ASSERT_TRUE(b.Build(plan.States[1], run.dir / "second.img"));
  auto back = b.Build(plan.States[0], run.dir / "first.img");
  ASSERT_FALSE(back);
  EXPECT_NE(back.error().text.find("lies before the cursor"), std::string::npos) << back.error().text;

  // A large disk of which little is written costs little on the scratch disk.
  TempDir dir;
  const std::string big = dir / "big.img";
  { std::ofstream(big, std::ios::binary).seekp((64 << 20) - 1).put('x'); }
  auto img = DiskImage::Load(big);
  ASSERT_TRUE(img) << img.error().text;
  img->Write(4096 * 10, pattern(8, 3));
  ASSERT_TRUE(img->Save(dir / "copy.img"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "copy.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 64 << 20);
  EXPECT_LE(st.st_blocks * 512, 64 << 10) << "only the written chunks are allocated";
  const auto copy = readFile(dir / "copy.img");
  EXPECT_EQ(copy.back(), 'x');
  EXPECT_TRUE(std::equal(copy.begin() + 40960, copy.begin() + 40960 + 4096, pattern(8, 3).begin()));
}

}  // namespace
}  // namespace rozi::crashtest
