// rozi-cap as a process: inspect output, exit statuses, and replay to a UDP
// socket on 127.0.0.1.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "history/history.hpp"
#include "simgame/packet_builder.hpp"
#include "spool/spool.hpp"
#include "spool/spool_fixture.hpp"
#include "support/udp_receiver.hpp"

// Runs the rozi-cap binary as a child process and checks what its user would see: exit status,
// stdout, stderr and, for replay, the datagrams that reach a local UDP socket. writeCapture()
// makes the input through the spool itself, and two tests then cut or extend those bytes to
// imitate damaged files. CapProcess starts the binary with its output going to files in the test's
// directory. A test checks started() first, then calls Wait(), and compares the output after that,
// because only an ended process has written all of it.
extern char** environ;

namespace rozi::spooltest {
namespace {

using namespace std::chrono_literals;
using testsupport::UdpReceiver;

// Generous bounds: they only keep a broken build from hanging the suite.
constexpr auto kProcessBound = 20s;
// Applies to a single datagram: the replay test starts it afresh for each one it expects.
constexpr auto kReceiveBound = 10s;

// A running rozi-cap with its output going to files.
class CapProcess {
 public:
  CapProcess(const TempDir& dir, const std::vector<std::string>& args)
      : out_(dir / "cap.stdout"), err_(dir / "cap.stderr") {
    std::vector<std::string> argv = {ROZI_CAP_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~CapProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  void Signal(int sig) const { ::kill(pid_, sig); }
  // The exit status, or -1 when the process did not exit normally in time.
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + kProcessBound;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::wait4(pid_, &st, WNOHANG, &usage_) == pid_) {
        status_ = st;
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }
  std::string Stdout() const { return Read(out_); }
  std::string Stderr() const { return Read(err_); }
  // The most memory the process held at once, in KiB; once it has ended.
  long PeakKib() const { return usage_.ru_maxrss; }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  rusage usage_{};
};

// Writes one closed capture file with the datagrams, 10 ms apart from start.
std::string writeCapture(const TempDir& dir, std::string_view session, const std::vector<std::vector<uint8_t>>& ds,
                         std::chrono::nanoseconds start = 0ns, std::chrono::nanoseconds gap = 10ms) {
  auto s = spool::NewSpool(dir.path(), 3600);
  // A failure comes back as text in angle brackets in place of a path. Callers pass it on as a
  // file name, so it turns up in the output of the check that fails.
  if (!s) return "<" + s.error().text + ">";
  for (size_t i = 0; i < ds.size(); ++i) {
    if (!(*s)->RecordPacket(session, ds[i], At(start + static_cast<int64_t>(i) * gap))) return "<record failed>";
  }
  if (!(*s)->Close()) return "<close failed>";
  // The name is made of the session and the time of the first datagram, so start has to be the
  // same value that was used for recording.
  return dir / ("raw/" + std::string(session) + "__" + std::to_string(kBaseNanos + start.count()) + ".f1cap");
}

TEST(RozICapTest, InspectSummarisesACaptureFile) {
  TempDir dir;
  // Four datagrams at 0, 10, 20 and 30 ms give the span of 0.030s, and "junk" is the one counted
  // as invalid.
  const std::string path = writeCapture(dir, "4242", {Datagram(0), Datagram(6), Datagram(0, 1), Bytes("junk")});
  CapProcess p(dir, {"inspect", path});
  ASSERT_TRUE(p.started());
  ASSERT_EQ(p.Wait(), 0) << p.Stderr();
  const std::string want = path + "\n" +
                           "  session  4242\n"
                           "  started  " +
                           base::FormatRFC3339(base::WallTime::FromUnixNanos(kBaseNanos)) + "\n" +
                           "  records  4\n"
                           "  span     0.030s (2026-07-14T03:33:20.123Z to 2026-07-14T03:33:20.153Z)\n"
                           "  packets  Motion 2, Car Telemetry 1, invalid 1\n"
                           "  end      clean after " +
                           std::to_string(8 + 4 * 12 + 2 * 1325 + 1448 + 4) + " bytes\n";
  EXPECT_EQ(p.Stdout(), want);
}

TEST(RozICapTest, InspectGivesTheOffsetOfACutOffRecord) {
  TempDir dir;
  const std::string path = writeCapture(dir, "s", {Bytes("abc"), Bytes("defgh")});
  const std::string whole = Read(path);
  // The file is 8 bytes of magic, a record of 12 + 3 and one of 12 + 5. The second record starts
  // at 8 + 15 = 23, and dropping two bytes leaves 15 of its 17.
  Write(path, whole.substr(0, whole.size() - 2));
  CapProcess p(dir, {"inspect", path});
  ASSERT_TRUE(p.started());
  // A damaged end is a finding that inspect reports, not a failure, so the status stays 0.
  ASSERT_EQ(p.Wait(), 0) << p.Stderr();
  EXPECT_NE(p.Stdout().find("  end      cut off: the record at offset 23 has 15 of its 17 bytes\n"), std::string::npos)
      << p.Stdout();
}

// What a power cut leaves: the file's size ahead of its data, zeros behind the
// last record. Such a file is not clean, and says where its records end.
TEST(RozICapTest, InspectTellsWhereZerosAfterThePowerCutBegin) {
  TempDir dir;
  const std::string path = writeCapture(dir, "s", {Bytes("abc"), Bytes("defgh")});
  Write(path, Read(path) + std::string(100, '\0'));
  CapProcess p(dir, {"inspect", path});
  ASSERT_TRUE(p.started());
  ASSERT_EQ(p.Wait(), 0) << p.Stderr();
  EXPECT_NE(p.Stdout().find("  records  2\n"), std::string::npos) << p.Stdout();
  // Offset 40 is 8 + 15 + 17, the first byte after the second record. The zeros must not be
  // counted as empty records.
  EXPECT_NE(p.Stdout().find("  end      not a record at offset 40: a zero-filled record header (what follows is not "
                            "telemetry)\n"),
            std::string::npos)
      << p.Stdout();
}

TEST(RozICapTest, ExitStatuses) {
  TempDir dir;
  const std::string good = writeCapture(dir, "s", {Bytes("abc")});
  const std::string bad = dir / "bad.f1cap";
  Write(bad, "F1CAPV1\n");
  const std::string missing = dir / "missing.f1cap";
  const struct {
    std::vector<std::string> args;
    int status;
    // Looked for in stderr, where the usage text goes even when help was asked for and the status
    // is 0. Status 2 stands for a wrong command line, 1 for a file that cannot be used.
    std::string inStderr;
  } cases[] = {
      {{"-h"}, 0, "rozi-cap replay FILE... -to HOST:PORT [-speed X]"},
      {{"replay", "-h"}, 0, "rozi-cap inspect FILE..."},
      {{}, 2, "no command"},
      {{"dump", good}, 2, "unknown command \"dump\""},
      {{"inspect"}, 2, "inspect needs at least one FILE"},
      {{"inspect", good, bad}, 1, bad + ": not a capture file (bad magic)"},
      {{"inspect", missing}, 1, "open " + missing + ": No such file or directory"},
      {{"replay", good}, 2, "replay needs -to HOST:PORT"},
      {{"replay", "-to", "127.0.0.1:9"}, 2, "replay needs at least one FILE"},
      {{"replay", good, "-to", "127.0.0.1:9", "-speed", "-1"}, 2, "-speed -1: want a number, 0 or more"},
      {{"replay", good, "-to", "127.0.0.1:9", "-speed", "fast"}, 2, "-speed fast"},
      {{"replay", good, "-x", "1"}, 2, "flag provided but not defined: -x"},
      {{"replay", good, bad, "-to", "127.0.0.1:9"}, 1, "not a capture file"},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += " " + a;
    CapProcess p(dir, c.args);
    ASSERT_TRUE(p.started()) << name;
    EXPECT_EQ(p.Wait(), c.status) << name << "\n" << p.Stderr();
    EXPECT_NE(p.Stderr().find(c.inStderr), std::string::npos) << name << "\n" << p.Stderr();
  }
}

// A file that cannot be read is named and skipped while the others are still
// read; an output that cannot be written is an error, and nothing claims it
// was written; an input that could not be read yields no session of its own.
TEST(RozICapTest, AFileThatFailsIsNamedAndNothingClaimsIt) {
  TempDir dir;
  const std::string good = writeCapture(dir, "s", {Bytes("abc")});
  // Named like a capture, as spool/raw/*.f1cap can name one.
  const std::string fifo = dir / "pipe.f1cap";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = dir / "missing.f1cap";
  // Where the lap table should go a directory stands, so it cannot be written.
  const std::string blocked = dir / "blocked";
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((blocked + "/laps.csv").c_str(), 0700), 0);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string inStderr;
    std::string inStdout;     // the other files' output, "" for none
    std::string notInStdout;  // what must not be claimed
    std::string absent = "";  // a file that must not be written
  } cases[] = {
      {{"inspect", fifo, good}, 1, fifo + ": not a regular file", good + "\n  session  s\n", fifo},
      {{"laps", fifo, good}, 1, fifo + ": not a regular file; skipped", "session s:", "session pipe"},
      {{"laps", good, missing},
       1,
       "open " + missing + ": No such file or directory; skipped",
       "session s:",
       "session missing"},
      {{"report", missing, "-o", dir / "missing.html"},
       1,
       "open " + missing + ": No such file or directory",
       "",
       "wrote",
       dir / "missing.html"},
      // One session read, so one page under the name asked for.
      {{"report", good, missing, "-o", dir / "one.html"},
       1,
       "open " + missing,
       "wrote " + (dir / "one.html") + "\n",
       "one-",
       dir / "one-missing.html"},
      {{"report", good, "-o", dir / "nowhere/r.html"}, 1, dir / "nowhere/r.html.tmp", "", "wrote"},
      {{"export", good, "-o", blocked}, 1, "open " + blocked + "/laps.csv: Is a directory", "", "wrote"},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += " " + a;
    CapProcess p(dir, c.args);
    ASSERT_TRUE(p.started()) << name;
    EXPECT_EQ(p.Wait(), c.status) << name << "\n" << p.Stderr();
    EXPECT_NE(p.Stderr().find(c.inStderr), std::string::npos) << name << "\n" << p.Stderr();
    EXPECT_NE(p.Stdout().find(c.inStdout), std::string::npos) << name << "\n" << p.Stdout();
    EXPECT_EQ(p.Stdout().find(c.notInStdout), std::string::npos) << name << "\n" << p.Stdout();
    if (!c.absent.empty()) {
      EXPECT_NE(::access(c.absent.c_str(), F_OK), 0) << name << ": wrote " << c.absent;
    }
  }
}

// A crafted capture can hold any number of restarts, each a session with a
// page of its own: the report writes each page as it is finished, so what it
// holds does not grow with them. Measured as the process's peak against that
// of a report of one session, with room to spare: held to the end, the pages
// of this capture take several times the bound.
TEST(RozICapTest, ReportMemoryDoesNotGrowWithTheNumberOfSessions) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps what is freed for a while, so the peak says nothing of what is held";
#endif
  constexpr int kRestarts = 2000;
  constexpr long kGrowthBoundKib = 2 * 1024;  // held to the end, the pages take about 7 MiB
  // Each restart is two Event datagrams: the session time 12 s in, then back
  // to 0.5 s.
  const auto restarts = [](int n) {
    std::vector<std::vector<uint8_t>> ds;
    for (int i = 0; i < n; ++i) {
      for (float t : {12.0F, 0.5F}) {
        ds.push_back(simgame::PacketBuilder(telemetry::PacketId::kEvent, {.SessionUID = 4242, .SessionTime = t})
                         .EventCode("SSTA")
                         .Build());
      }
    }
    return ds;
  };
  const auto peak = [&](int n) {
    TempDir dir;
    const std::string path = writeCapture(dir, "4242", restarts(n));
    CapProcess p(dir, {"report", path, "-o", dir / "report.html"});
    EXPECT_TRUE(p.started());
    EXPECT_EQ(p.Wait(), 0) << p.Stderr().substr(0, 2000);
    EXPECT_NE(p.Stdout().find("wrote " + (dir / ("report-4242-" + std::to_string(n + 1) + ".html"))), std::string::npos)
        << "every session has its page";
    return p.PeakKib();
  };
  const long one = peak(1);
  const long many = peak(kRestarts);
  EXPECT_LT(many - one, kGrowthBoundKib) << "peak " << many << " KiB over " << kRestarts << " restarts, " << one
                                         << " KiB for one";
}

