// The box's hard days, with the real programs: storage whose every flush takes
// a second, a service killed at random moments again and again, a second
// instance on the same spool, a flood of new sessions, and a full disk. Each
// checks that what was received is recorded, once, in files that read cleanly.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <unordered_set>

#include "simgame/packet_builder.hpp"
#include "spool/capture_reader.hpp"
#include "support/datagram_account.hpp"
#include "support/files.hpp"
#include "support/http.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/rozi_service.hpp"
#include "support/tcp_client.hpp"
#include "support/temp_dir.hpp"

namespace rozi {
namespace {

using testsupport::FilesEndingIn;

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::WaitFor;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Every record of every closed capture in dir; a file that does not read
// cleanly to its end fails the test.
struct Captured {
  uint64_t files = 0;
  uint64_t records = 0;
  uint64_t bytes = 0;     // payload bytes
  uint64_t misfiled = 0;  // records whose header names another session than the file
  uint64_t repeated = 0;  // records whose every byte, receive time included, another record has too
};
Captured readCaptures(const fs::path& dir) {
  Captured c;
  std::unordered_set<std::string> seen;
  for (const auto& p : FilesEndingIn(dir, ".f1cap")) {
    ++c.files;
    std::string token;
    int64_t start = 0;
    EXPECT_TRUE(spool::ParseCaptureName(p.string(), token, start)) << p;
    auto reader = spool::CaptureReader::Open(p);
    EXPECT_TRUE(reader.ok()) << p << ": " << (reader.ok() ? "" : reader.error().text);
    if (!reader.ok()) continue;
    spool::CaptureRecord rec;
    for (;;) {
      auto step = reader->Next(rec);
      EXPECT_TRUE(step.ok()) << p;
      if (!step.ok()) break;
      if (*step != spool::CaptureReader::Step::kRecord) {
        EXPECT_EQ(*step, spool::CaptureReader::Step::kEnd) << p << " ends inside a record";
        break;
      }
      ++c.records;
      c.bytes += rec.Payload.size();
      std::string key(reinterpret_cast<const char*>(rec.Payload.data()), rec.Payload.size());
      key.append(std::to_string(rec.UnixMilli));
      if (!seen.insert(std::move(key)).second) ++c.repeated;
      if (rec.Payload.size() >= telemetry::kHeaderSize && token != "unknown") {
        uint64_t uid = 0;
        for (int i = 0; i < 8; ++i) uid |= uint64_t{rec.Payload[7 + static_cast<size_t>(i)]} << (8 * i);
        const std::string want = std::to_string(uid);
        if (token != want && !token.starts_with(want + "-")) ++c.misfiled;
      }
    }
  }
  return c;
}

// The kernel's count of datagrams dropped on the UDP socket bound to port,
// from /proc/net/udp (the same counter the intake reads).
uint64_t kernelDrops(int port) {
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  uint64_t drops = 0;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local;
      fields >> sl >> local;
      if (!local.ends_with(want)) continue;
      std::string last, f;
      while (fields >> f) last = f;
      drops += std::stoull(last);
    }
  }
  return drops;
}

// What rozi-sim said it sent; 0 before it has ended.
uint64_t simSent(const Process& sim) { return testsupport::SentBy(sim).value_or(testsupport::SimSent{}).datagrams; }

