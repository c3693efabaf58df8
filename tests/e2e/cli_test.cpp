// The rozi program as a user runs it: command dispatch, setup, status, run and
// its shutdown, and the failures that must end it with a fatal line.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/rozi_service.hpp"
#include "support/tcp_client.hpp"
#include "support/temp_dir.hpp"

namespace rozi {
namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::ReadFileText;
using testsupport::TcpClient;
using testsupport::WaitFor;

using Clock = std::chrono::steady_clock;

// The trailing blank belongs to the match, so replacing the match with nothing leaves the bare
// message, which tests can then compare word for word.
const std::regex kLogPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// gtest builds a new fixture for each test, so configuration files, spool and service never carry
// over from one test to the next. A test first writes a configuration, then either runs a command
// to its end or starts the service and talks to it over HTTP, and reads status and output after
// the process has ended.
class Cli : public testing::Test {
 protected:
  std::string defaultPath() const { return rozi.ConfigPath(); }
  // Starts rozi with the arguments and waits until it serves HTTP.
  std::string start(const std::vector<std::string>& args) { return rozi.Start({.args = args, .waitForIntake = false}); }
  bool healthy() { return testsupport::HttpGet(rozi.HttpPort(), "/api/health").status == 200; }

  // Must stay declared before rozi, which is constructed from it. Members are destroyed in reverse
  // order, so the service object goes while its directory still exists.
  testsupport::TempDir tmp;
  testsupport::RoziService rozi{tmp};
};

// Status 2 marks a mistake in the flags, while help that was asked for ends with 0 even though its
// text goes to stderr. The failures further down, such as a bad configuration, end with 1 instead.
TEST_F(Cli, VersionAndFlagDispatch) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int wantStatus;
    std::string wantStdout;
    // Looked for as a substring, since usage text runs longer than the part named here; wantStdout
    // is compared whole.
    std::string wantInStderr;
  };
  const Case cases[] = {
      {"version", {"version"}, 0, "3.0.0\n", ""},
      {"version ignores the rest", {"version", "-x", "run"}, 0, "3.0.0\n", ""},
      {"-version is an undefined run flag", {"-version"}, 2, "", "flag provided but not defined: -version"},
      {"run help", {"-h"}, 0, "", "Usage of run:"},
      {"run help after the word", {"run", "-help"}, 0, "", "-config string"},
      {"run flag without value", {"run", "-config"}, 2, "", "flag needs an argument: -config"},
      {"setup help", {"setup", "-h"}, 0, "", "Usage of setup:"},
      {"setup unknown flag", {"setup", "-colour", "red"}, 2, "", "flag provided but not defined: -colour"},
  };
  for (const auto& c : cases) {
    auto p = rozi.RunToEnd(c.args);
    EXPECT_EQ(p->Wait(), c.wantStatus) << c.name;
    EXPECT_EQ(p->Stdout(), c.wantStdout) << c.name;
    EXPECT_NE(p->Stderr().find(c.wantInStderr), std::string::npos) << c.name << ": " << p->Stderr();
  }
}

