// The configuration store: defaults, loading, normalisation and saving.
#include "config/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/fs.hpp"
#include "support/config_change.hpp"
#include "support/env.hpp"
#include "support/faulty_ops.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace rozi::config {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// A file that can't be opened reads as an empty string rather than failing, so a missing file and
// an empty one look alike here. Tests that care about the difference ask std::filesystem::exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed before
// the function returns and the next load sees the whole text. It creates no directories and
// reports no failure.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Only the permission bits are kept, so results compare directly with values such as 0600. If stat
// fails, the expectation is recorded and the zeroed struct gives mode 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// How many flock waiters the kernel lists for the file at path (/proc/locks
// names a file by device and inode): proof that a save is blocked on it.
int flockWaiters(const std::string& path) {
  // A file that does not exist has no waiters, so 0 lets a polling caller simply try again.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  // The id follows the kernel's layout: device numbers in hex with at least two digits, then the
  // inode in decimal. The spaces at both ends make it match a whole field, so inode 12 is not
  // found inside 123.
  char id[64];
  std::snprintf(id, sizeof id, " %02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  int n = 0;
  for (std::string line; std::getline(locks, line);) {
    // The kernel marks a blocked request with an arrow; the line of the lock's holder has none and
    // is not counted.
    if (line.find("-> FLOCK") != std::string::npos && line.find(id) != std::string::npos) ++n;
  }
  return n;
}

// The size passed is one less than the zeroed buffer, so the result ends in a NUL even when the
// name is cut to fit.
std::string hostName() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// Gives each test its own directory and makes the default paths fall inside it. Those paths come
// from XDG_CONFIG_HOME and HOME, so both are settled in SetUp, before a test body calls LoadConfig
// or DefaultConfig; otherwise the expected spool directory would depend on the account running the
// suite.
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    env.Set("XDG_CONFIG_HOME", std::nullopt);
    env.Set("HOME", tmp.path());
  }
  ScopedEnv env;
  TempDir tmp;
};

TEST_F(ConfigTest, MissingFileGivesTheDefaults) {
  // Neither the file nor its directory exists, which counts as a first start and not as an error.
  auto store = LoadConfig(tmp / "nowhere/edge.json");
  ASSERT_TRUE(store.ok()) << store.error().text;
  const Config c = (*store)->Get();
  EXPECT_EQ(c.UDPAddress, ":20778");
  EXPECT_EQ(c.HTTPAddress, "127.0.0.1:30726");
  EXPECT_EQ(c.CloudURL, "");
  EXPECT_EQ(c.APIKey, "");
  EXPECT_EQ(c.DeviceName, hostName());
  EXPECT_EQ(c.SpoolDir, tmp.path() + "/.config/Veltrak/spool");
  EXPECT_EQ(c.SampleIntervalMS, 100);
  EXPECT_EQ(c.UploadIntervalMS, 1000);
  EXPECT_EQ(c.CaptureSeconds, 15);
  EXPECT_FALSE(c.CloudConfigured());
  EXPECT_FALSE(std::filesystem::exists(tmp / "nowhere")) << "loading never writes";
}

TEST_F(ConfigTest, DefaultPathsFollowTheEnvironment) {
  // An empty variable counts as an unset one. A relative XDG_CONFIG_HOME is different: it is
  // dropped without trying HOME, so "rel" with /home/pit gives Veltrak/edge.json, relative to the
  // working directory, just as when both variables are missing.
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string wantConfig;
    std::string wantSpool;
  };
  const Case cases[] = {
      {"home", std::nullopt, "/home/pit", "/home/pit/.config/Veltrak/edge.json", "/home/pit/.config/Veltrak/spool"},
      {"absolute xdg", "/xdg", "/home/pit", "/xdg/Veltrak/edge.json", "/xdg/Veltrak/spool"},
      {"relative xdg does not fall back to home", "rel", "/home/pit", "Veltrak/edge.json", "Veltrak/spool"},
      {"empty xdg falls back to home", "", "/home/pit", "/home/pit/.config/Veltrak/edge.json",
       "/home/pit/.config/Veltrak/spool"},
      {"neither", std::nullopt, std::nullopt, "Veltrak/edge.json", "Veltrak/spool"},
      {"empty home", std::nullopt, "", "Veltrak/edge.json", "Veltrak/spool"},
  };
  for (const auto& c : cases) {
    // The environment changes between cases within one process, so the functions must read it on
    // each call; a value cached from the first case would fail the second.
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    EXPECT_EQ(DefaultConfigPath(), c.wantConfig) << c.name;
    EXPECT_EQ(DefaultSpoolDir(), c.wantSpool) << c.name;
    EXPECT_EQ(DefaultConfig().SpoolDir, c.wantSpool) << c.name;
  }
}