int openDescriptors(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// Whether the main thread of pid has exited (a zombie, or gone).
bool mainThreadExited(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

// GET /events held open on the service: counts its "state" events and the
// moment each arrived.
class EventStream {
 public:
  using Clock = std::chrono::steady_clock;

  explicit EventStream(int port) : client_(port) { client_.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); }

  bool ok() const { return client_.connected(); }
  // Reads what comes for bound; false if the stream ended.
  bool Read(Clock::duration bound) {
    const auto until = Clock::now() + bound;
    while (client_.ReadSome(until)) {
      for (size_t at; (at = client_.Data().find("event: state\n", scanned_)) != std::string::npos;) {
        events.push_back(Clock::now());
        scanned_ = at + 1;
      }
    }
    return !client_.closed();
  }
  // The longest wait between two events from the first'th on.
  Clock::duration LongestGapFrom(size_t first) const {
    Clock::duration longest{};
    for (size_t i = std::max<size_t>(first, 1); i < events.size(); ++i) {
      longest = std::max(longest, events[i] - events[i - 1]);
    }
    return longest;
  }

  std::vector<Clock::time_point> events;  // arrival of each event

 private:
  testsupport::TcpClient client_;
  size_t scanned_ = 0;  // where the next event is looked for
};

class Durability : public testing::Test {
 protected:
  // extra: more members of edge.json, each with its leading comma.
  void writeConfig(const std::string& extra = "", const std::string& udpAddress = "127.0.0.1:0") {
    // The cloud is configured but unreachable: nothing leaves the spool.
    rozi.WriteConfig({.udpAddress = udpAddress,
                      .spoolDir = spoolDir,
                      .more = ",\"captureSeconds\":5,\"cloudUrl\":\"http://127.0.0.1:9\",\"apiKey\":\"k\"" + extra});
  }
  // Serving, with the intake's socket open: what is sent from now on is
  // received.
  bool healthy() { return testsupport::IntakeUp(rozi.HttpPort()); }
  // Whether the service has taken n datagrams off its socket.
  bool received(uint64_t n) {
    boost::system::error_code ec;
    const auto doc = boost::json::parse(testsupport::HttpGet(rozi.HttpPort(), "/api/state").body, ec);
    if (ec || !doc.is_object()) return false;
    const auto* total = doc.as_object().at("state").as_object().if_contains("packetsTotal");
    return total != nullptr && total->to_number<uint64_t>() >= n;
  }
  // rozi-sim playing to the service's intake, or to port.
  std::unique_ptr<Process> sim(const std::string& duration, const std::string& uid = "4242", int port = 0) {
    return rozi.Sim({"-duration", duration, "-uid", uid}, port);
  }
  fs::path raw() const { return fs::path(spoolDir) / "raw"; }

  testsupport::TempDir tmp;
  testsupport::RoziService rozi{tmp};
  std::string spoolDir = tmp.path() + "/spool";
};

// An SD card can take a second for one flush. The intake must not wait for
// one: every datagram of the game's rate is recorded.
TEST_F(Durability, EveryDatagramIsRecordedWhileEveryFlushTakesLong) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (Debian package strace)";
  for (const char* delay : {"300000", "1000000"}) {  // microseconds
    SCOPED_TRACE(std::string("every fsync and fdatasync delayed by ") + delay + " us");
    spoolDir = tmp.path() + "/spool-" + delay;
    writeConfig();
    ASSERT_EQ(rozi.Start({.wrapper = {"/usr/bin/strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e",
                                      "trace=fsync,fdatasync", "-e", std::string("inject=fsync:delay_enter=") + delay,
                                      "-e", std::string("inject=fdatasync:delay_enter=") + delay}}),
              "");
    auto game = sim("16");
    ASSERT_EQ(game->Wait(60s), 0) << game->Stderr();
    const uint64_t sent = simSent(*game);
    ASSERT_GT(sent, 6000u) << game->Stderr();
    // The last capture closes one period after the game stops.
    EXPECT_TRUE(WaitFor([&] { return FilesEndingIn(raw(), ".open").empty(); }, 40s));
    const uint64_t dropped = kernelDrops(rozi.UdpPort());
    const auto account = testsupport::DatagramAccount::Scrape(rozi.HttpPort());
    ASSERT_EQ(rozi.Stop(40s), 0) << rozi.Stderr();

    const Captured c = readCaptures(raw());
    EXPECT_EQ(c.records, sent) << account.Explain(sent, c.records) << "\n" << rozi.Stderr();
    EXPECT_EQ(dropped, 0u);
    EXPECT_GE(c.files, 3u) << "16 s of play in 5 s captures";
    EXPECT_TRUE(FilesEndingIn(raw(), ".open").empty());
  }
}

