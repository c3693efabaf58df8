// Storing laps and reading them back: the round trip, the best lap, a lap
// recorded again, what the writer refuses, and keys from outside.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history_fixture.hpp"

namespace rozi::historytest {
namespace {

// Does not compare Best, which depends on the session's other laps and so has no counterpart in a
// LapRecord. The checks are EXPECTs, so one call reports every field that differs.
void expectLap(const LapSummary& got, const LapRecord& want, const std::string& what) {
  EXPECT_EQ(got.Number, want.Number) << what;
  EXPECT_EQ(got.TimeMs, want.TimeMs) << what;
  EXPECT_EQ(got.Valid, want.Valid) << what;
  EXPECT_EQ(got.Status, want.Status) << what;
  EXPECT_EQ(got.TopSpeed, want.TopSpeed) << what;
  // NaN is unequal even to itself, so a lap stored with unknown fuel would fail a plain EXPECT_EQ.
  if (std::isnan(want.FuelUsed)) {
    EXPECT_TRUE(std::isnan(got.FuelUsed)) << what << ": fuel " << got.FuelUsed;
  } else {
    EXPECT_EQ(got.FuelUsed, want.FuelUsed) << what;
  }
}

// Checks one lap read with its trace, by way of the summary overload. The trace is compared
// exactly, which works because ExactTrace uses only values that survive the BLOB's steps. The
// ASSERT leaves this helper alone; the calling test goes on.
void expectLap(const std::optional<LapRecord>& got, const LapRecord& want, const std::string& what) {
  ASSERT_TRUE(got) << what;
  // The false fills Best, the one member that a LapRecord does not supply and that the other
  // overload leaves unchecked.
  LapSummary s{got->Number, got->TimeMs, got->Valid, got->Status, false, got->TopSpeed, got->FuelUsed};
  expectLap(s, want, what);
  EXPECT_EQ(got->Trace, want.Trace) << what;
}

TEST_F(HistoryTest, SessionsLapsAndTracesRoundTrip) {
  // This key is above the largest int64 (9223372036854775807), so it must be kept as text, not as
  // a signed number. The second key begins with the whole of the first, so a prefix match would
  // mix up the two sessions.
  const SessionInfo a = Session("12345678901234567890", 1'784'000'000'000);
  const SessionInfo b = Session("12345678901234567890-2", 1'784'000'600'000);
  LapRecord lap1 = Lap(1, 95'123, true, "out", 900);
  LapRecord lap2 = Lap(2, 91'456, true, "complete", 1001);
  LapRecord lap3 = Lap(3, 0, false, "cut off", 0);
  // NaN must come back as NaN. Infinity, by contrast, is refused by the writer.
  lap2.FuelUsed = std::numeric_limits<double>::quiet_NaN();
  // Out of order: the laps come back by number.
  Commit(a, lap2);
  Commit(a, lap1);
  Commit(b, Lap(1, 93'000));
  // The same key with other details: the later commit's track, type and last time win, while the
  // first time stays. LastAtMs goes from 90 s after the start to 490 s after it.
  SessionInfo aLater = a;
  aLater.Track = "Spa-Francorchamps";
  aLater.SessionType = "Practice 1";
  aLater.FirstAtMs += 5000;  // a session's first datagram stays the first one stored
  aLater.LastAtMs += 400'000;
  Commit(aLater, lap3);

  const SessionDetail d = Detail(a.Key);
  EXPECT_EQ(d.Info, (SessionInfo{a.Key, "Spa-Francorchamps", "Practice 1", a.FirstAtMs, aLater.LastAtMs}));
  ASSERT_EQ(d.Laps.size(), 3u);
  expectLap(d.Laps[0], lap1, "lap 1");
  expectLap(d.Laps[1], lap2, "lap 2");
  expectLap(d.Laps[2], lap3, "lap 3");

  // The outer star unwraps the call's result; what is left is an optional, empty when there is no
  // such lap. That is also how the two unknown lookups below are told from errors.
  expectLap(*Reader().GetLap(a.Key, 1), lap1, "lap 1 with its trace");
  expectLap(*Reader().GetLap(a.Key, 2), lap2, "lap 2 with its trace");
  expectLap(*Reader().GetLap(a.Key, 3), lap3, "lap 3 without a trace");
  EXPECT_FALSE(*Reader().GetLap(a.Key, 4));
  // Differs from the stored key in its last digit only. Both numbers round to the same double, so
  // a key converted on the way would wrongly match.
  EXPECT_FALSE(*Reader().GetLap("12345678901234567891", 1));

  auto page = Reader().ListSessions(10, std::nullopt);
  ASSERT_TRUE(page) << page.error().text;
  ASSERT_EQ(page->Sessions.size(), 2u);
  EXPECT_FALSE(page->Next);
  // b started ten minutes after a, so it is listed first although a was committed to last.
  EXPECT_EQ(page->Sessions[0].Info, b);
  EXPECT_EQ(page->Sessions[0].Laps, 1);
  EXPECT_EQ(page->Sessions[0].BestLapMs, 93'000u);
  EXPECT_EQ(page->Sessions[1].Info, d.Info);
  EXPECT_EQ(page->Sessions[1].Laps, 3);
  // Lap 2's time: lap 1 is an "out" lap, and lap 3 is invalid and has no time, so its 0 must not
  // win as the smallest.
  EXPECT_EQ(page->Sessions[1].BestLapMs, 91'456u);
}

TEST_F(HistoryTest, AHistoryOutlivesItsWriterAndReaders) {
  const SessionInfo s = Session("77", 1000);
  Commit(s, Lap(1, 90'000));
  writer.reset();  // the last connection: SQLite folds the WAL into the file and removes it
  auto r = HistoryReader::Open(path);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r)->GetSession("77")->value().Laps.size(), 1u);
  // Closes this reader before the writer opens again, so the file is once more without
  // connections.
  r->reset();

  OpenWriter(kNoCap);
  Commit(s, Lap(2, 89'000));
  // The fixture opens its own reader on first use, which is here, after the reopening.
  expectLap(*Reader().GetLap("77", 1), Lap(1, 90'000), "lap 1 after reopening");
  EXPECT_EQ(Detail("77").Laps.size(), 2u);
}

// Each step commits one lap and says which lap is then the session's best.
TEST_F(HistoryTest, BestLapIsTheFastestValidCompleteTimedLap) {
  struct Step {
    LapRecord lap;
    std::optional<int> best;  // its number
  };
  // The steps build on each other, so their order matters. After step 8, laps 7 and 8 tie at
  // 91'000; step 9 slows lap 7 to 93'000, leaving lap 8; step 10 invalidates lap 8, so lap 2 leads
  // with 92'000; step 11 makes lap 2 partial and lap 7 is best again, with its slower time.
  const std::vector<Step> steps = {
      {Lap(1, 95'000, true, "out"), std::nullopt},
      {Lap(2, 92'000), 2},
      {Lap(3, 88'000, false), 2},            // invalidated
      {Lap(4, 80'000, true, "partial"), 2},  // begun after the line
      {Lap(5, 70'000, true, "cut off"), 2},  // ended with the session
      {Lap(6, 0), 2},                        // not timed
      {Lap(7, 91'000), 7},                   // faster
      {Lap(8, 91'000), 7},                   // as fast: the earlier stays best
      {Lap(7, 93'000), 8},                   // recorded again, slower
      {Lap(8, 91'000, false), 2},            // recorded again, invalidated
      {Lap(2, 92'000, true, "partial"), 7},  // recorded again as partial
      {Lap(9, 1), 9},                        // a millisecond is a time
  };
  const SessionInfo s = Session("4242", 1000);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    Commit(s, step.lap);
    const std::string what = "after step " + std::to_string(i + 1) + " (lap " + std::to_string(step.lap.Number) + ")";
    std::optional<int> best;
    // Stays 0 when no lap is best, as after step 1, which is what the session list must then
    // report as BestLapMs.
    uint32_t bestMs = 0;
    for (const LapSummary& l : Detail(s.Key).Laps) {
      if (!l.Best) continue;
      // Fails on a second lap marked best, so a stale mark left behind by a recommit shows up.
      EXPECT_FALSE(best) << what << ": laps " << *best << " and " << l.Number << " are both best";
      best = l.Number;
      bestMs = l.TimeMs;
    }
    EXPECT_EQ(best, step.best) << what;
    auto page = Reader().ListSessions(1, std::nullopt);
    ASSERT_TRUE(page) << page.error().text;
    EXPECT_EQ(page->Sessions.at(0).BestLapMs, bestMs) << what;
  }
}

TEST_F(HistoryTest, ALapRecordedAgainReplacesTheEarlier) {
  const SessionInfo s = Session("9", 1000);
  Commit(s, Lap(1, 90'000));
  Commit(s, Lap(3, 95'000, true, "complete", 1001));
  // Taken with a full-length lap 3 already stored, so replacing it should add next to nothing.
  const uint64_t size = writer->SizeBytes();
  LapRecord again = Lap(3, 94'000, false, "partial", 1001);
  // Another seed than the first recording's, which was 3, so reading back the old trace cannot
  // pass for the new one.
  again.Trace = ExactTrace(1001, 500);
  for (int i = 0; i < 20; ++i) Commit(s, again);

  const SessionDetail d = Detail(s.Key);
  ASSERT_EQ(d.Laps.size(), 2u);
  expectLap(d.Laps[1], again, "lap 3");
  expectLap(*Reader().GetLap(s.Key, 3), again, "lap 3 with its trace");
  // The earlier traces are gone, not kept beside the new one.
  EXPECT_LE(writer->SizeBytes(), size + 4 * 4096);
}

// A flashback back into lap 2: laps 2 and on go, the other sessions' laps
// and the earlier laps stay, and the best lap is worked out anew.
TEST_F(HistoryTest, DroppedLapsGoFromTheirNumberOnInTheirSessionOnly) {
  // The other session has a lap 2 as well, so a drop that went by number alone would be noticed.
  const SessionInfo s = Session("9", 1000), other = Session("10", 2000);
  Commit(s, Lap(1, 92'000));
  Commit(s, Lap(2, 90'000));
  Commit(s, Lap(3, 91'000));
  Commit(other, Lap(2, 89'000));
  ASSERT_TRUE(writer->DropLaps(s.Key, 2));
  // Dropping from an unknown session succeeds and does nothing; it is not an error.
  ASSERT_TRUE(writer->DropLaps("no such session", 1));
  const SessionDetail d = Detail(s.Key);
  ASSERT_EQ(d.Laps.size(), 1u);
  EXPECT_EQ(d.Laps[0].Number, 1);
  EXPECT_TRUE(d.Laps[0].Best) << "the best lap is the one left";
  EXPECT_EQ(Detail(other.Key).Laps.size(), 1u);
}

TEST_F(HistoryTest, RefusesWhatItCannotStoreAndStoresNothingOfIt) {
  struct Case {
    std::string name;
    SessionInfo session;
    LapRecord lap;
  };
  const SessionInfo ok = Session("1", 1000);
  // Both helpers change a copy of something valid, so each case breaks one rule and a refusal can
  // only come from that rule.
  auto session = [&](auto change) {
    SessionInfo s = ok;
    change(s);
    return s;
  };
  auto lap = [](auto change) {
    LapRecord l = Lap(1, 90'000);
    change(l);
    return l;
  };
  const LapRecord good = Lap(1, 90'000);
  const std::vector<Case> cases = {
      {"an empty key", session([](auto& s) { s.Key = ""; }), good},
      {"a key one byte too long", session([](auto& s) { s.Key = std::string(kMaxKeyBytes + 1, '7'); }), good},
      {"a key with a NUL", session([](auto& s) {
         // The length of 4 keeps the NUL and the 3 after it; without it the string would end at
         // "12", a valid key. The literal is split because "\03" would be read as a single octal
         // escape.
         s.Key = std::string(
             "12\0"
             "3",
             4);
       }),
       good},
      {"a key with a newline", session([](auto& s) { s.Key = "12\n3"; }), good},
      {"a track one byte too long", session([](auto& s) { s.Track = std::string(kMaxNameBytes + 1, 'M'); }), good},
      {"a session type with a control character", session([](auto& s) { s.SessionType = "Race\x7f"; }), good},
      {"a last datagram before the first", session([](auto& s) { s.LastAtMs = s.FirstAtMs - 1; }), good},
      {"a negative lap number", ok, lap([](auto& l) { l.Number = -1; })},
      {"a lap number too large", ok, lap([](auto& l) { l.Number = kMaxLapNumber + 1; })},
      {"an unknown status", ok, lap([](auto& l) { l.Status = "done"; })},
      {"no status", ok, lap([](auto& l) { l.Status = ""; })},
      {"a status in other letters", ok, lap([](auto& l) { l.Status = "Complete"; })},
      {"a negative top speed", ok, lap([](auto& l) { l.TopSpeed = -1; })},
      {"infinite fuel", ok, lap([](auto& l) { l.FuelUsed = std::numeric_limits<double>::infinity(); })},
      {"a trace too long", ok, lap([](auto& l) { l.Trace = ExactTrace(kMaxTracePoints + 1); })},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(writer->CommitLap(c.session, c.lap)) << c.name;
  }
  // The cases with a bad lap have a valid session, so this also shows that a refused lap leaves no
  // session row behind.
  EXPECT_EQ(Keys(), std::vector<std::string>{});
  // At the bounds, accepted.
  SessionInfo longest = session([](auto& s) { s.Key = std::string(kMaxKeyBytes, '7'); });
  // The limits are inclusive, and an empty session type is allowed although an empty key is not.
  longest.Track = std::string(kMaxNameBytes, 'M');
  longest.SessionType = "";
  Commit(longest, lap([](auto& l) {
           l.Number = kMaxLapNumber;
           l.Trace = ExactTrace(kMaxTracePoints);
         }));
  EXPECT_EQ(Keys(), std::vector<std::string>{longest.Key});
}

// Keys reach SQL only as bound values: text that would be SQL is just a key
// (stored, or unknown), and the tables stay as they were.
TEST_F(HistoryTest, HostileKeysAreJustKeys) {
  const std::vector<std::string> stored = {"12345", "'; DROP TABLE sessions;--", R"(a"b'c\d)"};
  for (size_t i = 0; i < stored.size(); ++i) {
    // Two laps for each of the three keys, which gives the row counts checked at the end.
    Commit(Session(stored[i], 1000 + static_cast<int64_t>(i)), Lap(1, 90'000));
    Commit(Session(stored[i], 1000 + static_cast<int64_t>(i)), Lap(2, 91'000));
  }
  for (const std::string& key : stored) {
    EXPECT_EQ(Detail(key).Info.Key, key);
    EXPECT_TRUE(*Reader().GetLap(key, 2)) << key;
  }

  // The texts of wildcards would match stored keys if the lookup used LIKE or GLOB: five
  // underscores fit "12345". Keys the writer would refuse, such as the empty or overlong ones, are
  // simply not found.
  const std::vector<std::string> unknown = {
      "",
      "1234",                     // a prefix of a stored key
      "12345 ",                   // one with more
      std::string("12345\0", 6),  // one with a NUL after it
      std::string("12345\0"
                  "9",
                  7),  //
      "' OR '1'='1",
      "12345' OR '1'='1",
      "'; DROP TABLE laps;--",
      "%",
      "_____",
      "*",
      "\xff\xfe\xfd",
      std::string(kMaxKeyBytes + 1, '1'),
      std::string(100'000, '\''),
  };
  for (const std::string& key : unknown) {
    auto d = Reader().GetSession(key);
    // Two layers: the call itself must succeed, and only the optional inside it is empty. An odd
    // key is an unknown key, not a failure.
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_FALSE(*d) << "key of " << key.size() << " bytes";
    // Each stored session has a lap 1, so only the key can make this lookup come back empty.
    auto l = Reader().GetLap(key, 1);
    ASSERT_TRUE(l) << l.error().text;
    EXPECT_FALSE(*l) << "key of " << key.size() << " bytes";
  }
  // Lap numbers the writer would refuse are likewise reported as absent, even for a key that
  // exists.
  for (int n : {-1, kMaxLapNumber + 1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
    auto l = Reader().GetLap("12345", n);
    ASSERT_TRUE(l) << l.error().text;
    EXPECT_FALSE(*l) << "lap " << n;
  }

  EXPECT_EQ(Keys().size(), stored.size());
  // Counts the rows over a separate connection, so the result does not rest on the reader under
  // test: 3 sessions with 2 laps each.
  RawDb raw(path);
  EXPECT_EQ(raw.Int("SELECT count(*) FROM sessions"), 3);
  EXPECT_EQ(raw.Int("SELECT count(*) FROM laps"), 6);
}

}  // namespace
}  // namespace rozi::historytest