TEST_F(ConfigTest, LoadingNormalises) {
  // A number below its lower limit takes the default and is not raised to the limit: a sample
  // interval of 49 becomes 100, not 50. The two megabyte settings also have an upper bound, to
  // which larger values are lowered, while captureSeconds has none.
  struct Case {
    const char* name;
    std::string json;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"sample interval below 50", R"({"sampleIntervalMs":10})",
       [](const Config& c) {
         // Only one key is in the file, so the other settings must come through with their
         // defaults.
         EXPECT_EQ(c.SampleIntervalMS, 100);
         EXPECT_EQ(c.UDPAddress, ":20778");
         EXPECT_EQ(c.UploadIntervalMS, 1000);
       }},
      {"limits kept", R"({"sampleIntervalMs":50,"uploadIntervalMs":250,"captureSeconds":5})",
       [](const Config& c) {
         // The lower limits are inclusive: 50, 250 and 5 pass unchanged, and the next case takes
         // one off each of them.
         EXPECT_EQ(c.SampleIntervalMS, 50);
         EXPECT_EQ(c.UploadIntervalMS, 250);
         EXPECT_EQ(c.CaptureSeconds, 5);
       }},
      {"one below the limits", R"({"sampleIntervalMs":49,"uploadIntervalMs":249,"captureSeconds":4})",
       [](const Config& c) {
         EXPECT_EQ(c.SampleIntervalMS, 100);
         EXPECT_EQ(c.UploadIntervalMS, 1000);
         EXPECT_EQ(c.CaptureSeconds, 15);
       }},
      {"zero and negative", R"({"sampleIntervalMs":0,"uploadIntervalMs":-5,"captureSeconds":-1})",
       [](const Config& c) {
         EXPECT_EQ(c.SampleIntervalMS, 100);
         EXPECT_EQ(c.UploadIntervalMS, 1000);
         EXPECT_EQ(c.CaptureSeconds, 15);
       }},
      {"no upper limit", R"({"captureSeconds":9223372036854775807})",
       [](const Config& c) { EXPECT_EQ(c.CaptureSeconds, INT64_MAX); }},
      {"cloud url trimmed and trailing slashes dropped", R"({"cloudUrl":" \u00a0https://c.example.com/v/// \t"})",
       [](const Config& c) { EXPECT_EQ(c.CloudURL, "https://c.example.com/v"); }},
      {"cloud url of slashes", R"({"cloudUrl":"///"})", [](const Config& c) { EXPECT_EQ(c.CloudURL, ""); }},
      {"api key trimmed", R"({"apiKey":"\u2003 key \n"})", [](const Config& c) { EXPECT_EQ(c.APIKey, "key"); }},
      {"spaces-only device name stays", R"({"deviceName":"   "})",
       [](const Config& c) { EXPECT_EQ(c.DeviceName, "   "); }},
      {"empty device name takes the host name", R"({"deviceName":""})",
       [](const Config& c) { EXPECT_EQ(c.DeviceName, hostName()); }},
      {"key in capitals", R"({"UDPADDRESS":":1234"})", [](const Config& c) { EXPECT_EQ(c.UDPAddress, ":1234"); }},
      {"unknown key and null", R"({"colour":"red","httpAddress":null})",
       [](const Config& c) { EXPECT_EQ(c.HTTPAddress, "127.0.0.1:30726"); }},
      {"space reserve by default", R"({})", [](const Config& c) { EXPECT_EQ(c.MinFreeMB, 256); }},
      {"space reserve of zero", R"({"minFreeMB":0})", [](const Config& c) { EXPECT_EQ(c.MinFreeMB, 0); }},
      {"negative space reserve", R"({"minfreemb":-1})", [](const Config& c) { EXPECT_EQ(c.MinFreeMB, 256); }},
      {"history by default", R"({})", [](const Config& c) { EXPECT_EQ(c.HistoryMB, 256); }},
      {"no history", R"({"historyMB":0})", [](const Config& c) { EXPECT_EQ(c.HistoryMB, 0); }},
      {"negative history", R"({"historymb":-5})", [](const Config& c) { EXPECT_EQ(c.HistoryMB, 256); }},
      {"huge history", R"({"historyMB":9223372036854775807})",
       [](const Config& c) { EXPECT_EQ(c.HistoryMB, int64_t{1} << 30); }},
      {"huge space reserve", R"({"minFreeMB":9223372036854775807})",
       [](const Config& c) { EXPECT_EQ(c.MinFreeMB, int64_t{1} << 30); }},
      {"configured needs both", R"({"cloudUrl":"https://c.example.com","apiKey":"k"})",
       [](const Config& c) { EXPECT_TRUE(c.CloudConfigured()); }},
      {"no forwarding by default", R"({})", [](const Config& c) { EXPECT_TRUE(c.ForwardTo.empty()); }},
      {"forward targets trimmed, blanks and repeats dropped, order kept",
       R"({"forwardTo":[" 10.0.0.2:20777","","\u00a0","127.0.0.1:5000\t","10.0.0.2:20777","[::1]:6000"]})",
       [](const Config& c) {
         EXPECT_EQ(c.ForwardTo, (std::vector<std::string>{"10.0.0.2:20777", "127.0.0.1:5000", "[::1]:6000"}));
       }},
      {"more than the allowed targets are kept, for run and setup to refuse",
       R"({"forwardTo":["h:1","h:2","h:3","h:4","h:5","h:6","h:7","h:8","h:9"]})",
       [](const Config& c) {
         // Loading neither cuts the list nor fails; the limit shows only when CheckForwardCount is
         // asked.
         EXPECT_EQ(c.ForwardTo.size(), 9u);
         EXPECT_FALSE(CheckForwardCount(c).ok());
       }},
      {"forward list of null", R"({"forwardTo":null})", [](const Config& c) { EXPECT_TRUE(c.ForwardTo.empty()); }},
  };
  for (const auto& c : cases) {
    writeFile(tmp / "edge.json", c.json);
    auto store = LoadConfig(tmp / "edge.json");
    ASSERT_TRUE(store.ok()) << c.name << ": " << store.error().text;
    // The expectations sit in lambdas far from this loop, so the trace is what ties a failure to
    // its case. It has to be in scope before check runs.
    SCOPED_TRACE(c.name);
    c.check((*store)->Get());
  }
}