// A card that stops taking writes for twenty seconds, twice as long as the
// socket's receive buffer bridges: the datagrams wait in memory and every one
// is recorded once the card is back. The stall is one write of a capture held
// for 20 s: the 20th writev of the process, early in play, before the first
// batch file, so it is the capture writer's.
TEST_F(Durability, EveryDatagramIsRecordedThroughATwentySecondStall) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (Debian package strace)";
  writeConfig();
  ASSERT_EQ(rozi.Start({.wrapper = {"/usr/bin/strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e",
                                    "trace=writev", "-e", "inject=writev:delay_enter=20000000:when=20"}}),
            "");
  auto game = sim("30");
  ASSERT_EQ(game->Wait(90s), 0) << game->Stderr();
  const uint64_t sent = simSent(*game);
  ASSERT_GT(sent, 12000u) << game->Stderr();
  EXPECT_TRUE(WaitFor([&] { return FilesEndingIn(raw(), ".open").empty(); }, 60s));
  const uint64_t dropped = kernelDrops(rozi.UdpPort());
  const auto account = testsupport::DatagramAccount::Scrape(rozi.HttpPort());
  ASSERT_EQ(rozi.Stop(40s), 0) << rozi.Stderr();

  const Captured c = readCaptures(raw());
  EXPECT_EQ(c.records, sent) << account.Explain(sent, c.records) << "\n" << rozi.Stderr();
  EXPECT_EQ(dropped, 0u);
}

// Saving the configuration flushes edge.json to storage, seconds on an SD
// card. Only that request may wait for it: an event stream open meanwhile
// keeps getting its events, and the reply comes after the save, unchanged.
TEST_F(Durability, AConfigurationSaveInASlowFlushHoldsNoOtherRequest) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (Debian package strace)";
  writeConfig();
  // Only the flush of the configuration's temporary file is slowed.
  const std::string slowFile = tmp.path() + "/xdg/Veltrak/edge.json.tmp";
  ASSERT_EQ(rozi.Start({.wrapper = {"/usr/bin/strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-P", slowFile,
                                    "-e", "trace=fsync,fdatasync", "-e", "inject=fsync,fdatasync:delay_exit=3000000"}}),
            "");
  auto game = sim("30");
  EventStream stream(rozi.HttpPort());
  ASSERT_TRUE(stream.ok());
  using Clock = EventStream::Clock;
  auto& events = stream.events;
  const auto readEvents = [&](Clock::duration bound) { return stream.Read(bound); };
  // Samples flow from the game before the save starts.
  for (int i = 0; i < 200 && events.size() < 10; ++i) ASSERT_TRUE(readEvents(100ms));
  ASSERT_GE(events.size(), 10u) << "no event stream from the game";

  const std::string body = R"({"deviceName":"rig-2"})";
  std::atomic<bool> replied{false};
  testsupport::RawReply reply;
  const auto posted = Clock::now();
  Clock::time_point repliedAt;
  std::thread poster([&] {
    reply = testsupport::RawHttp(rozi.HttpPort(),
                                 "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                 "Content-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
    repliedAt = Clock::now();
    replied = true;
  });
  const size_t before = events.size();
  while (!replied && Clock::now() - posted < 30s) ASSERT_TRUE(readEvents(50ms));
  poster.join();
  ASSERT_TRUE(replied);

  EXPECT_GE(repliedAt - posted, 2500ms) << "the reply waited for the slowed flush";
  EXPECT_EQ(reply.status, 200) << reply.head;
  EXPECT_EQ(reply.body, "{\"ok\":true,\"restartRequired\":true}\n");
  EXPECT_NE(testsupport::ReadFileText(tmp / "xdg/Veltrak/edge.json").find("\"rig-2\""), std::string::npos);
  // Events every sample interval (100 ms) all through the save: never a gap
  // near the flush's three seconds.
  ASSERT_GT(events.size(), before + 10) << "events stopped while the save was flushing";
  EXPECT_LT(stream.LongestGapFrom(before), 1500ms) << "the longest wait for an event during the save";
}

