// Feed forwarding through the real programs: setup's -forward flag and its
// refusals, run's refusal of a bad target, and rozi-sim's play handed on to
// every target byte for byte and in order while a target that refuses or drops
// everything harms neither the others nor the recording.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <regex>

#include "spool/capture_reader.hpp"
#include "support/datagram_account.hpp"
#include "support/files.hpp"
#include "support/http.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/rozi_service.hpp"
#include "support/temp_dir.hpp"
#include "support/udp_receiver.hpp"

namespace rozi {
namespace {

using testsupport::FilesEndingIn;

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::ReadFileText;
using testsupport::UdpReceiver;
using testsupport::WaitFor;
using Datagram = UdpReceiver::Datagram;

// The payloads of the capture files whose names start with prefix, in the
// order recorded (names carry the start time, so they sort in order).
std::vector<Datagram> recorded(const std::filesystem::path& raw, const std::string& prefix) {
  std::vector<Datagram> out;
  for (const auto& p : FilesEndingIn(raw, ".f1cap")) {
    // Searching backwards from position 0 can only match at the very start, so this is a
    // starts-with test.
    if (p.filename().string().rfind(prefix, 0) != 0) continue;
    auto reader = spool::CaptureReader::Open(p);
    // EXPECT and a break instead of ASSERT, because ASSERT needs a function returning void. The
    // payloads gathered so far are still returned.
    EXPECT_TRUE(reader.ok()) << reader.error().text;
    if (!reader.ok()) break;
    spool::CaptureRecord rec;
    for (;;) {
      auto step = reader->Next(rec);
      // A read error and the end of the file leave the loop the same way, so a damaged capture
      // shows up only as too few payloads. The caller has to check the count.
      if (!step.ok() || *step != spool::CaptureReader::Step::kRecord) break;
      out.emplace_back(rec.Payload.begin(), rec.Payload.end());
    }
  }
  return out;
}

class Forwarding : public testing::Test {
 protected:
  // The members of edge.json beside the listeners and the spool.
  static std::string members(const std::string& forwardTo) {
    // forwardTo is pasted in as raw JSON, so callers pass a whole array, brackets and quotes
    // included: ["h:1"] gives ,"captureSeconds":5,"forwardTo":["h:1"]. An empty string leaves the
    // key out altogether. The leading comma joins the text to the members before it.
    return ",\"captureSeconds\":5" + (forwardTo.empty() ? "" : ",\"forwardTo\":" + forwardTo);
  }

  // Must stay declared before rozi, which is built from it: members are constructed in this order
  // and destroyed in reverse.
  testsupport::TempDir tmp;
  testsupport::RoziService rozi{tmp};
};

TEST_F(Forwarding, SetupSetsTheTargetsAndAnEmptyFlagLeavesThem) {
  auto p = rozi.RunToEnd({"setup", "-udp", ":20999", "-forward", " 127.0.0.1:5000 ,[::1]:6000,,127.0.0.1:5000"});
  ASSERT_EQ(p->Wait(), 0) << p->Stderr();
  const std::string written = ReadFileText(rozi.ConfigPath());
  EXPECT_NE(written.find("  \"captureSeconds\": 15,\n  \"forwardTo\": [\n    \"127.0.0.1:5000\",\n    "
                         "\"[::1]:6000\"\n  ]\n}\n"),
            std::string::npos)
      << written;
  // Three ways of naming no target: an empty value, a value of only blanks and a comma, and no
  // flag at all. They run one after another on the same file, so each must leave the two targets
  // from the first setup in place for the next.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"setup", "-forward", ""}, std::vector<std::string>{"setup", "-forward", " , "},
        std::vector<std::string>{"setup", "-device", "rig"}}) {
    auto q = rozi.RunToEnd(args);
    ASSERT_EQ(q->Wait(), 0) << q->Stderr();
    EXPECT_NE(
        ReadFileText(rozi.ConfigPath()).find("\"forwardTo\": [\n    \"127.0.0.1:5000\",\n    \"[::1]:6000\"\n  ]"),
        std::string::npos)
        << args.back() << ": " << ReadFileText(rozi.ConfigPath());
  }
  auto r = rozi.RunToEnd({"setup", "-forward", "127.0.0.1:7000"});
  ASSERT_EQ(r->Wait(), 0) << r->Stderr();
  EXPECT_NE(ReadFileText(rozi.ConfigPath()).find("\"forwardTo\": [\n    \"127.0.0.1:7000\"\n  ]"), std::string::npos)
      << "a new list replaces the old one: " << ReadFileText(rozi.ConfigPath());
}