// The cloud address is typed with blanks around it and two slashes behind it, and must be stored
// without either. The key may appear in the file but not in what setup prints.
TEST_F(Cli, SetupWritesThePrivateFileAndNamesThePathAsTyped) {
  auto p = rozi.RunToEnd({"setup", "-cloud", " https://ingest.example.com// ", "-api-key", "k-secret", "-device",
                          "rig <1>", "-udp", ":20999", "-http", "127.0.0.1:31000", "-spool", "/var/spool/rozi"});
  ASSERT_EQ(p->Wait(), 0) << p->Stderr();
  EXPECT_EQ(p->Stdout(), "Configuration saved to " + defaultPath() + "\n");
  EXPECT_EQ(p->Stdout().find("k-secret"), std::string::npos);
  EXPECT_EQ(p->Stderr(), "");
  // Comparing the whole text pins the key order, the indentation, the final newline and the
  // escapes for < and >. The last three settings were given no flag, so they show their defaults.
  EXPECT_EQ(ReadFileText(defaultPath()),
            "{\n"
            "  \"udpAddress\": \":20999\",\n"
            "  \"httpAddress\": \"127.0.0.1:31000\",\n"
            "  \"cloudUrl\": \"https://ingest.example.com\",\n"
            "  \"apiKey\": \"k-secret\",\n"
            "  \"deviceName\": \"rig \\u003c1\\u003e\",\n"
            "  \"spoolDir\": \"/var/spool/rozi\",\n"
            "  \"sampleIntervalMs\": 100,\n"
            "  \"uploadIntervalMs\": 1000,\n"
            "  \"captureSeconds\": 15\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(stat(defaultPath().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds. The file contains the API key, so
  // group and others get no access to it, nor to its directory below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((tmp.path() + "/xdg/Veltrak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second setup with one flag changes only that setting; an empty flag
  // changes nothing; a relative -config is echoed as typed.
  std::filesystem::copy_file(defaultPath(), tmp / "other.json");
  // The copy lies in tmp and is named without a directory, so this also relies on rozi running
  // with tmp as its working directory.
  auto q = rozi.RunToEnd({"setup", "-config", "other.json", "-cloud", "https://b.example.com/", "-device="});
  ASSERT_EQ(q->Wait(), 0) << q->Stderr();
  EXPECT_EQ(q->Stdout(), "Configuration saved to other.json\n");
  // The expected text is the first file with one address swapped. If this setup had changed the
  // default file too, find would return npos and replace would throw, so the test also notices a
  // write to the wrong file.
  std::string want = ReadFileText(defaultPath());
  want.replace(want.find("https://ingest.example.com"), std::string("https://ingest.example.com").size(),
               "https://b.example.com");
  EXPECT_EQ(ReadFileText(tmp / "other.json"), want);
}

TEST_F(Cli, SetupWithoutAFileWritesTheDefaults) {
  auto p = rozi.RunToEnd({"setup"});
  ASSERT_EQ(p->Wait(), 0) << p->Stderr();
  const std::string text = ReadFileText(defaultPath());
  // This default depends on the environment: it lies under the configuration's own directory and
  // is written out in full.
  EXPECT_NE(text.find("\"spoolDir\": \"" + tmp.path() + "/xdg/Veltrak/spool\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"udpAddress\": \":20778\""), std::string::npos);
}

// The exit status alone tells the two states apart: 0 when something answers, 1 when nothing does.
// The stopped message goes to stdout, as it is the command's answer rather than a fatal line.
TEST_F(Cli, StatusAgainstAStoppedAndARunningService) {
  {
    // Nothing answers at the file's address: a port the test holds closed.
    const testsupport::HeldPort closed(SOCK_STREAM, testsupport::HeldPort::Kind::kRefusing);
    rozi.WriteConfig({.httpAddress = closed.Address()});
    auto stopped = rozi.RunToEnd({"status"});
    EXPECT_EQ(stopped->Wait(), 1);
    EXPECT_EQ(stopped->Stdout(), "Veltrak Rozi is stopped\n");
  }

  rozi.WriteConfig();
  ASSERT_EQ(start({}), "");
  // status finds the service at the file's address: now that the service has
  // its port, the file names it.
  rozi.WriteConfig({.httpAddress = "127.0.0.1:" + std::to_string(rozi.HttpPort())});
  // status takes no flags: -config is ignored and the default file is read.
  auto status = rozi.RunToEnd({"status", "-config", "missing.json"});
  EXPECT_EQ(status->Wait(), 0) << status->Stderr();
  // One newline ends the reply's body and status adds the other, just as the body "busy" in the
  // next test is printed as "busy\n".
  EXPECT_EQ(status->Stdout(), "{\"ok\":true,\"version\":\"3.0.0\"}\n\n");

  EXPECT_EQ(rozi.Stop(), 0);
}

TEST_F(Cli, StatusPrintsAnyReplyBody) {
  // A server that answers health with an error status still counts as an answer.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int port = testsupport::BindLoopback(fd, "status's server");
  // Listening starts before status is launched, so its connection waits in the backlog even if the
  // thread has not reached accept yet.
  ASSERT_EQ(::listen(fd, 4), 0);
  rozi.WriteConfigText("{\"httpAddress\":\":" + std::to_string(port) + "\"}");
  std::thread server([fd] {
    const int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy";
    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  // The address has no host part: status asks this machine.
  auto p = rozi.RunToEnd({"status"});
  // The thread still uses fd until it has accepted, so the join has to come before the close.
  server.join();
  ::close(fd);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Stdout(), "busy\n");
}

TEST_F(Cli, RunStopsCleanlyOnSignals) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Whether this case's arguments really select other.json. The misspelt word's case passes
    // -config too, yet is false: everything after that word is ignored and the default file is
    // read.
    bool customPath;
    int sig;
  };
  const Case cases[] = {
      {"no arguments, SIGTERM", {}, false, SIGTERM},
      {"misspelt word starts the service", {"stats", "-config", "ignored.json"}, false, SIGINT},
      {"run -config", {"run", "-config", "other.json"}, true, SIGTERM},
      {"-config without the word", {"-config", "other.json"}, true, SIGINT},
  };
  for (const auto& c : cases) {
    const testsupport::EdgeConfig config;
    rozi.WriteConfig(config, c.customPath ? tmp / "other.json" : defaultPath());
    // With the default file gone, other.json is the one file that carries this configuration.
    if (c.customPath) std::filesystem::remove(defaultPath());
    ASSERT_EQ(start(c.args), "") << c.name;
    rozi.Signal(c.sig);
    ASSERT_EQ(rozi.Wait(), 0) << c.name;
    const std::string err = rozi.Stderr();
    EXPECT_TRUE(std::regex_search(err, kLogPrefix)) << c.name << ": " << err;
    // The HTTP address appears as it is written in the configuration. The expected text stops
    // before the UDP port's number.
    const std::string line = "Veltrak Rozi 3.0.0: http://" + config.httpAddress + " (UDP 127.0.0.1:";
    EXPECT_NE(err.find(line), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": only the start line: " << err;
    EXPECT_EQ(rozi.process().Stdout(), "") << c.name;
  }
}

// SIGUSR1 ends a process that leaves it at its default action. The service has to outlive it, keep
// answering, and still react to the stop that follows.
TEST_F(Cli, AStraySignalDoesNotKeepTheServiceFromStopping) {
  rozi.WriteConfig();
  ASSERT_EQ(start({}), "");
  rozi.Signal(SIGUSR1);
  EXPECT_TRUE(healthy());
  EXPECT_EQ(rozi.Stop(), 0);
}

TEST_F(Cli, RunningOutOfDescriptorsRefusesConnectionsInsteadOfFailing) {
  rozi.WriteConfig();
  // A low hard limit, so the service cannot raise it.
  ASSERT_EQ(rozi.Start({.args = {},
                        .beforeExec =
                            [] {
                              // Sets the soft and the hard limit. Both survive exec, so the
                              // service itself runs under them.
                              rlimit lim{64, 64};
                              setrlimit(RLIMIT_NOFILE, &lim);
                            },
                        .waitForIntake = false}),
            "");
  std::vector<std::unique_ptr<TcpClient>> streams;
  // An event stream stays open, so each one served keeps a descriptor in use. With 100 clients
  // against a limit of 64, some must be turned away.
  for (int i = 0; i < 100; ++i) {
    streams.push_back(std::make_unique<TcpClient>(rozi.HttpPort()));
    if (streams.back()->connected()) streams.back()->Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  // The service has met every connection once each has its stream's head
  // or has been closed: out of room for more, it refuses the rest.
  EXPECT_TRUE(WaitFor([&] {
    size_t met = 0;
    for (auto& c : streams) {
      // Clients already met are skipped and the others get 5 ms each, so one pass over all 100
      // takes about half a second at most. Data stays with each client, so a head may arrive over
      // several passes.
      if (!c->closed() && c->Data().find("\r\n\r\n") == std::string::npos) c->ReadSome(Clock::now() + 5ms);
      if (c->closed() || c->Data().find("\r\n\r\n") != std::string::npos) ++met;
    }
    return met == streams.size();
  })) << "every connection is served or refused";
  // A wait of zero only asks: no value means the process has not ended.
  EXPECT_FALSE(rozi.Wait(0ms).has_value()) << "the service is still running: " << rozi.Stderr();
  // Destroying the clients closes their connections, but the service gets its descriptors back
  // only once it notices, hence the polling below.
  streams.clear();
  EXPECT_TRUE(WaitFor([&] { return healthy(); })) << "and serves again once the clients are gone";
  EXPECT_EQ(rozi.Stop(), 0) << rozi.Stderr();
}

// Too few descriptors to start: one fatal line and status 1, as for every
// other failure to start, never an abort with a core dump.
TEST_F(Cli, TooFewDescriptorsToStartIsOneFatalLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own: its checks fail first";
#endif
  rozi.WriteConfig();
  // Launch is used because this process never gets as far as serving. The limit of 12 includes
  // stdin, stdout and stderr.
  Process& p = rozi.Launch({.beforeExec = [] {
    rlimit lim{12, 12};
    setrlimit(RLIMIT_NOFILE, &lim);
  }});
  ASSERT_TRUE(p.Wait(30s).has_value()) << "rozi did not end";
  const std::string err = p.Stderr();
  EXPECT_EQ(p.Wait(), 1) << err;
  EXPECT_EQ(err.find("terminate"), std::string::npos) << err;
  EXPECT_NE(err.find("Too many open files"), std::string::npos) << err;
  // Starting at size - 2 steps over the final newline. For "a\nbc\n" the search starts at index 3,
  // finds the newline at 1 and yields "bc\n". With a single line rfind returns npos, and npos + 1
  // wraps to 0, which takes the whole text.
  const std::string last = err.substr(err.rfind('\n', err.size() - 2) + 1);
  EXPECT_TRUE(std::regex_search(last, kLogPrefix)) << "the last line is a log line: " << err;
}

// The same mistake, made with setup, with the dashboard's save, or by hand in
// the file for run: refused by each in the same words, and nothing saved.
TEST_F(Cli, SetupTheDashboardAndRunRefuseTheSameMistakesAlike) {
  rozi.WriteConfig();
  ASSERT_EQ(start({"run"}), "");
  const std::string good = ReadFileText(defaultPath());
  struct Case {
    const char* key;
    const char* flag;
    const char* value;
  };
  const Case cases[] = {
      {"udpAddress", "-udp", "127.0.0.1:99999"},
      {"httpAddress", "-http", "localhost:41072x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto s = rozi.RunToEnd({"setup", c.flag, c.value});
    EXPECT_EQ(s->Wait(), 1);
    std::string said = std::regex_replace(s->Stderr(), kLogPrefix, "");
    if (!said.empty() && said.back() == '\n') said.pop_back();
    // rfind with position 0 can match only at the start, so the message must begin with the
    // setting's name.
    EXPECT_EQ(said.rfind(std::string(c.key) + ": ", 0), 0u) << said;
    EXPECT_EQ(ReadFileText(defaultPath()), good);

    // The value is pasted in without escaping, so the cases must not contain quotes or
    // backslashes.
    const std::string body = "{\"" + std::string(c.key) + "\":\"" + c.value + "\"}";
    const auto r = testsupport::RawHttp(
        rozi.HttpPort(),
        "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(r.status, 400);
    boost::system::error_code ec;
    const auto doc = boost::json::parse(r.body, ec);
    ASSERT_FALSE(ec) << r.body;
    EXPECT_EQ(doc.at("error").as_string(), said) << "the same words as setup's";
    EXPECT_EQ(ReadFileText(defaultPath()), good);

    std::string edited = good;
    const std::string from = "\"" + std::string(c.key) + "\":\"";
    const size_t at = edited.find(from) + from.size();
    edited.replace(at, edited.find('"', at) - at, c.value);
    // A file of its own, so the default file still equals good when the next case compares it.
    rozi.WriteConfigText(edited, tmp / "edited.json");
    auto run = rozi.RunToEnd({"run", "-config", tmp / "edited.json"});
    EXPECT_EQ(run->Wait(), 1);
    EXPECT_EQ(std::regex_replace(run->Stderr(), kLogPrefix, ""), said + "\n");
  }
  EXPECT_EQ(rozi.Stop(), 0) << rozi.Stderr();
}

// An intake that cannot listen leaves the API answering with the error in
// the live state, and says so where an operator looks: one log line, and
// rozi_intake_up at 0 (1 while it receives).
TEST_F(Cli, AnIntakeThatCannotListenIsLoggedAndShownInTheMetrics) {
  const auto intakeUp = [&]() -> std::optional<double> {
    // Kept in a variable because the match results point into this string.
    const std::string body = testsupport::HttpGet(rozi.HttpPort(), "/metrics").body;
    std::smatch m;
    // Requiring a line start skips comment lines that mention the metric. If it is absent the
    // result is empty, which equals neither 1.0 nor 0.0, so a missing metric cannot pass for
    // either state.
    if (!std::regex_search(body, m, std::regex(R"((?:^|\n)rozi_intake_up (\S+)\n)"))) return std::nullopt;
    return std::stod(m[1]);
  };
  rozi.WriteConfig();
  ASSERT_EQ(start({"run"}), "");
  // Polled because start returns once HTTP is served, which may be before the intake has its
  // socket.
  EXPECT_TRUE(WaitFor([&] { return intakeUp() == 1.0; })) << "receiving";
  EXPECT_EQ(rozi.Stop(), 0) << rozi.Stderr();

  const testsupport::HeldPort held(SOCK_DGRAM, testsupport::HeldPort::Kind::kBusy);
  const std::string udp = held.Address();
  rozi.WriteConfig({.udpAddress = udp});
  ASSERT_EQ(start({"run"}), "");
  const std::string line = "intake stopped: listen udp " + udp + ": bind: Address already in use";
  EXPECT_TRUE(WaitFor([&] { return rozi.Stderr().find(line) != std::string::npos; })) << rozi.Stderr();
  // Not polled: once the log line is out, the metric must already show the failure.
  EXPECT_EQ(intakeUp(), 0.0);
  EXPECT_NE(testsupport::HttpGet(rozi.HttpPort(), "/api/state").body.find("Address already in use"), std::string::npos);
  EXPECT_EQ(rozi.Stop(), 0) << rozi.Stderr();
}

TEST_F(Cli, BrokenConfigurationIsFatalForEveryCommand) {
  // A number in quotes is the wrong type and is not converted.
  const std::string bad = "{\"sampleIntervalMs\": \"100\"}";
  rozi.WriteConfigText(bad);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"setup", "-device", "x"}, std::vector<std::string>{"status"},
        std::vector<std::string>{"run"}, std::vector<std::string>{}}) {
    const std::string name = args.empty() ? "(none)" : args[0];
    auto p = rozi.RunToEnd(args);
    EXPECT_EQ(p->Wait(), 1) << name;
    const std::string err = p->Stderr();
    EXPECT_TRUE(std::regex_search(err, kLogPrefix)) << name << ": " << err;
    EXPECT_NE(err.find("sampleIntervalMs"), std::string::npos) << name << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << name << ": one fatal line: " << err;
    // This matters most for setup, which would otherwise have rewritten the file with its new
    // device name.
    EXPECT_EQ(ReadFileText(defaultPath()), bad) << name << ": file untouched";
  }
}

TEST_F(Cli, StartFailuresAreFatal) {
  struct Case {
    const char* name;
    std::function<std::string()> httpAddress;
    const char* wantInStderr;
    bool started;  // a configuration error ends it before the start line
  };
  // Lives to the end of the test, so the port is still taken when the first case tries to listen
  // on it.
  const testsupport::HeldPort busy(SOCK_STREAM, testsupport::HeldPort::Kind::kBusy);
  const Case cases[] = {
      {"address in use", [&] { return busy.Address(); }, "Address already in use", true},
      {"no port", [] { return std::string("127.0.0.1"); }, "httpAddress: listen tcp 127.0.0.1: address", false},
      {"bad port", [] { return std::string("127.0.0.1:http-alt-x"); }, "invalid port", false},
  };
  for (const auto& c : cases) {
    rozi.WriteConfig({.httpAddress = c.httpAddress()});
    auto p = rozi.RunToEnd({"run"});
    EXPECT_EQ(p->Wait(), 1) << c.name;
    const std::string err = p->Stderr();
    EXPECT_EQ(err.find("Veltrak Rozi 3.0.0: http://") != std::string::npos, c.started) << c.name << ": " << err;
    EXPECT_NE(err.find(c.wantInStderr), std::string::npos) << c.name << ": " << err;
    // A taken address is discovered only after the start line, giving two lines; a malformed one
    // is refused before it, leaving just the fatal line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.started ? 2 : 1) << c.name << ": " << err;
  }
}

TEST_F(Cli, SetupIntoADirectoryThatCannotBeCreated) {
  // The temporary stream is closed at the end of this statement, so the file exists before rozi
  // runs. A regular file in the middle of the path stops root as well, which missing permissions
  // would not.
  std::ofstream(tmp / "plain") << "x";
  auto p = rozi.RunToEnd({"setup", "-config", tmp / "plain/sub/edge.json"});
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_NE(p->Stderr().find("Not a directory"), std::string::npos) << p->Stderr();
  EXPECT_EQ(p->Stdout(), "");
}

}  // namespace
}  // namespace rozi
