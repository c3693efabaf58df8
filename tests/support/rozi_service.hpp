// The rozi service of an end-to-end test, in the test's temporary directory:
// HOME and XDG_CONFIG_HOME there, edge.json written with both listeners on
// 127.0.0.1 port 0, `rozi run` started (alone or under a wrapper such as
// strace), and the ports it took read from /proc once it serves. A test
// never sends before the service is up: Start returns once the intake's
// socket is open too.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/datagram_account.hpp"
#include "support/http.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace rozi::testsupport {

// What edge.json holds.
struct EdgeConfig {
  std::string httpAddress = "127.0.0.1:0";  // port 0: the service picks, the test reads it
  std::string udpAddress = "127.0.0.1:0";
  std::string spoolDir{};  // empty: DIR/spool
  std::string more{};      // further members, each with its leading comma
};

struct StartOptions {
  std::vector<std::string> args{"run"};
  // A program and its arguments that run rozi (strace ...): the service is
  // then that program's first child.
  std::vector<std::string> wrapper{};
  std::function<void()> beforeExec{};        // in the child, before the program starts (limits)
  bool waitForIntake = true;                 // false: serving HTTP is enough (an intake meant to fail)
  std::map<std::string, std::string> env{};  // more environment (a preloaded library)
};

// What rozi-sim says it sent, once it has ended: "N datagrams, M bytes sent".
struct SimSent {
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
};
inline std::optional<SimSent> SentBy(const Process& sim) {
  std::smatch m;
  const std::string out = sim.Stderr() + sim.Stdout();
  if (!std::regex_search(out, m, std::regex(R"((\d+) datagrams, (\d+) bytes sent)"))) return std::nullopt;
  return SimSent{std::stoull(m[1]), std::stoull(m[2])};
}

// The pid of pid's first child, or 0 while it has none.
inline pid_t FirstChildOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = 0;
  in >> child;
  return child;
}

class RoziService {
 public:
  explicit RoziService(const TempDir& dir) : dir_(dir.path()) {}
  // A service under a wrapper goes first: killing the wrapper alone would
  // leave it running.
  ~RoziService() { killWrapped(); }
  RoziService(const RoziService&) = delete;
  RoziService& operator=(const RoziService&) = delete;

  std::map<std::string, std::string> Env() const {
    return {{"HOME", dir_ + "/home"}, {"XDG_CONFIG_HOME", dir_ + "/xdg"}, {"PATH", "/usr/bin:/bin"}};
  }
  // The default configuration file, where rozi looks without -config.
  std::string ConfigPath() const { return dir_ + "/xdg/Veltrak/edge.json"; }
  const std::string& SpoolDir() const { return spoolDir_; }

  // Writes the text as the configuration file at path (empty: the default).
  void WriteConfigText(const std::string& text, const std::string& path = "") {
    const std::filesystem::path to = path.empty() ? ConfigPath() : path;
    std::filesystem::create_directories(to.parent_path());
    std::ofstream(to) << text;
  }
  void WriteConfig(const EdgeConfig& c = {}, const std::string& path = "") {
    spoolDir_ = c.spoolDir.empty() ? dir_ + "/spool" : c.spoolDir;
    WriteConfigText("{\"httpAddress\":\"" + c.httpAddress + "\",\"udpAddress\":\"" + c.udpAddress +
                        "\",\"spoolDir\":\"" + spoolDir_ + "\"" + c.more + "}",
                    path);
  }

  // Starts rozi and does not wait for anything: for a run expected to fail,
  // or one the test waits for in its own way. The previous one must have
  // ended.
  Process& Launch(const StartOptions& o = {}) {
    killWrapped();
    std::vector<std::string> args = o.wrapper;
    std::string program = ROZI_BINARY;
    auto env = Env();
    if (!args.empty()) {
      program = args.front();
      args.erase(args.begin());
      args.push_back(ROZI_BINARY);
      // LeakSanitizer cannot work under a tracer, and says so with status 1.
      env["ASAN_OPTIONS"] = "detect_leaks=0";
    }
    args.insert(args.end(), o.args.begin(), o.args.end());
    for (const auto& [name, value] : o.env) env[name] = value;
    wrapped_ = !o.wrapper.empty();
    servicePid_ = 0;
    httpPort_ = 0;
    udpPort_ = 0;
    process_.reset();
    process_ = std::make_unique<Process>(program, args, env, dir_, dir_, o.beforeExec);
    return *process_;
  }