TEST_F(ConfigTest, MalformedFilesFailAndStayUntouched) {
  // wantInError is a part of the message that helps the user find the mistake: the key, or the
  // offset where the text stops being JSON. A key is reported in its usual spelling even when the
  // file has it in capitals, list elements are counted from 0, and 9223372036854775808 is one more
  // than an int64 can hold.
  struct Case {
    const char* name;
    std::string json;
    const char* wantInError;
  };
  const Case cases[] = {
      {"fraction", R"({"sampleIntervalMs":100.5})", "sampleIntervalMs"},
      {"number as string", R"({"sampleIntervalMs":"100"})", "sampleIntervalMs"},
      {"text for a number key in other case", R"({"CAPTURESECONDS":true})", "captureSeconds"},
      {"number for text", R"({"cloudUrl":5})", "cloudUrl"},
      {"not JSON", "udp=:20778", "offset"},
      {"empty file", "", "invalid JSON"},
      {"trailing data", "{}\n{}", "offset"},
      {"out of range", R"({"captureSeconds":9223372036854775808})", "captureSeconds"},
      {"forward target as one string", R"({"forwardTo":"127.0.0.1:5000"})", "forwardTo"},
      {"forward target as a number", R"({"forwardTo":["127.0.0.1:5000",5000]})", "forwardTo: element 1"},
  };
  for (const auto& c : cases) {
    const std::string path = tmp / "edge.json";
    writeFile(path, c.json);
    auto store = LoadConfig(path);
    ASSERT_FALSE(store.ok()) << c.name;
    EXPECT_NE(store.error().text.find(c.wantInError), std::string::npos) << c.name << ": " << store.error().text;
    EXPECT_NE(store.error().text.find(path), std::string::npos) << c.name << ": names the file";
    // A file that fails to load is left byte for byte as it was, so the user can still correct it;
    // it is not replaced by defaults.
    EXPECT_EQ(readFile(path), c.json) << c.name;
  }
}