// A batch file is flushed twice (the file, then its directory): on a slow
// card that is seconds every half second. The sampler hands its batches to a
// writer of their own, so the event stream keeps the sample rate while every
// flush is slow, and the batches are still written.
TEST_F(Durability, EventsKeepTheirPaceWhileEveryFlushTakesLong) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (Debian package strace)";
  writeConfig();
  ASSERT_EQ(rozi.Start({.wrapper = {"/usr/bin/strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e",
                                    "trace=fsync,fdatasync", "-e", "inject=fsync,fdatasync:delay_enter=1000000"}}),
            "");
  auto game = sim("20");
  EventStream stream(rozi.HttpPort());
  ASSERT_TRUE(stream.ok());
  // Once the game's samples flow (and batches are being written), 5 s of the
  // stream at 10 samples a second.
  for (int i = 0; i < 200 && stream.events.size() < 10; ++i) ASSERT_TRUE(stream.Read(100ms));
  ASSERT_GE(stream.events.size(), 10u) << "no event stream from the game";
  const size_t before = stream.events.size();
  ASSERT_TRUE(stream.Read(5s));
  EXPECT_GE(stream.events.size() - before, 25u) << "events in 5 s, sampled 10 times a second";
  EXPECT_LT(stream.LongestGapFrom(before), 1500ms) << "the longest wait for an event";
  const fs::path batches = fs::path(spoolDir) / "batches";
  EXPECT_TRUE(WaitFor([&] { return !FilesEndingIn(batches, ".json").empty(); }, 40s)) << "batch files written";
  ASSERT_EQ(game->Wait(60s), 0) << game->Stderr();
  ASSERT_EQ(rozi.Stop(40s), 0) << rozi.Stderr();
}

// A second SIGTERM or SIGINT while the last capture is being flushed at the
// stop must not cut that flush short.
TEST_F(Durability, ASecondSignalDuringTheLastFlushStrandsNothing) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (Debian package strace)";
  writeConfig();
  ASSERT_EQ(rozi.Start({.wrapper = {"/usr/bin/strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e",
                                    "trace=fsync", "-e", "inject=fsync:delay_enter=2000000"}}),
            "");
  auto game = sim("2");
  ASSERT_EQ(game->Wait(60s), 0) << game->Stderr();
  ASSERT_TRUE(WaitFor([&] { return received(simSent(*game)); }));
  const auto account = testsupport::DatagramAccount::Scrape(rozi.HttpPort());
  // The first asks for the stop; the others keep coming, as from an
  // impatient user, through the last batch and the last capture's flush.
  std::optional<int> status;
  for (int i = 0; i < 100 && !status; ++i) {
    rozi.Signal(i % 2 == 0 ? SIGTERM : SIGINT);
    status = rozi.Wait(300ms);
  }
  // Once the captures are closed the signals have their usual effect again,
  // so one may still end the process in its last moments: what counts is
  // that no capture was left behind.
  ASSERT_TRUE(status == 0 || status == 128 + SIGTERM || status == 128 + SIGINT) << rozi.Stderr();
  EXPECT_TRUE(FilesEndingIn(raw(), ".open").empty());
  const uint64_t recorded = readCaptures(raw()).records;
  EXPECT_EQ(recorded, simSent(*game)) << account.Explain(simSent(*game), recorded);
}

// The datagrams waiting in the socket when a stop comes are the racer's data
// too: every receive is slowed to 1 ms, a burst of 1000 datagrams fills the
// socket, and SIGTERM follows at once. All of them are recorded.
TEST_F(Durability, AStopRecordsWhatTheSocketHeldWhenItCame) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (Debian package strace)";
  // Without the package's sysctl drop-in, only root gets a receive buffer
  // that holds the whole burst.
  if (::geteuid() != 0) GTEST_SKIP() << "the burst needs the 4 MiB receive buffer that root gets";
  writeConfig();
  ASSERT_EQ(rozi.Start({.wrapper = {"/usr/bin/strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e",
                                    "trace=recvmsg", "-e", "inject=recvmsg:delay_enter=1000"}}),
            "");
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(rozi.UdpPort()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr uint64_t kSent = 1000;
  std::vector<uint8_t> datagram(1000, 0x5a);
  for (uint64_t i = 0; i < kSent; ++i) {
    std::memcpy(datagram.data(), &i, sizeof i);
    ASSERT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }
  ::close(fd);
  // The socket goes with the process: its drop count is read first.
  const uint64_t dropped = kernelDrops(rozi.UdpPort());
  const auto account = testsupport::DatagramAccount::Scrape(rozi.HttpPort());
  ASSERT_EQ(rozi.Stop(60s), 0) << rozi.Stderr();
  const Captured c = readCaptures(raw());
  EXPECT_EQ(c.records + dropped, kSent) << account.Explain(kSent, c.records) << "\n" << rozi.Stderr();
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(rozi.Stderr().find("not recorded"), std::string::npos) << rozi.Stderr();
}