  // Starts rozi and waits until it serves: "" then, or what went wrong, with
  // what rozi wrote to standard error.
  std::string Start(const StartOptions& o = {}) {
    Process& p = Launch(o);
    // Generous: a sanitizer build under strace on a loaded machine is slow.
    const bool up = WaitFor(
        [&] {
          if (p.Wait(std::chrono::milliseconds(0))) return true;  // ended: no use waiting
          servicePid_ = wrapped_ ? FirstChildOf(p.pid()) : p.pid();
          if (servicePid_ <= 0) return false;
          httpPort_ = LoopbackPortOf(servicePid_, SOCK_STREAM);
          if (httpPort_ <= 0) return false;
          if (!o.waitForIntake) return HttpGet(httpPort_, "/api/health").status == 200;
          udpPort_ = LoopbackPortOf(servicePid_, SOCK_DGRAM);
          return udpPort_ > 0 && IntakeUp(httpPort_);
        },
        std::chrono::seconds(60));
    if (const auto status = p.Wait(std::chrono::milliseconds(0))) {
      return "rozi ended with status " + std::to_string(*status) + " before it served:\n" + p.Stderr();
    }
    if (!up) {
      return "rozi did not serve within 60 s (pid " + std::to_string(servicePid_) + ", HTTP port " +
             std::to_string(httpPort_) + ", UDP port " + std::to_string(udpPort_) + "):\n" + p.Stderr();
    }
    return "";
  }

  // Runs rozi with the arguments to its end, 30 s at most, apart from the
  // service this holds; for the commands that end by themselves.
  std::unique_ptr<Process> RunToEnd(const std::vector<std::string>& args) {
    auto p = std::make_unique<Process>(ROZI_BINARY, args, Env(), dir_, dir_);
    EXPECT_TRUE(p->Wait(std::chrono::seconds(30)).has_value()) << "rozi did not end";
    return p;
  }

  // rozi-sim playing to the service's intake (or to port), with the
  // arguments after -addr.
  std::unique_ptr<Process> Sim(const std::vector<std::string>& args, int port = 0) {
    std::vector<std::string> all{"-addr", "127.0.0.1:" + std::to_string(port != 0 ? port : udpPort_)};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<Process>(ROZI_SIM, all, Env(), dir_);
  }

  // Signals the service itself, not its wrapper.
  void Signal(int sig) {
    if (const pid_t pid = ServicePid(); pid > 0) ::kill(pid, sig);
  }
  // The exit status of what was started, or nullopt if it runs on past the bound.
  std::optional<int> Wait(std::chrono::milliseconds bound = std::chrono::seconds(20)) { return process_->Wait(bound); }
  // SIGTERM, then the exit status as Wait gives it.
  std::optional<int> Stop(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    Signal(SIGTERM);
    return Wait(bound);
  }

  Process& process() { return *process_; }
  // The service's own process: the one started, or its wrapper's child (0
  // while the wrapper has not started it yet).
  pid_t ServicePid() {
    if (!process_) return 0;
    if (!wrapped_) return process_->pid();
    if (servicePid_ <= 0) servicePid_ = FirstChildOf(process_->pid());
    return servicePid_;
  }
  // The ports it took (known once Start has returned "").
  int HttpPort() const { return httpPort_; }
  int UdpPort() const { return udpPort_; }
  std::string Stderr() const { return process_ ? process_->Stderr() : ""; }

 private:
  void killWrapped() {
    if (!wrapped_ || !process_ || process_->Wait(std::chrono::milliseconds(0))) return;
    // Only while it is still the wrapper's child, so the pid cannot be another's.
    if (servicePid_ <= 0) servicePid_ = FirstChildOf(process_->pid());
    if (servicePid_ > 0 && FirstChildOf(process_->pid()) == servicePid_) ::kill(servicePid_, SIGKILL);
  }

  std::string dir_;
  std::string spoolDir_ = dir_ + "/spool";
  std::unique_ptr<Process> process_;
  bool wrapped_ = false;
  pid_t servicePid_ = 0;
  int httpPort_ = 0;
  int udpPort_ = 0;
};

}  // namespace rozi::testsupport