TEST_F(ConfigTest, UnreadableFileIsAnError) {
  const std::string dir = tmp / "edge.json";
  // A directory can't be read as a file by any user, root included, whereas missing read
  // permission would not stop root. Unlike a missing file, this must not quietly turn into the
  // defaults.
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  auto store = LoadConfig(dir);
  ASSERT_FALSE(store.ok());
  EXPECT_NE(store.error().text.find("Is a directory"), std::string::npos) << store.error().text;
}

TEST_F(ConfigTest, SaveWritesTheFileLayoutAndModes) {
  const std::string path = tmp / "new/dir/edge.json";
  auto store = LoadConfig(path);
  ASSERT_TRUE(store.ok());
  Config c = (*store)->Get();
  c.CloudURL = " https://c.example.com/ ";
  c.APIKey = "se<cr>et";
  c.DeviceName = "pit \"wall\"";
  // With the mask cleared, the modes checked below must come from the save itself and can't be
  // owed to a strict umask. The mask belongs to the whole process, so it is put back before the
  // first assertion that could leave the test.
  const mode_t old = umask(0);
  const auto st = (*store)->Update(testsupport::ReplaceWith(c));
  umask(old);
  ASSERT_TRUE(st.ok()) << st.error;
  const std::string want =
      "{\n"
      "  \"udpAddress\": \":20778\",\n"
      "  \"httpAddress\": \"127.0.0.1:30726\",\n"
      "  \"cloudUrl\": \"https://c.example.com\",\n"
      "  \"apiKey\": \"se\\u003ccr\\u003eet\",\n"
      "  \"deviceName\": \"pit \\\"wall\\\"\",\n"
      "  \"spoolDir\": \"" +
      tmp.path() +
      "/.config/Veltrak/spool\",\n"
      "  \"sampleIntervalMs\": 100,\n"
      "  \"uploadIntervalMs\": 1000,\n"
      "  \"captureSeconds\": 15\n"
      "}\n";
  EXPECT_EQ(readFile(path), want);
  EXPECT_EQ(modeOf(tmp / "new"), 0700u);
  EXPECT_EQ(modeOf(tmp / "new/dir"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // The store holds the normalised value too, not the text passed to Update; without that, the
  // comparison with the reloaded file below would fail.
  EXPECT_EQ((*store)->Get().CloudURL, "https://c.example.com");

  auto again = LoadConfig(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->Get(), (*store)->Get()) << "a saved file loads back to the same values";
}

// A key added later is written only when it differs from its default, so a
// file saved before it existed keeps its bytes.
TEST_F(ConfigTest, SpaceReserveAndHistoryAreWrittenOnlyWhenTheyDifferFromTheirDefaults) {
  const std::string path = tmp / "edge.json";
  auto store = LoadConfig(path);
  ASSERT_TRUE(store.ok());
  Config c = (*store)->Get();
  ASSERT_TRUE((*store)->Update(testsupport::ReplaceWith(c)).ok());
  EXPECT_EQ(readFile(path).find("minFreeMB"), std::string::npos);
  EXPECT_EQ(readFile(path).find("historyMB"), std::string::npos);
  c.MinFreeMB = 64;
  ASSERT_TRUE((*store)->Update(testsupport::ReplaceWith(c)).ok());
  // The searched text runs from the preceding key to the closing brace, so it also checks the
  // comma, the order and that historyMB, still at its default, is absent.
  EXPECT_NE(readFile(path).find("  \"captureSeconds\": 15,\n  \"minFreeMB\": 64\n}\n"), std::string::npos)
      << readFile(path);
  // Zero is a real setting here and differs from the default of 256. If it were left out as though
  // unset, the next load would turn the history back on.
  c.HistoryMB = 0;
  ASSERT_TRUE((*store)->Update(testsupport::ReplaceWith(c)).ok());
  EXPECT_NE(readFile(path).find("  \"minFreeMB\": 64,\n  \"historyMB\": 0\n}\n"), std::string::npos) << readFile(path);
  auto again = LoadConfig(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->Get().MinFreeMB, 64);
  EXPECT_EQ((*again)->Get().HistoryMB, 0);
  writeFile(path, R"({"minFreeMB":"64"})");
  EXPECT_FALSE(LoadConfig(path).ok()) << "a number written as text is an error";
}

TEST_F(ConfigTest, ForwardTargetsAreWrittenOnlyWhenThereAreSome) {
  const std::string path = tmp / "edge.json";
  auto store = LoadConfig(path);
  ASSERT_TRUE(store.ok());
  Config c = (*store)->Get();
  ASSERT_TRUE((*store)->Update(testsupport::ReplaceWith(c)).ok());
  // Kept to compare bytes at the end, once targets have been added and removed again.
  const std::string without = readFile(path);
  EXPECT_EQ(without.find("forwardTo"), std::string::npos);
  // The spaces around the second target must be gone from both the file and the reloaded list.
  c.ForwardTo = {"127.0.0.1:5000", " [::1]:6000 "};
  ASSERT_TRUE((*store)->Update(testsupport::ReplaceWith(c)).ok());
  EXPECT_NE(readFile(path).find("  \"captureSeconds\": 15,\n  \"forwardTo\": [\n    \"127.0.0.1:5000\",\n    "
                                "\"[::1]:6000\"\n  ]\n}\n"),
            std::string::npos)
      << readFile(path);
  auto again = LoadConfig(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->Get().ForwardTo, (std::vector<std::string>{"127.0.0.1:5000", "[::1]:6000"}));
  c.ForwardTo.clear();
  ASSERT_TRUE((*store)->Update(testsupport::ReplaceWith(c)).ok());
  EXPECT_EQ(readFile(path), without) << "an emptied list leaves the file as before it";
}

TEST_F(ConfigTest, ForwardTargetCountIsLimited) {
  Config c = DefaultConfig();
  // Fills the list exactly to the limit, with ports 5000 to 5007 for the 8 targets; the push after
  // the first check makes it nine.
  for (size_t i = 0; i < kMaxForwardTargets; ++i) c.ForwardTo.push_back("127.0.0.1:" + std::to_string(5000 + i));
  EXPECT_TRUE(CheckForwardCount(c).ok()) << "at the limit";
  c.ForwardTo.push_back("127.0.0.1:6000");
  auto st = CheckForwardCount(c);
  ASSERT_FALSE(st.ok()) << "one past the limit";
  EXPECT_EQ(st.error().text, "forwardTo: 9 targets, at most 8 allowed");
}

TEST_F(ConfigTest, SaveMakesTheFilePrivateEvenOverAStaleTemporaryFile) {
  const std::string path = tmp / "edge.json";
  writeFile(path + ".tmp", "stale and longer than nothing at all");
  // Opening an existing file with mode 0600 does not change the mode it has, and a rename carries
  // that mode along. A leftover at 0666 would therefore make edge.json readable by everyone unless
  // the save deals with it. The chmod is explicit because the umask may have narrowed the mode
  // when the file was created.
  ASSERT_EQ(chmod((path + ".tmp").c_str(), 0666), 0);
  auto store = LoadConfig(path);
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE((*store)->Update(testsupport::ReplaceWith((*store)->Get())).ok());
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(readFile(path).find("stale"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// Update builds on the newest configuration there is: the file when it
// changed behind the store's back, the settings in force when it did not or
// when it is gone; and what CheckConfig refuses touches neither.
TEST_F(ConfigTest, UpdateBuildsOnTheNewestAndSavesOnlyWhatRunWouldStart) {
  const std::string path = tmp / "edge.json";
  auto loaded = LoadConfig(path);
  ASSERT_TRUE(loaded.ok());
  ConfigStore& store = **loaded;
  // Builds a change that touches the device name alone, so any other value found after an update
  // must come from the base it was applied to.
  const auto rename = [](const std::string& name) { return [name](Config& c) { c.DeviceName = name; }; };

  ASSERT_TRUE(store.Update(rename("first")).ok());
  // Stands for an edit by hand between two saves: it brings in a URL, a key and a reserve the
  // store has not seen.
  writeFile(path, R"({"cloudUrl":"https://ingest.example.com","apiKey":"k","minFreeMB":64})");
  ASSERT_TRUE(store.Update(rename("second")).ok());
  // Decoding starts from the defaults because a saved file leaves out some keys that are at their
  // default.
  Config onDisk = DefaultConfig();
  ASSERT_TRUE(DecodeConfigJSON(readFile(path), path, onDisk).ok());
  EXPECT_EQ(onDisk.DeviceName, "second");
  EXPECT_EQ(onDisk.MinFreeMB, 64) << "the hand edit survives the save";
  EXPECT_EQ(store.Get().APIKey, "k") << "and is in force";

  const std::string before = readFile(path);
  // 99999 is above the highest port, 65535. A refused change leaves memory alone as well as the
  // file, unlike a failed write, after which the new values stay in force.
  const auto refused = store.Update([](Config& c) { c.UDPAddress = "127.0.0.1:99999"; });
  EXPECT_EQ(refused.kind, UpdateOutcome::Kind::kRefused);
  EXPECT_EQ(refused.error, "udpAddress: listen udp 127.0.0.1:99999: invalid port \"99999\"");
  EXPECT_EQ(readFile(path), before);
  EXPECT_EQ(store.Get().UDPAddress, ":20778");

  // With no file to build on, the base is what the store holds, so the API key that came from the
  // hand edit must be written back.
  std::filesystem::remove(path);
  ASSERT_TRUE(store.Update(rename("third")).ok());
  Config rewritten = DefaultConfig();
  ASSERT_TRUE(DecodeConfigJSON(readFile(path), path, rewritten).ok());
  EXPECT_EQ(rewritten.APIKey, "k") << "a file that is gone brings back no defaults";
  EXPECT_EQ(rewritten.DeviceName, "third");
}

TEST_F(ConfigTest, FailedSaveKeepsTheNewValuesInMemory) {
  // A regular file stands where a directory is needed. The load takes that as no file yet, but the
  // save can't create sub beneath it and fails.
  writeFile(tmp / "file", "x");
  auto store = LoadConfig(tmp / "file/sub/edge.json");
  ASSERT_TRUE(store.ok()) << "a regular file on the path counts as a missing file";
  Config c = (*store)->Get();
  c.DeviceName = "rig-2";
  const auto st = (*store)->Update(testsupport::ReplaceWith(c));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error.find("Not a directory"), std::string::npos) << st.error;
  // The change passed its checks and only the writing failed, so it stays in force for the running
  // process.
  EXPECT_EQ((*store)->Get().DeviceName, "rig-2");
}

// Each step of the save made to fail as a failing card would: the old file
// stays whole, the error names the step, and no temporary file is left.
TEST_F(ConfigTest, FailedSaveStepsKeepTheOldFileAndLeaveNoTemporaryFile) {
  const std::string path = tmp / "edge.json";
  // The cases follow the save in order: open the temporary file, write it, sync it, close it,
  // rename it over the old one. The old file is replaced only by the rename, which is why a
  // failure at any step can leave it whole.
  const struct {
    testsupport::Op op;
    int err;
    std::string want;
  } cases[] = {
      {testsupport::Op::kOpen, EACCES, "open " + path + ".tmp: Permission denied"},
      {testsupport::Op::kWritev, ENOSPC, "write " + path + ".tmp: No space left on device"},
      {testsupport::Op::kFsync, EIO, "fsync " + path + ".tmp: Input/output error"},
      {testsupport::Op::kClose, EIO, "close " + path + ".tmp: Input/output error"},
      {testsupport::Op::kRename, EIO, "rename " + path + ".tmp " + path + ": Input/output error"},
  };
  for (const auto& c : cases) {
    // The old file and the fault injector are set up afresh for each case, so no armed fault
    // carries over. The injector is declared before the store that uses it and so is destroyed
    // after it.
    writeFile(path, R"({"deviceName":"old"})");
    testsupport::FaultyOps ops;
    auto store = LoadConfig(path, ops);
    ASSERT_TRUE(store.ok()) << OpName(c.op);
    Config next = (*store)->Get();
    next.DeviceName = "new";
    // Armed only after the load, so the load can't use up the fault. The expected messages show
    // that the first call of each kind then made through ops is the one on the temporary file.
    ops.FailNth(c.op, 1, c.err);
    const auto st = (*store)->Update(testsupport::ReplaceWith(next));
    ASSERT_FALSE(st.ok()) << OpName(c.op);
    EXPECT_EQ(st.error, c.want) << OpName(c.op);
    EXPECT_EQ(readFile(path), R"({"deviceName":"old"})") << OpName(c.op);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp")) << OpName(c.op);
    EXPECT_EQ((*store)->Get().DeviceName, "new") << OpName(c.op);
  }
}

TEST_F(ConfigTest, SaveIsAtomicForReaders) {
  // Readers racing a save see either the old or the new values, never a mix,
  // and the file on disk is always complete.
  const std::string path = tmp / "edge.json";
  auto store = LoadConfig(path);
  ASSERT_TRUE(store.ok());
  ConfigStore& s = **store;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      const Config c = s.Get();
      // The name and the address change together, so "a" with ":2" would be a torn read. The last
      // alternative admits the defaults, which the reader may see before the first save.
      EXPECT_TRUE((c.DeviceName == "a" && c.UDPAddress == ":1") || (c.DeviceName == "b" && c.UDPAddress == ":2") ||
                  c.UDPAddress == ":20778");
    }
  });
  for (int i = 0; i < 20; ++i) {
    Config c = s.Get();
    // Even rounds write b with :2 and odd rounds a with :1, so each save changes both fields.
    c.DeviceName = i % 2 ? "a" : "b";
    c.UDPAddress = i % 2 ? ":1" : ":2";
    ASSERT_TRUE(s.Update(testsupport::ReplaceWith(c)).ok());
    const std::string text = readFile(path);
    // The newline is the last byte of a saved file, so finding it shows that the text was not cut
    // short.
    ASSERT_EQ(text.back(), '\n');
  }
  done = true;
  reader.join();
}

// Saves from several processes at once (setup runs started together, or setup
// beside the dashboard's save): a reader never finds the file missing, empty
// or mixed, every save that says it saved did, and the file ends as one
// writer's whole text.
TEST_F(ConfigTest, SavesFromSeveralProcessesAtOnceLeaveOneWholeFile) {
  const std::string path = tmp / "edge.json";
  {
    auto store = LoadConfig(path);
    ASSERT_TRUE(store.ok());
    // An update that changes nothing still writes the file. It has to exist before the writers
    // start, because the reader below counts a missing file as a bad read.
    ASSERT_TRUE((*store)->Update([](Config&) {}).ok());
  }
  constexpr int kWriters = 4;
  constexpr int kRounds = 40;
  // Names of different lengths: a shorter text written over a longer one
  // shows as the longer one's tail after the end of the object.
  const auto nameOf = [](int writer, int round) {
    // Writer 0 repeats its letter 3 times and writer 3 repeats its own 36 times; the round number
    // then tells one save from the next.
    return std::string(static_cast<size_t>(3 + 11 * writer), static_cast<char>('a' + writer)) + "-" +
           std::to_string(round);
  };
  // A child's failed expectation would not reach the parent's results, so each writer leaves its
  // error in a file of its own, which the parent prints when the exit status is not 0.
  const auto errPath = [&](int writer) { return tmp / ("writer-" + std::to_string(writer) + ".err"); };

  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Each round is what one `rozi setup -device NAME` does.
      std::string err;
      for (int r = 0; r < kRounds && err.empty(); ++r) {
        auto store = LoadConfig(path);
        if (!store) {
          err = "load: " + store.error().text;
          break;
        }
        // Only the name is set. Merge must take the other settings from the file, or the final
        // comparison with the defaults plus a name would fail.
        Config change;
        change.DeviceName = nameOf(w, r);
        if (const auto saved = (*store)->Merge(change); !saved.ok()) err = "save: " + saved.error;
      }
      // The child leaves through _exit, so it runs neither the rest of the test nor the
      // destructors of objects copied from the parent, which is still using the directory.
      if (err.empty()) _exit(0);
      base::UniqueFd out(open(errPath(w).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      (void)testsupport::WriteAll(out.get(), err);
      _exit(1);
    }
    if (pid < 0) {
      ADD_FAILURE() << "fork failed";
      // The writers already started are not abandoned: the loops below wait for them and collect
      // their statuses.
      break;
    }
    writers.push_back(pid);
  }

  // Read while they write, until every writer has ended (bounded).
  std::vector<int> status(writers.size(), -1);
  size_t ended = 0;
  int reads = 0;
  int badReads = 0;
  std::string firstBad;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (ended < writers.size() && std::chrono::steady_clock::now() < until) {
    ++reads;
    auto text = base::ReadWholeFile(path);
    std::string bad;
    Config c = DefaultConfig();
    if (!text) {
      bad = text.error().text;
    } else if (text->empty()) {
      bad = "empty file";
    } else if (auto decoded = DecodeConfigJSON(*text, path, c); !decoded) {
      bad = decoded.error().text;
    }
    // Every bad read is counted, but only the first message is kept for the report.
    if (!bad.empty() && badReads++ == 0) firstBad = bad;
    for (size_t i = 0; i < writers.size(); ++i) {
      int ws = 0;
      // WNOHANG keeps the reads going while writers run. The check for -1 comes first so that a
      // process already reaped is not waited for again.
      if (status[i] == -1 && waitpid(writers[i], &ws, WNOHANG) == writers[i]) {
        // Death by a signal is stored as 128 plus its number, so SIGKILL shows as 137 and can't
        // pass for a clean exit.
        status[i] = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        ++ended;
      }
    }
  }
  for (size_t i = 0; i < writers.size(); ++i) {
    if (status[i] != -1) continue;
    // A writer still running at the deadline is killed first, so the blocking wait that follows is
    // sure to end and no process outlives the test.
    kill(writers[i], SIGKILL);
    waitpid(writers[i], nullptr, 0);
    ADD_FAILURE() << "writer " << i << " did not end";
  }
  EXPECT_EQ(badReads, 0) << "of " << reads << " reads; the first: " << firstBad;
  for (size_t i = 0; i < status.size(); ++i) {
    EXPECT_EQ(status[i], 0) << "writer " << i << ": " << readFile(errPath(static_cast<int>(i)));
  }

  // The last save is some writer's last round, whole.
  const std::string final = readFile(path);
  // Which writer saves last is left to chance, but that save must be the writer's own final round,
  // 39. The file therefore has to equal one of four texts, byte for byte.
  bool whole = false;
  for (int w = 0; w < kWriters; ++w) {
    Config want = DefaultConfig();
    want.DeviceName = nameOf(w, kRounds - 1);
    auto text = EncodeConfigFile(want);
    ASSERT_TRUE(text.ok());
    whole = whole || final == *text;
  }
  EXPECT_TRUE(whole) << final;
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// The lock is a file of its own beside edge.json, which each save replaces: a
// save waits while another process holds it and then builds on what that
// process wrote; a lock that cannot be taken fails the save, not the file.
TEST_F(ConfigTest, SaveWaitsForTheLockBesideTheFile) {
  const std::string path = tmp / "edge.json";
  const std::string lockPath = path + ".lock";
  auto loaded = LoadConfig(path);
  ASSERT_TRUE(loaded.ok());
  ConfigStore& store = **loaded;
  ASSERT_TRUE(store.Update([](Config&) {}).ok());
  EXPECT_EQ(modeOf(lockPath), 0600u);

  // A flock belongs to the open file description, not to the process. This separate open therefore
  // conflicts with the one the store makes, and the test can play the other process by itself.
  base::UniqueFd held(open(lockPath.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
  const std::string before = readFile(path);
  std::atomic<bool> done{false};
  std::thread saver([&] {
    Config change;
    change.DeviceName = "waited";
    const auto saved = store.Merge(change);
    EXPECT_TRUE(saved.ok()) << saved.error;
    done = true;
  });
  // Waits until the kernel lists the blocked request instead of sleeping for a guessed time. Only
  // then do the checks that nothing has been saved mean anything.
  const bool waiting = testsupport::WaitFor([&] { return flockWaiters(lockPath) > 0; });
  EXPECT_TRUE(waiting) << "the save waits for the lock";
  EXPECT_FALSE(done);
  EXPECT_EQ(readFile(path), before);
  // What the holder writes is what the waiting save builds on.
  writeFile(path, R"({"apiKey":"from-the-holder"})");
  // Closing the only descriptor releases the lock. It has to come after the holder's write, so
  // that the save finds it, and before the join, which would otherwise wait forever.
  held.reset();
  saver.join();
  Config onDisk = DefaultConfig();
  ASSERT_TRUE(DecodeConfigJSON(readFile(path), path, onDisk).ok());
  EXPECT_EQ(onDisk.DeviceName, "waited");
  EXPECT_EQ(onDisk.APIKey, "from-the-holder");

  std::filesystem::remove(lockPath);
  // A directory in the lock's place makes opening the lock fail. The outcome is a storage failure,
  // not a refusal, because the change itself is acceptable.
  ASSERT_EQ(mkdir(lockPath.c_str(), 0700), 0);
  const std::string kept = readFile(path);
  const auto failed = store.Update([](Config& c) { c.DeviceName = "unlocked"; });
  EXPECT_EQ(failed.kind, UpdateOutcome::Kind::kStorage);
  EXPECT_EQ(failed.error, "open " + lockPath + ": Is a directory");
  EXPECT_EQ(readFile(path), kept);
}

}  // namespace
}  // namespace rozi::config