// The worst stop: a save whose flush never ends holds serving's end to its
// deadline, and the capture writer's flush the spool's. The service still
// ends within its 15 s bound (with a margin for a loaded machine), well
// inside the unit's 30 s, and says what it left.
TEST_F(Durability, TheSlowestStopEndsWithinTheUnitsLimit) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (Debian package strace)";
  writeConfig();
  ASSERT_EQ(rozi.Start({.wrapper = {"/usr/bin/strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e",
                                    "trace=fsync,fdatasync", "-e", "inject=fsync,fdatasync:delay_enter=30000000"}}),
            "");
  auto game = sim("3");
  ASSERT_EQ(game->Wait(60s), 0) << game->Stderr();
  ASSERT_TRUE(WaitFor([&] { return received(simSent(*game)); }));
  const std::string body = R"({"deviceName":"rig-2"})";
  std::thread poster([&] {
    (void)testsupport::RawHttp(rozi.HttpPort(),
                               "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                               "Content-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  // The save has reached its flush once the temporary file exists.
  EXPECT_TRUE(WaitFor([&] { return fs::exists(tmp / "xdg/Veltrak/edge.json.tmp"); }));
  const auto stopped = std::chrono::steady_clock::now();
  const pid_t service = rozi.ServicePid();
  rozi.Signal(SIGTERM);
  // The stop is over once the main thread has exited. The threads still in a
  // delayed flush are held by the tracer until their delay ends, as the
  // kernel would hold a thread in a flush that never returns.
  const bool ended = WaitFor([&] { return mainThreadExited(service); }, 60s);
  const auto took = std::chrono::steady_clock::now() - stopped;
  ASSERT_TRUE(ended) << "still running a minute after SIGTERM";
  ASSERT_TRUE(rozi.Wait(60s).has_value());
  poster.join();
  EXPECT_LT(took, 20s) << "a stop is bound to 15 s; this one took " << std::chrono::duration<double>(took).count()
                       << " s\n"
                       << rozi.Stderr();
  // systemd kills at TimeoutStopSec: the slowest stop must end well before.
  std::smatch limit;
  const std::string unit = testsupport::ReadFileText(ROZI_SOURCE_DIR "/packaging/rozi.service.in");
  ASSERT_TRUE(std::regex_search(unit, limit, std::regex(R"(\nTimeoutStopSec=(\d+)s\n)"))) << unit;
  EXPECT_LE(took + 10s, std::chrono::seconds(std::stoi(limit[1])))
      << "the unit's TimeoutStopSec leaves the slowest stop no margin";
  EXPECT_NE(rozi.Stderr().find("not recorded"), std::string::npos) << "what was left is said:\n" << rozi.Stderr();
  std::cout << "the slowest stop took " << std::chrono::duration<double>(took).count() << " s\n";
}

// Killed at any moment, again and again: what was written under a final name
// is whole, what was left open is recovered at the next start, and only what
// arrived while no service was running is missing.
TEST_F(Durability, CrashLoopLosesOnlyTheMomentsAroundEachKill) {
  // The game plays to one port all along: each service binds it again, so
  // it is chosen here rather than by the first service.
  const int udpPort = testsupport::FreePort(SOCK_DGRAM);
  writeConfig("", "127.0.0.1:" + std::to_string(udpPort));
  constexpr int kRounds = 30;
  auto game = sim("0", "4242", udpPort);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("lifetimes drawn with seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> lifetime(150, 1500);
  std::chrono::steady_clock::duration down{};
  const auto begun = std::chrono::steady_clock::now();
  auto killedAt = begun;
  for (int round = 0; round <= kRounds; ++round) {
    std::set<fs::path> before;
    for (const auto& p : FilesEndingIn(raw(), ".open")) before.insert(p);
    rozi.Launch();
    // Recording again once a capture of its own is open.
    ASSERT_TRUE(WaitFor([&] {
      for (const auto& p : FilesEndingIn(raw(), ".open")) {
        if (!before.count(p)) return true;
      }
      return false;
    })) << "round "
        << round << ": " << rozi.Stderr();
    down += std::chrono::steady_clock::now() - killedAt;
    if (round == kRounds) {
      // The last one runs on and stops in order once the game has stopped.
      std::this_thread::sleep_for(500ms);
      game->Signal(SIGTERM);
      ASSERT_EQ(game->Wait(), 0);
      std::this_thread::sleep_for(300ms);
      ASSERT_EQ(rozi.Stop(30s), 0) << rozi.Stderr();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(lifetime(rng)));
    rozi.Signal(SIGKILL);
    ASSERT_EQ(rozi.Wait(), 128 + SIGKILL);
    killedAt = std::chrono::steady_clock::now();
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  const uint64_t sent = simSent(*game);
  ASSERT_GT(sent, 0u) << game->Stderr();

  EXPECT_TRUE(FilesEndingIn(raw(), ".open").empty());
  const Captured c = readCaptures(raw());
  EXPECT_LE(c.records, sent) << "a record was kept twice";
  // What the game sent while no service was bound, with some slack for the
  // datagrams still in the socket at each kill.
  const double rate = static_cast<double>(sent) / elapsed;
  const double lostAtMost = rate * std::chrono::duration<double>(down).count() * 1.2 + kRounds * 50;
  EXPECT_GE(static_cast<double>(c.records), static_cast<double>(sent) - lostAtMost)
      << "sent " << sent << ", recorded " << c.records << ", down " << std::chrono::duration<double>(down).count()
      << " s";
  for (const auto& p : FilesEndingIn(fs::path(spoolDir) / "batches", ".json")) {
    boost::system::error_code ec;
    (void)boost::json::parse(testsupport::ReadFileText(p), ec);
    EXPECT_FALSE(ec) << p << " is not whole JSON";
  }
  EXPECT_TRUE(FilesEndingIn(fs::path(spoolDir) / "batches", ".tmp").empty());

  // rozi-cap reads every file to its end as well.
  std::vector<std::string> args{"inspect"};
  for (const auto& p : FilesEndingIn(raw(), ".f1cap")) args.push_back(p);
  Process cap(ROZI_CAP, args, rozi.Env(), tmp.path());
  ASSERT_EQ(cap.Wait(60s), 0) << cap.Stderr();
  EXPECT_EQ(cap.Stdout().find("cut off"), std::string::npos);
}

TEST_F(Durability, ASecondInstanceOnTheSameSpoolIsRefusedAndTheFirstGoesOn) {
  writeConfig();
  ASSERT_EQ(rozi.Start(), "");
  auto game = sim("0");
  ASSERT_TRUE(WaitFor([&] { return !FilesEndingIn(raw(), ".open").empty(); }));
  const auto open = FilesEndingIn(raw(), ".open");

  auto second = rozi.RunToEnd({"run"});
  ASSERT_EQ(second->Wait(), 1);
  EXPECT_NE(second->Stderr().find("spool " + spoolDir + " is in use by another process"), std::string::npos)
      << second->Stderr();
  // The first one's open capture was neither recovered nor renamed under it.
  for (const auto& p : open) EXPECT_TRUE(fs::exists(p) || fs::exists(p.string().substr(0, p.string().size() - 5)));
  EXPECT_TRUE(healthy());

  game->Signal(SIGTERM);
  ASSERT_EQ(game->Wait(), 0);
  ASSERT_TRUE(WaitFor([&] { return received(simSent(*game)); }));
  const auto account = testsupport::DatagramAccount::Scrape(rozi.HttpPort());
  ASSERT_EQ(rozi.Stop(30s), 0) << rozi.Stderr();
  const uint64_t recorded = readCaptures(raw()).records;
  EXPECT_EQ(recorded, simSent(*game)) << account.Explain(simSent(*game), recorded);
}

// Input that names a new session in every datagram makes a capture per
// datagram. The closing task falls behind, the intake waits at the queue's
// bound and the kernel drops what does not fit: that loss is counted, and
// every other datagram lands in its own session's file.
TEST_F(Durability, ANewSessionInEveryDatagramIsRecordedOrCountedAsDropped) {
  writeConfig();
  ASSERT_EQ(rozi.Start(), "");

  // A sanitizer build runs a tenth of it: it is there for the races and the
  // memory errors on this path, and a capture per datagram is slow under it.
  constexpr int kDatagrams = kSanitized ? 12'000 : 120'000;
  constexpr int kRate = 5'000;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(rozi.UdpPort()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("sessions drawn with seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  simgame::PacketBuilder builder(telemetry::PacketId::kEvent);
  int mostDescriptors = 0;
  const auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < kDatagrams; ++i) {
    simgame::HeaderFields h;
    h.SessionUID = rng() | 1;
    h.FrameIdentifier = static_cast<uint32_t>(i);
    const auto d = builder.Reset(h).Build();
    ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
    if (i % 500 == 499) {
      mostDescriptors = std::max(mostDescriptors, openDescriptors(rozi.ServicePid()));
      std::this_thread::sleep_until(begun + std::chrono::microseconds(int64_t{1'000'000} * (i + 1) / kRate));
    }
  }
  ::close(fd);
  const double sendSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  EXPECT_TRUE(healthy());
  // Everything received is written and closed within a bound.
  ASSERT_TRUE(WaitFor([&] { return FilesEndingIn(raw(), ".open").size() <= 1; }, 300s));
  const uint64_t dropped = kernelDrops(rozi.UdpPort());
  const auto account = testsupport::DatagramAccount::Scrape(rozi.HttpPort());
  ASSERT_EQ(rozi.Stop(60s), 0) << rozi.Stderr();

  const Captured c = readCaptures(raw());
  EXPECT_EQ(c.records + dropped, static_cast<uint64_t>(kDatagrams))
      << account.Explain(static_cast<uint64_t>(kDatagrams), c.records);
  EXPECT_EQ(c.misfiled, 0u);
  // 64 captures in the closing task's hands, one being written, and the
  // service's own few dozen.
  EXPECT_LT(mostDescriptors, 64 + 1 + 50) << "open captures are bounded";
  std::printf(
      "[ figures  ] %d datagrams with a new session each in %.1f s: %llu recorded in %llu files, %llu "
      "dropped by the kernel (%.1f%%), at most %d descriptors\n",
      kDatagrams, sendSeconds, static_cast<unsigned long long>(c.records), static_cast<unsigned long long>(c.files),
      static_cast<unsigned long long>(dropped), 100.0 * static_cast<double>(dropped) / kDatagrams, mostDescriptors);
}

// As root on a small tmpfs: a full disk keeps the service up and honest, and
// recording comes back by itself once there is room.
TEST_F(Durability, AFullDiskLosesNothingWrittenAndRecordingResumes) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string mnt = tmp.path() + "/small";
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=24m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  spoolDir = mnt + "/spool";
  writeConfig(",\"minFreeMB\":4");
  ASSERT_EQ(rozi.Start(), "");
  auto game = sim("0");
  ASSERT_TRUE(WaitFor([&] { return !FilesEndingIn(raw(), ".open").empty(); }));

  // Something else takes the disk, down to 2 MiB: below the 4 MiB reserve.
  {
    std::ofstream filler(mnt + "/filler", std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 64 && fs::space(mnt).available > 2 * (1 << 20) + block.size(); ++i) filler << block;
  }
  ASSERT_TRUE(WaitFor([&] { return rozi.Stderr().find("spool full: ") != std::string::npos; }, 30s)) << rozi.Stderr();
  EXPECT_TRUE(WaitFor([&] { return FilesEndingIn(raw(), ".open").empty(); }));
  const auto state = testsupport::HttpGet(rozi.HttpPort(), "/api/state");
  EXPECT_EQ(state.status, 200);
  EXPECT_NE(state.body.find("spool full: "), std::string::npos) << "the state shows why nothing is recorded";
  EXPECT_NE(state.body.find("\"connected\":true"), std::string::npos) << "the live state stays live";

  // Now fill it to the last byte as well: with no reserve left, writes fail
  // for real, and still leave no debris behind.
  {
    std::ofstream more(mnt + "/filler2", std::ios::binary);
    const std::string block(1 << 16, 'y');
    while (more.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(healthy());

  fs::remove(mnt + "/filler");
  fs::remove(mnt + "/filler2");
  ASSERT_TRUE(WaitFor([&] { return rozi.Stderr().find("spool has room again: ") != std::string::npos; }, 30s))
      << rozi.Stderr();
  ASSERT_TRUE(WaitFor([&] { return !FilesEndingIn(raw(), ".open").empty(); })) << "recording resumed by itself";

  game->Signal(SIGTERM);
  ASSERT_EQ(game->Wait(), 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(rozi.Stop(30s), 0) << rozi.Stderr();
  EXPECT_TRUE(FilesEndingIn(raw(), ".open").empty());
  EXPECT_TRUE(FilesEndingIn(fs::path(spoolDir) / "batches", ".tmp").empty());
  const Captured c = readCaptures(raw());
  EXPECT_GE(c.files, 2u) << "one capture before the disk filled, one after";
  for (const auto& p : FilesEndingIn(raw(), ".f1cap")) EXPECT_GT(fs::file_size(p), 8u) << p << " is empty";
  for (const auto& p : FilesEndingIn(fs::path(spoolDir) / "batches", ".json")) {
    boost::system::error_code ec;
    (void)boost::json::parse(testsupport::ReadFileText(p), ec);
    EXPECT_FALSE(ec) << p;
  }
}

// Lines of text that hold what.
size_t linesWith(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// A card that fails every create, write, flush and rename of the spool for a
// few seconds during play, then works again (a preloaded failing card): the
// datagrams wait in memory and every one is recorded once, the capture that
// met the failure is finished while the service runs, the failure is said
// once, and recording goes on without a restart.
TEST_F(Durability, AFailingCardLosesNothingTheMemoryCanHoldAndStrandsNoCapture) {
  const std::string cardFails = tmp.path() + "/card-fails";
  std::map<std::string, std::string> env{{"LD_PRELOAD", ROZI_FAILING_CARD},
                                         {"ROZI_FAILING_CARD_UNDER", spoolDir + "/"},
                                         {"ROZI_FAILING_CARD_SWITCH", cardFails}};
  // The sanitizers' runtimes want to come first; this library only passes
  // calls on to them.
  if (kSanitized) env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
  writeConfig();
  ASSERT_EQ(rozi.Start({.env = env}), "");
  auto game = sim("14");
  ASSERT_TRUE(WaitFor([&] { return received(800); }, 30s)) << "play reaches the service";
  std::ofstream(cardFails) << "EIO";
  ASSERT_TRUE(WaitFor([&] { return !testsupport::DatagramAccount::Scrape(rozi.HttpPort()).spoolWritable; }, 20s))
      << "the failing card is noticed\n"
      << rozi.Stderr();
  // Play goes on through a few seconds of failure: 1200 datagrams at the
  // game's rate.
  const auto during = testsupport::DatagramAccount::Scrape(rozi.HttpPort()).received;
  ASSERT_TRUE(WaitFor([&] { return received(during + 1200); }, 30s));
  fs::remove(cardFails);

  ASSERT_EQ(game->Wait(60s), 0) << game->Stderr();
  const uint64_t sent = simSent(*game);
  // Every capture finished while the service runs, the one that met the
  // failure included: the last closes one period after the game stops.
  EXPECT_TRUE(WaitFor([&] { return FilesEndingIn(raw(), ".open").empty(); }, 40s)) << rozi.Stderr();
  const uint64_t dropped = kernelDrops(rozi.UdpPort());
  const auto account = testsupport::DatagramAccount::Scrape(rozi.HttpPort());
  EXPECT_TRUE(WaitFor([&] { return testsupport::DatagramAccount::Scrape(rozi.HttpPort()).spoolWritable; }, 20s))
      << "writable again";
  EXPECT_GT(account.spoolFailures, 0u);
  ASSERT_EQ(rozi.Stop(40s), 0) << rozi.Stderr();

  const Captured c = readCaptures(raw());
  EXPECT_EQ(c.records, sent) << account.Explain(sent, c.records) << "\n" << rozi.Stderr();
  EXPECT_EQ(c.repeated, 0u) << "records written twice";
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(account.givenUp, 0u);
  EXPECT_TRUE(FilesEndingIn(raw(), ".open").empty());
  EXPECT_TRUE(FilesEndingIn(fs::path(spoolDir) / "batches", ".tmp").empty());
  // Loud once: a line as the failures begin and one as they end, per writer.
  const std::string log = rozi.Stderr();
  EXPECT_EQ(linesWith(log, "capture write failed: "), 1u) << log;
  EXPECT_EQ(linesWith(log, "capture writes work again after "), 1u) << log;
  for (const std::string writer : {"capture close", "batch"}) {
    EXPECT_LE(linesWith(log, writer + " write failed: "), 1u) << log;
    EXPECT_EQ(linesWith(log, writer + " write failed: "), linesWith(log, writer + " writes work again after ")) << log;
  }
}

}  // namespace
}  // namespace rozi