TEST(RozICapTest, ReplaySendsEveryDatagramByteIdenticalAndInOrder) {
  TempDir dirA, dirB;
  std::vector<std::vector<uint8_t>> first, second;
  for (uint8_t id = 0; id < telemetry::kPacketTypes; ++id) first.push_back(Datagram(id, id));
  // Replay must pass on what inspect would call invalid: an empty datagram, a single byte, and 28
  // bytes, one short of a header.
  second = {{}, Bytes("x"), Datagram(6, 99), std::vector<uint8_t>(28, 0xEE)};
  const std::string a = writeCapture(dirA, "A", first);
  const std::string b = writeCapture(dirB, "B", second, 1s);
  // The receiver comes before the process, which needs its address and whose datagrams would be
  // lost without a bound socket.
  UdpReceiver rx;
  CapProcess p(dirA, {"replay", a, b, "-to", rx.Address(), "-speed", "0"});
  ASSERT_TRUE(p.started());

  std::vector<std::vector<uint8_t>> want = first;
  want.insert(want.end(), second.begin(), second.end());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto got = rx.Next(kReceiveBound);
    // The optional tells a datagram that never came from an empty one that did. Reading while the
    // process still runs also keeps the socket buffer from filling up and dropping datagrams.
    ASSERT_TRUE(got) << "datagram " << i << " did not arrive; " << p.Stderr();
    ASSERT_EQ(*got, want[i]) << "datagram " << i;
  }
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  // 21 is the 17 packet types of the first file plus the 4 datagrams of the second.
  EXPECT_EQ(p.Stdout(), "sent 21 datagrams from 2 files\n");
}

