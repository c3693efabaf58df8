// Listing sessions page by page: the order, the cursor's stability, its text,
// and the limit's bounds.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history_fixture.hpp"

namespace rozi::historytest {
namespace {

class ListTest : public HistoryTest {
 protected:
  // Every page of limit sessions, followed cursor by cursor, as keys;
  // bounded, so a cursor that never ends fails instead of hanging.
  std::vector<std::vector<std::string>> pages(int limit) {
    std::vector<std::vector<std::string>> out;
    std::optional<Cursor> at;
    for (int n = 0; n < 100; ++n) {
      auto page = Reader().ListSessions(limit, at);
      EXPECT_TRUE(page) << page.error().text;
      if (!page) break;
      auto& keys = out.emplace_back();
      for (const auto& s : page->Sessions) keys.push_back(s.Info.Key);
      if (!page->Next) return out;
      // Through its text, as a client hands it back.
      auto parsed = Cursor::Parse(page->Next->Text());
      EXPECT_TRUE(parsed) << page->Next->Text();
      if (!parsed) break;
      at = *parsed;
    }
    ADD_FAILURE() << "the pages never end";
    return out;
  }
};

TEST_F(ListTest, PagesGiveEverySessionOnceNewestFirst) {
  // Started at these times (ties among them), written in another order.
  struct Started {
    std::string key;
    int64_t at;
  };
  const std::vector<Started> written = {{"d", 3000},  {"a", 1000},  {"c1", 2000}, {"g", 5000},
                                        {"e1", 4000}, {"c2", 2000}, {"e2", 4000}};
  for (const auto& s : written) Commit(Session(s.key, s.at), Lap(1, 90'000));
  // Ties go by id, the later written first.
  const std::vector<std::string> order = {"g", "e2", "e1", "d", "c2", "c1", "a"};
  struct Case {
    int limit;
    std::vector<std::vector<std::string>> want;
  };
  const std::vector<Case> cases = {
      {3, {{"g", "e2", "e1"}, {"d", "c2", "c1"}, {"a"}}},
      {7, {order}},
      {200, {order}},
      {1, {{"g"}, {"e2"}, {"e1"}, {"d"}, {"c2"}, {"c1"}, {"a"}}},
      {6, {{"g", "e2", "e1", "d", "c2", "c1"}, {"a"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pages(c.limit), c.want) << "limit " << c.limit;
  }
}

TEST_F(ListTest, AFullLastPageHasNoNext) {
  for (int i = 0; i < 6; ++i) Commit(Session("s" + std::to_string(i), 1000 * i), Lap(1, 90'000));
  EXPECT_EQ(pages(3), (std::vector<std::vector<std::string>>{{"s5", "s4", "s3"}, {"s2", "s1", "s0"}}));
}

TEST_F(ListTest, NoSessionsIsOneEmptyPage) { EXPECT_EQ(pages(3), (std::vector<std::vector<std::string>>{{}})); }

// Sessions added and deleted between two pages move nothing the cursor has
// not reached yet: no session twice, none skipped.
TEST_F(ListTest, ACursorKeepsItsPlaceWhileSessionsComeAndGo) {
  for (int i = 0; i < 7; ++i) Commit(Session("s" + std::to_string(i), 1000 * i), Lap(1, 90'000));
  auto first = Reader().ListSessions(3, std::nullopt);
  ASSERT_TRUE(first && first->Next);
  Commit(Session("newer", 9000), Lap(1, 90'000));
  Commit(Session("s4", 4000), Lap(2, 90'000));  // the cursor's own session, written again
  RawDb raw(path);
  raw.Exec("DELETE FROM sessions WHERE key = 's5'");  // a session already listed
  auto second = Reader().ListSessions(3, first->Next);
  ASSERT_TRUE(second) << second.error().text;
  std::vector<std::string> keys;
  for (const auto& s : second->Sessions) keys.push_back(s.Info.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"s3", "s2", "s1"}));

  // The cursor's session itself gone: the list goes on after where it was.
  raw.Exec("DELETE FROM sessions WHERE key = 's1'");
  auto third = Reader().ListSessions(3, second->Next);
  ASSERT_TRUE(third) << third.error().text;
  ASSERT_EQ(third->Sessions.size(), 1u);
  EXPECT_EQ(third->Sessions[0].Info.Key, "s0");
  EXPECT_FALSE(third->Next);
}

TEST_F(ListTest, TheLimitIsOneToTwoHundred) {
  Commit(Session("s", 1000), Lap(1, 90'000));
  for (int limit : {0, -1, kMaxListLimit + 1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
    EXPECT_FALSE(Reader().ListSessions(limit, std::nullopt)) << "limit " << limit;
  }
  for (int limit : {1, kMaxListLimit}) {
    auto page = Reader().ListSessions(limit, std::nullopt);
    ASSERT_TRUE(page) << "limit " << limit << ": " << page.error().text;
    EXPECT_EQ(page->Sessions.size(), 1u);
  }
}

TEST(CursorTest, TextRoundTrips) {
  const int64_t lo = std::numeric_limits<int64_t>::min();
  const int64_t hi = std::numeric_limits<int64_t>::max();
  for (const Cursor c : {Cursor{0, 1}, Cursor{1'784'000'000'123, 42}, Cursor{-5, 3}, Cursor{hi, hi}, Cursor{lo, 1}}) {
    auto back = Cursor::Parse(c.Text());
    ASSERT_TRUE(back) << c.Text();
    EXPECT_EQ(*back, c) << c.Text();
  }
  EXPECT_EQ((Cursor{1'784'000'000'123, 42}.Text()), "1784000000123.42");
}

TEST(CursorTest, MalformedTextsAreRefused) {
  const std::vector<std::string> malformed = {
      "",
      "1",
      "1.",
      ".1",
      ".",
      "1.2.3",
      "a.1",
      "1.a",
      " 1.2",
      "1.2 ",
      "1.2\n",
      "+1.2",
      "1.+2",
      "01.2",
      "1.02",
      "-0.2",
      "--1.2",
      "1.0",   // ids begin at 1
      "1.-2",  //
      "0x10.2",
      "1e3.2",
      "1,2",
      "1_2",
      "9223372036854775808.1",  // one past the largest int64
      "-9223372036854775809.1",
      "1.9223372036854775808",
      "99999999999999999999.99999999999999999999",
      std::string("1.2\0", 4),
      std::string("1\0.2", 4),
      "\xef\xbc\x91.\xef\xbc\x92",  // full-width digits
      std::string(42, '1'),
      std::string(100'000, '7'),
  };
  for (const std::string& text : malformed) {
    auto c = Cursor::Parse(text);
    EXPECT_FALSE(c) << "\"" << text.substr(0, 50) << "\" (" << text.size() << " bytes) gave " << (c ? c->Text() : "");
  }
}

}  // namespace
}  // namespace rozi::historytest