// Each case is tried twice, first as flags to setup and then as a config file read by run, since a
// file can be edited without setup ever checking it.
TEST_F(Forwarding, BadTargetsStopSetupAndRunWithTheirName) {
  struct Case {
    const char* name;
    std::vector<std::string> setupArgs;
    std::string fileForwardTo;  // the same mistake in a hand-edited file
    const char* wantInStderr;
  };
  std::string nine;
  // Ports 5000 to 5008 are all different, so dropping repeats cannot bring the list down to the
  // allowed 8.
  for (int i = 0; i < 9; ++i) nine += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(5000 + i);
  // Each comma becomes a quote, a comma and a quote, so a,b turns into ["a","b"], the same list in
  // the file's form.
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
    // A fresh file without targets for every case, because the run half of the previous case left
    // a bad one behind.
    rozi.WriteConfig({.more = members("")});
    const std::string before = ReadFileText(rozi.ConfigPath());
    std::vector<std::string> args{"setup"};
    args.insert(args.end(), c.setupArgs.begin(), c.setupArgs.end());
    auto s = rozi.RunToEnd(args);
    EXPECT_EQ(s->Wait(), 1);
    EXPECT_NE(s->Stderr().find(c.wantInStderr), std::string::npos) << s->Stderr();
    EXPECT_EQ(ReadFileText(rozi.ConfigPath()), before) << "the file is left as it was";

    // The same mistake in a hand-edited file; for "own address", the file's
    // own UDP address (never bound: the run is refused before).
    const std::string own = "127.0.0.1:21999";
    rozi.WriteConfig(
        {.udpAddress = own, .more = members(c.fileForwardTo.empty() ? "[\"" + own + "\"]" : c.fileForwardTo)});
    auto r = rozi.RunToEnd({"run"});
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
  UdpReceiver first;
  UdpReceiver second;
  first.Collect();
  second.Collect();
  UdpReceiver sink(4096);  // never read: its small queue fills, then drops all
  const testsupport::HeldPort refusing(SOCK_DGRAM, testsupport::HeldPort::Kind::kRefusing);
  const std::string closed = refusing.Address();
  // The two bad targets stand between the good ones, so a failure that cut the round short would
  // leave second without its datagrams.
  rozi.WriteConfig({.more = members("[\"" + first.Address() + "\",\"" + closed + "\",\"" + sink.Address() + "\",\"" +
                                    second.Address() + "\"]")});
  ASSERT_EQ(rozi.Start(), "");

  // Datagrams that are not telemetry are handed on too.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(rozi.UdpPort()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Lengths of 1, 4 and 3000 bytes; the last uses parentheses to mean 3000 copies of 0x42.
  const std::vector<Datagram> junk = {{0x00}, {0xde, 0xad, 0xbe, 0xef}, Datagram(3000, 0x42)};
  for (const auto& d : junk) {
    ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  }
  ::close(fd);
  // The junk must have arrived before the simulator starts, since the comparison below expects all
  // of it ahead of the play.
  ASSERT_TRUE(WaitFor([&] { return first.Count() == junk.size() && second.Count() == junk.size(); }));

  auto sim = rozi.Sim({"-duration", "10", "-uid", "4242"});
  ASSERT_EQ(sim->Wait(60s), 0) << sim->Stderr();
  const auto said = testsupport::SentBy(*sim);
  ASSERT_TRUE(said.has_value()) << sim->Stderr() + sim->Stdout();
  const size_t sent = said->datagrams;

  const size_t all = junk.size() + sent;
  // At least, not exactly, so that surplus datagrams end the wait too; the size check further down
  // then reports them.
  EXPECT_TRUE(WaitFor([&] { return first.Count() >= all && second.Count() >= all; }, 30s))
      << first.Count() << " and " << second.Count() << " of " << all;
  EXPECT_TRUE(WaitFor([&] { return FilesEndingIn(tmp / "spool/raw", ".open").empty(); }, 20s));
  ASSERT_EQ(rozi.Stop(), 0) << rozi.Stderr();

  // The prefix matches the -uid given to the simulator, which keeps the junk out of this list.
  const auto play = recorded(tmp / "spool/raw", "4242__");
  ASSERT_EQ(play.size(), sent) << "every datagram of the play is recorded";
  // The recording serves as the expected play, so this compares what was forwarded with what was
  // stored, while the simulator's own count guards against both missing the same datagram.
  std::vector<Datagram> want = junk;
  want.insert(want.end(), play.begin(), play.end());
  for (UdpReceiver* l : {&first, &second}) {
    const auto got = l->Received();
    ASSERT_EQ(got.size(), want.size());
    // ASSERT stops at the first difference; one lost datagram would otherwise report nearly every
    // later one as well.
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "datagram " << i << " of " << l->Address();
  }
  EXPECT_NE(rozi.Stderr().find("forward udp " + closed + ": "), std::string::npos)
      << "the refusals are logged: " << rozi.Stderr();
}

}  // namespace
}  // namespace rozi
