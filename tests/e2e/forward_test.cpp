// Feed forwarding through the real programs: setup's -forward flag and its
// refusals, run's refusal of a bad target, and rozi-sim's play handed on to
// every target byte for byte and in order while a target that refuses or drops
// everything harms neither the others nor the recording.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "spool/capture_reader.hpp"
#include "support/datagram_account.hpp"
#include "support/files.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace rozi {
namespace {

using testsupport::FilesEndingIn;

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::ReadFileText;
using testsupport::WaitFor;

using Datagram = std::vector<uint8_t>;

// A UDP receiver on a free loopback port that reads on its own thread until it
// is destroyed, or never reads at all (a target whose queue fills and then
// drops everything).
class Listener {
 public:
  explicit Listener(bool reads = true) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const int bytes = reads ? 8 << 20 : 4096;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    if (reads) thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  ~Listener() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Datagram> Received() {
    std::lock_guard lock(mu_);
    return got_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  void loop(std::stop_token stop) {
    Datagram buf(70000);
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) continue;
      std::lock_guard lock(mu_);
      got_.emplace_back(buf.begin(), buf.begin() + n);
    }
  }

  int fd_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Datagram> got_;
  std::jthread thread_;
};

// The payloads of the capture files whose names start with prefix, in the
// order recorded (names carry the start time, so they sort in order).
std::vector<Datagram> recorded(const std::filesystem::path& raw, const std::string& prefix) {
  std::vector<Datagram> out;
  for (const auto& p : FilesEndingIn(raw, ".f1cap")) {
    if (p.filename().string().rfind(prefix, 0) != 0) continue;
    auto reader = spool::CaptureReader::Open(p);
    EXPECT_TRUE(reader.ok()) << reader.error().text;
    if (!reader.ok()) break;
    spool::CaptureRecord rec;
    for (;;) {
      auto step = reader->Next(rec);
      if (!step.ok() || *step != spool::CaptureReader::Step::kRecord) break;
      out.emplace_back(rec.Payload.begin(), rec.Payload.end());
    }
  }
  return out;
}

class Forwarding : public testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"HOME", tmp.path() + "/home"}, {"XDG_CONFIG_HOME", tmp.path() + "/xdg"}, {"PATH", "/usr/bin:/bin"}};
  }
  std::string configPath() const { return tmp.path() + "/xdg/Veltrak/edge.json"; }
  void writeConfig(const std::string& text) {
    std::filesystem::create_directories(tmp / "xdg/Veltrak");
    std::ofstream(configPath()) << text;
  }
  std::string portsConfig(const std::string& forwardTo) {
    httpPort = testsupport::FreePort();
    udpPort = testsupport::FreePort(SOCK_DGRAM);
    return "{\"httpAddress\":\"127.0.0.1:" + std::to_string(httpPort) +
           "\",\"udpAddress\":\"127.0.0.1:" + std::to_string(udpPort) + "\",\"spoolDir\":\"" + tmp.path() +
           "/spool\",\"captureSeconds\":5" + (forwardTo.empty() ? "" : ",\"forwardTo\":" + forwardTo) + "}";
  }
  std::unique_ptr<Process> runToEnd(const std::vector<std::string>& args) {
    auto p = std::make_unique<Process>(ROZI_BINARY, args, env(), tmp.path(), tmp.path());
    EXPECT_TRUE(p->Wait(30s).has_value()) << "rozi did not end";
    return p;
  }

  testsupport::TempDir tmp;
  int httpPort = 0;
  int udpPort = 0;
};

TEST_F(Forwarding, SetupSetsTheTargetsAndAnEmptyFlagLeavesThem) {
  auto p = runToEnd({"setup", "-udp", ":20999", "-forward", " 127.0.0.1:5000 ,[::1]:6000,,127.0.0.1:5000"});
  ASSERT_EQ(p->Wait(), 0) << p->Stderr();
  const std::string written = ReadFileText(configPath());
  EXPECT_NE(written.find("  \"captureSeconds\": 15,\n  \"forwardTo\": [\n    \"127.0.0.1:5000\",\n    "
                         "\"[::1]:6000\"\n  ]\n}\n"),
            std::string::npos)
      << written;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"setup", "-forward", ""}, std::vector<std::string>{"setup", "-forward", " , "},
        std::vector<std::string>{"setup", "-device", "rig"}}) {
    auto q = runToEnd(args);
    ASSERT_EQ(q->Wait(), 0) << q->Stderr();
    EXPECT_NE(ReadFileText(configPath()).find("\"forwardTo\": [\n    \"127.0.0.1:5000\",\n    \"[::1]:6000\"\n  ]"),
              std::string::npos)
        << args.back() << ": " << ReadFileText(configPath());
  }
  auto r = runToEnd({"setup", "-forward", "127.0.0.1:7000"});
  ASSERT_EQ(r->Wait(), 0) << r->Stderr();
  EXPECT_NE(ReadFileText(configPath()).find("\"forwardTo\": [\n    \"127.0.0.1:7000\"\n  ]"), std::string::npos)
      << "a new list replaces the old one: " << ReadFileText(configPath());
}