TEST(RozICapTest, ReplayEndsCleanlyOnSigint) {
  TempDir dir;
  // The second datagram is due a minute after the first.
  const std::string path = writeCapture(dir, "s", {Bytes("first"), Bytes("second")}, 0ns, 60s);
  UdpReceiver rx;
  CapProcess p(dir, {"replay", path, "-to", rx.Address()});
  ASSERT_TRUE(p.started());
  const auto got = rx.Next(kReceiveBound);
  ASSERT_TRUE(got) << p.Stderr();
  EXPECT_EQ(*got, Bytes("first"));
  // Sent only after the first datagram has arrived, so the replay is known to be waiting out the
  // minute. Ignoring the signal would outlast the 20 s bound of Wait() and give -1.
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  EXPECT_EQ(p.Stdout(), "stopped after 1 datagrams\n");
  // The process has ended: whatever it sent is in the socket already.
  EXPECT_FALSE(rx.Next(0ms)) << "nothing is sent after the stop";
}

// sessions and laps -session read the service's lap history: the laps kept
// after their captures were uploaded, said to come from it.
TEST(RozICapTest, SessionsAndLapsReadTheLapHistory) {
  TempDir dir;
  const std::string path = dir / "history.db";
  {
    auto w = history::HistoryWriter::Open(path, 1 << 20);
    ASSERT_TRUE(w) << w.error().text;
    const history::SessionInfo older{"4242", "Suzuka Short", "Race", 1'784'000'000'000, 1'784'000'100'000};
    const history::SessionInfo newer{"4243-2", "Monza", "Time Trial", 1'784'000'200'000, 1'784'000'300'000};
    const auto lap = [](int n, uint32_t ms, std::string_view status, bool valid = true) {
      history::LapRecord r;
      r.Number = n;
      r.TimeMs = ms;
      r.Status = std::string(status);
      r.Valid = valid;
      r.TopSpeed = 290 + n;
      r.FuelUsed = 1.5;
      for (int i = 0; i < 3; ++i) {
        history::GridPoint p;
        p.Distance = 5.0f * static_cast<float>(i);
        p.LapTimeMs = static_cast<uint32_t>(250 * i);
        p.Speed = static_cast<uint16_t>(100 + i);
        p.Throttle = 1;
        p.Gear = 4;
        p.Rpm = 11000;
        p.WorldX = static_cast<float>(i);
        p.WorldZ = 2.5f;
        r.Trace.push_back(p);
      }
      return r;
    };
    ASSERT_TRUE((*w)->CommitLap(older, lap(1, 0, history::kOut)));
    ASSERT_TRUE((*w)->CommitLap(older, lap(2, 51'234, history::kComplete)));
    ASSERT_TRUE((*w)->CommitLap(older, lap(3, 50'111, history::kComplete, false)));
    ASSERT_TRUE((*w)->CommitLap(older, lap(4, 0, history::kCutOff)));
    ASSERT_TRUE((*w)->CommitLap(newer, lap(1, 80'000, history::kPartial)));
  }
  CapProcess list(dir, {"sessions", "-history", path});
  ASSERT_EQ(list.Wait(), 0) << list.Stderr();
  EXPECT_EQ(list.Stdout(),
            "session  track         type        started                  laps  best\n"
            "4243-2   Monza         Time Trial  2026-07-14 03:36:40 UTC  1     -\n"
            "4242     Suzuka Short  Race        2026-07-14 03:33:20 UTC  4     0:51.234\n");

  CapProcess laps(dir, {"laps", "-session", "4242", "-history", path});
  ASSERT_EQ(laps.Wait(), 0) << laps.Stderr();
  const std::string table = laps.Stdout();
  EXPECT_EQ(table.substr(0, table.find('\n')),
            "session 4242: Suzuka Short, Race; kept in the lap history from 2026-07-14 03:33:20 UTC");
  for (const char* row :
       {"1  out lap   yes", "2  0:51.234  yes    292 km/h   1.50 kg    best", "3  0:50.111  no", "4  cut off   yes"}) {
    EXPECT_NE(table.find(row), std::string::npos) << row << " is not in\n" << table;
  }

  // export and report of a session whose captures are gone, from the grid.
  CapProcess exported(dir, {"export", "-session", "4242", "-history", path, "-o", dir / "out"});
  ASSERT_EQ(exported.Wait(), 0) << exported.Stderr();
  EXPECT_NE(exported.Stdout().find("from the lap history; its traces on a 5 m grid"), std::string::npos)
      << exported.Stdout();
  EXPECT_NE(Read(dir / "out/laps.csv").find("4242,Suzuka Short,Race,2,complete,51234,"), std::string::npos)
      << Read(dir / "out/laps.csv");
  EXPECT_EQ(Read(dir / "out/4242_lap_2.csv"),
            "lapDistance,lapTimeMs,speed,throttle,brake,steer,gear,rpm,worldX,worldZ\r\n"
            "0,0,100,1,0,0,4,11000,0,2.5\r\n"
            "5,250,101,1,0,0,4,11000,1,2.5\r\n"
            "10,500,102,1,0,0,4,11000,2,2.5\r\n");
  CapProcess report(dir, {"report", "-session", "4242", "-history", path, "-o", dir / "laps.html"});
  ASSERT_EQ(report.Wait(), 0) << report.Stderr();
  const std::string page = Read(dir / "laps.html");
  EXPECT_NE(page.find("0:51.234"), std::string::npos);
  EXPECT_NE(page.find("from the lap history (its traces on a 5 m grid of lap distance)"), std::string::npos);

  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;
  } failing[] = {
      {{"laps", "-session", "9999", "-history", path}, 1, "no session 9999 in the lap history"},
      {{"sessions", "-history", dir / "none.db"}, 1, "none.db"},
      {{"laps", "-session", "4242", "-history", path, "file.f1cap"}, 2, "not both"},
      {{"sessions", "-bogus", "x"}, 2, "unknown flag -bogus"},
      {{"export", "-session", "9999", "-history", path, "-o", dir / "out2"}, 1, "no session 9999"},
      {{"report", "-session", "4242", "-history", path, "file.f1cap", "-o", dir / "x.html"}, 2, "not both"},
  };
  for (const auto& f : failing) {
    CapProcess p(dir, f.args);
    EXPECT_EQ(p.Wait(), f.status) << f.args[0] << " " << f.args[1];
    EXPECT_NE(p.Stderr().find(f.says), std::string::npos) << p.Stderr();
    EXPECT_EQ(p.Stdout(), "") << f.args[0] << " " << f.args[1];
  }
}

}  // namespace
}  // namespace rozi::spooltest
