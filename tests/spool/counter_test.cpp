// The waiting-file counts against what a listing says, while others change the
// spool directories under the counter's feet.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spool/waiting_counter.hpp"
#include "spool_fixture.hpp"

namespace rozi::spool {
namespace {

using spooltest::TempDir;
namespace fs = std::filesystem;

void Touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

// The rule, worked out apart from the code under test: regular files (a link
// is not followed) whose name ends in suffix.
int64_t Listed(const std::string& dir, std::string_view suffix) {
  std::error_code ec;
  int64_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(suffix) && it->symlink_status().type() == fs::file_type::regular) ++n;
  }
  return n;
}

struct Spot {
  TempDir tmp;
  std::string batches = tmp / "batches";
  std::string raw = tmp / "raw";
  Spot() {
    fs::create_directory(batches);
    fs::create_directory(raw);
  }
  std::string b(const std::string& name) const { return batches + "/" + name; }
  std::string r(const std::string& name) const { return raw + "/" + name; }
};

struct Step {
  const char* name;
  std::function<void(const Spot&)> change;
  bool listsAgain;  // whether a watching counter has to list to stay exact
};

// Each step changes the directories the way a person or another program
// could; after each, the counts must be what a listing gives.
TEST(WaitingCounterTest, ExactAfterEveryOutsideChange) {
  const std::vector<Step> steps = {
      {"files of every kind appear",
       [](const Spot& s) {
         for (const char* f : {"a__1.json", "b__2.json", ".json", "c__3.json.tmp", "d.JSON", "e.jsonx"}) Touch(s.b(f));
         for (const char* f : {"a__1.f1cap", "b__2.f1cap.open", "c.f1cap.tmp"}) Touch(s.r(f));
         fs::create_directory(s.b("dir.json"));
         fs::create_symlink("nowhere", s.r("link.f1cap"));
       },
       false},
      {"files are removed",
       [](const Spot& s) {
         fs::remove(s.b("a__1.json"));
         fs::remove(s.b("dir.json"));
       },
       false},
      {"a batch is published by rename",
       [](const Spot& s) {
         Touch(s.b("p__9.json.tmp"));
         fs::rename(s.b("p__9.json.tmp"), s.b("p__9.json"));
       },
       false},
      {"a capture is published by rename", [](const Spot& s) { fs::rename(s.r("b__2.f1cap.open"), s.r("b__2.f1cap")); },
       false},
      {"a FIFO appears under a counted name",
       [](const Spot& s) { ASSERT_EQ(::mkfifo(s.r("f.f1cap").c_str(), 0600), 0); }, false},
      // Which of the names went, the FIFO or a capture, the event cannot say.
      {"a link and a FIFO under counted names go",
       [](const Spot& s) {
         fs::remove(s.r("f.f1cap"));
         fs::remove(s.r("link.f1cap"));
       },
       true},
      {"a capture goes once no lookalike is left", [](const Spot& s) { fs::remove(s.r("b__2.f1cap")); }, false},
      {"a publication by link and unlink",
       [](const Spot& s) {
         Touch(s.b("l__1.json.tmp"));
         fs::create_hard_link(s.b("l__1.json.tmp"), s.b("l__1.json"));
         fs::remove(s.b("l__1.json.tmp"));
       },
       false},
      {"a counted name renamed out of the count", [](const Spot& s) { fs::rename(s.b("b__2.json"), s.b("b__2.bak")); },
       false},
      {"a rename replaces a counted name", [](const Spot& s) { fs::rename(s.b("p__9.json"), s.b(".json")); }, true},
      {"a file is moved in from elsewhere and another out",
       [](const Spot& s) {
         Touch(s.tmp / "in.f1cap");
         fs::rename(s.tmp / "in.f1cap", s.r("in.f1cap"));
         fs::rename(s.r("a__1.f1cap"), s.tmp / "out.f1cap");
       },
       true},
      {"a directory is removed", [](const Spot& s) { fs::remove_all(s.raw); }, true},
      {"a directory is made again and filled",
       [](const Spot& s) {
         fs::create_directory(s.raw);
         Touch(s.r("n__1.f1cap"));
         Touch(s.r("n__2.f1cap"));
       },
       true},
      {"a directory is renamed away and another takes its name",
       [](const Spot& s) {
         fs::rename(s.batches, s.tmp / "old");
         fs::create_directory(s.tmp / "new");
         Touch(s.tmp / "new/x__1.json");
         fs::rename(s.tmp / "new", s.batches);
         Touch(s.tmp / "old/ghost.json");  // in the directory that went away
       },
       true},
      {"a directory is emptied by removing and making it again",
       [](const Spot& s) {
         fs::remove_all(s.raw);
         fs::create_directory(s.raw);
       },
       true},
      {"an empty directory is replaced by a rename over it",
       [](const Spot& s) {
         fs::create_directory(s.tmp / "full");
         Touch(s.tmp / "full/z__1.f1cap");
         fs::rename(s.tmp / "full", s.raw);
       },
       true},
  };

  for (const bool watch : {true, false}) {
    SCOPED_TRACE(watch ? "watching" : "listing");
    Spot spot;
    WaitingCounter counter(spot.tmp.path(), spot.batches, spot.raw, watch);
    ASSERT_EQ(counter.Watching(), watch);
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      const uint64_t listingsBefore = counter.Listings();
      step.change(spot);
      const auto got = counter.Get();
      EXPECT_EQ(got.Batches, Listed(spot.batches, ".json"));
      EXPECT_EQ(got.Raw, Listed(spot.raw, ".f1cap"));
      if (watch && !step.listsAgain) {
        EXPECT_EQ(counter.Listings(), listingsBefore) << "counted from events alone";
      }
      // Asked again with nothing changed: the same, and no listing.
      const uint64_t listingsAfter = counter.Listings();
      const auto again = counter.Get();
      EXPECT_EQ(again.Batches, got.Batches);
      EXPECT_EQ(again.Raw, got.Raw);
      if (watch) {
        EXPECT_EQ(counter.Listings(), listingsAfter);
      }
    }
  }
}

// More events than the kernel queues while nobody asks: the counter notices
// the overflow and lists afresh.
TEST(WaitingCounterTest, ExactAfterTheEventQueueOverflowed) {
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  if (!(limitFile >> limit) || limit <= 0 || limit > 200000) GTEST_SKIP() << "queue limit unknown or too large";
  Spot spot;
  WaitingCounter counter(spot.tmp.path(), spot.batches, spot.raw);
  ASSERT_TRUE(counter.Watching());
  Touch(spot.r("before.f1cap"));
  ASSERT_EQ(counter.Get().Raw, 1);
  const uint64_t listings = counter.Listings();
  for (long i = 0; i < limit + 100; ++i) Touch(spot.b("f__" + std::to_string(i) + ".json"));
  fs::remove(spot.r("before.f1cap"));  // lost in the overflow as well
  const auto got = counter.Get();
  EXPECT_EQ(got.Batches, limit + 100);
  EXPECT_EQ(got.Raw, 0);
  EXPECT_GT(counter.Listings(), listings);
  // Back to counting from events.
  const uint64_t afterOverflow = counter.Listings();
  fs::remove(spot.b("f__0.json"));
  EXPECT_EQ(counter.Get().Batches, limit + 99);
  EXPECT_EQ(counter.Listings(), afterOverflow);
}

}  // namespace
}  // namespace rozi::spool