TEST_F(Forwarding, BadTargetsStopSetupAndRunWithTheirName) {
  struct Case {
    const char* name;
    std::vector<std::string> setupArgs;
    std::string fileForwardTo;  // the same mistake in a hand-edited file
    const char* wantInStderr;
  };
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(5000 + i);
  std::string nineJson = "[\"" + std::regex_replace(nine, std::regex(","), "\",\"") + "\"]";
  const Case cases[] = {
      {"no port",
       {"-forward", "127.0.0.1:5000,127.0.0.1"},
       R"(["127.0.0.1:5000","127.0.0.1"])",
       "forward udp 127.0.0.1: address 127.0.0.1: missing port"},
      {"bad port",
       {"-forward", "127.0.0.1:99999"},
       R"(["127.0.0.1:99999"])",
       "forward udp 127.0.0.1:99999: invalid port"},
      {"own address", {"-udp", ":21999", "-forward", "localhost:21999"}, "", "forward udp localhost:21999: this is"},
      {"nine targets", {"-forward", nine}, nineJson, "forwardTo: 9 targets, at most 8 allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = portsConfig("");
    writeConfig(before);
    std::vector<std::string> args{"setup"};
    args.insert(args.end(), c.setupArgs.begin(), c.setupArgs.end());
    auto s = runToEnd(args);
    EXPECT_EQ(s->Wait(), 1);
    EXPECT_NE(s->Stderr().find(c.wantInStderr), std::string::npos) << s->Stderr();
    EXPECT_EQ(ReadFileText(configPath()), before) << "the file is left as it was";

    // The same mistake in a hand-edited file; for "own address", the file's
    // own UDP address.
    std::string text = portsConfig("FORWARD");
    const std::string own = "127.0.0.1:" + std::to_string(udpPort);
    text.replace(text.find("FORWARD"), 7, c.fileForwardTo.empty() ? "[\"" + own + "\"]" : c.fileForwardTo);
    writeConfig(text);
    auto r = runToEnd({"run"});
    EXPECT_EQ(r->Wait(), 1);
    const std::string err = r->Stderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one fatal line, before anything starts: " << err;
    if (c.fileForwardTo.empty()) {
      EXPECT_NE(err.find("forward udp " + own + ": this is the collector"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(c.wantInStderr), std::string::npos) << err;
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / "spool")) << "nothing was opened";
  }
}

TEST_F(Forwarding, EveryTargetGetsThePlayInOrderAndABadTargetHarmsNothing) {
  Listener first;
  Listener second;
  Listener sink(false);  // never reads: its small queue fills, then drops all
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreePort(SOCK_DGRAM));
  writeConfig(portsConfig("[\"" + first.Address() + "\",\"" + closed + "\",\"" + sink.Address() + "\",\"" +
                          second.Address() + "\"]"));
  Process rozi(ROZI_BINARY, {"run"}, env(), tmp.path());
  ASSERT_TRUE(WaitFor([&] { return testsupport::IntakeUp(httpPort); })) << rozi.Stderr();

  // Datagrams that are not telemetry are handed on too.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(udpPort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::vector<Datagram> junk = {{0x00}, {0xde, 0xad, 0xbe, 0xef}, Datagram(3000, 0x42)};
  for (const auto& d : junk) {
    ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  }
  ::close(fd);
  ASSERT_TRUE(WaitFor([&] { return first.Count() == junk.size() && second.Count() == junk.size(); }));

  Process sim(ROZI_SIM, {"-addr", "127.0.0.1:" + std::to_string(udpPort), "-duration", "10", "-uid", "4242"}, env(),
              tmp.path());
  ASSERT_EQ(sim.Wait(60s), 0) << sim.Stderr();
  std::smatch m;
  const std::string simOut = sim.Stderr() + sim.Stdout();
  ASSERT_TRUE(std::regex_search(simOut, m, std::regex(R"((\d+) datagrams, (\d+) bytes sent)"))) << simOut;
  const size_t sent = std::stoull(m[1]);

  const size_t all = junk.size() + sent;
  EXPECT_TRUE(WaitFor([&] { return first.Count() >= all && second.Count() >= all; }, 30s))
      << first.Count() << " and " << second.Count() << " of " << all;
  EXPECT_TRUE(WaitFor([&] { return FilesEndingIn(tmp / "spool/raw", ".open").empty(); }, 20s));
  rozi.Signal(SIGTERM);
  ASSERT_EQ(rozi.Wait(), 0) << rozi.Stderr();

  const auto play = recorded(tmp / "spool/raw", "4242__");
  ASSERT_EQ(play.size(), sent) << "every datagram of the play is recorded";
  std::vector<Datagram> want = junk;
  want.insert(want.end(), play.begin(), play.end());
  for (Listener* l : {&first, &second}) {
    const auto got = l->Received();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "datagram " << i << " of " << l->Address();
  }
  EXPECT_NE(rozi.Stderr().find("forward udp " + closed + ": "), std::string::npos)
      << "the refusals are logged: " << rozi.Stderr();
}

}  // namespace
}  // namespace rozi
