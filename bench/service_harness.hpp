// Shared by the load drivers: runs the built `rozi run` as a process with a
// temporary HOME, XDG_CONFIG_HOME, spool directory and loopback ports it picks, and
// reads what a driver reports about the running service (its state document
// over HTTP; CPU time and memory from /proc; the machine's load average).
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.hpp"
#include "support/http.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace rozi::bench {

using testsupport::HttpGet;
using testsupport::ReadFileText;

inline std::string DefaultBuildDir() {
#ifdef ROZI_BUILD_DIR
  return ROZI_BUILD_DIR;
#else
  return ".";
#endif
}

// "1.23 0.98 0.75" from /proc/loadavg.
inline std::string LoadAverage() {
  std::string text = ReadFileText("/proc/loadavg");
  std::istringstream in(text);
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

inline double LoadAverage1() {
  const std::string text = ReadFileText("/proc/loadavg");
  return std::strtod(text.c_str(), nullptr);
}

struct ServiceOptions {
  std::string buildDir = DefaultBuildDir();
  int sampleIntervalMs = 100;
  int captureSeconds = 15;
  std::vector<std::string> forwardTo;  // the service's forwarding targets, "host:port"
  // A program the service runs under, with its arguments (valgrind and its
  // tool's options); empty: the service itself.
  std::vector<std::string> launcher;
  // How long the service may take to answer at start and to end at a stop.
  std::chrono::seconds startBound{15};
  std::chrono::seconds stopBound{10};
};

// One running service. The destructor stops it (SIGTERM, then SIGKILL after a
// bound) and removes the temporary directory with the spool.
class Service {
 public:
  explicit Service(const ServiceOptions& o) : options_(o) {
    const std::string home = dir_.path();
    const std::string xdg = dir_ / "config";
    spoolDir_ = dir_ / "spool";
    std::filesystem::create_directories(xdg + "/Veltrak");
    configPath_ = xdg + "/Veltrak/edge.json";
    std::ofstream(configPath_) << "{\"udpAddress\":\"127.0.0.1:0\",\"httpAddress\":\"127.0.0.1:0\",\"spoolDir\":\""
                               << spoolDir_ << "\",\"deviceName\":\"bench\",\"sampleIntervalMs\":" << o.sampleIntervalMs
                               << ",\"captureSeconds\":" << o.captureSeconds;
    {
      std::ofstream cfg(configPath_, std::ios::app);
      if (!o.forwardTo.empty()) {
        cfg << ",\"forwardTo\":[";
        for (size_t i = 0; i < o.forwardTo.size(); ++i) cfg << (i ? "," : "") << "\"" << o.forwardTo[i] << "\"";
        cfg << "]";
      }
      cfg << "}\n";
    }
    const std::map<std::string, std::string> env{{"HOME", home}, {"XDG_CONFIG_HOME", xdg}, {"PATH", "/usr/bin:/bin"}};
    std::vector<std::string> args{"run", "-config", configPath_};
    std::string program = o.buildDir + "/rozi";
    if (!o.launcher.empty()) {
      args.insert(args.begin(), program);
      args.insert(args.begin(), o.launcher.begin() + 1, o.launcher.end());
      program = o.launcher.front();
    }
    proc_.emplace(program, args, env, home);
    // The ports are read from /proc once the service has bound them.
    const bool up = testsupport::WaitFor(
        [&] {
          httpPort_ = testsupport::LoopbackPortOf(proc_->pid(), SOCK_STREAM);
          udpPort_ = testsupport::LoopbackPortOf(proc_->pid(), SOCK_DGRAM);
          return httpPort_ > 0 && udpPort_ > 0 && HttpGet(httpPort_, "/api/health").status == 200;
        },
        o.startBound);
    if (!up) {
      throw std::runtime_error("the service did not answer /api/health within " + std::to_string(o.startBound.count()) +
                               " s; stderr: " + proc_->Stderr());
    }
  }
  ~Service() { Stop(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // SIGTERM and a bounded wait; the exit status, or nullopt if it had to be killed.
  std::optional<int> Stop() {
    if (!proc_) return std::nullopt;
    proc_->Signal(SIGTERM);
    auto st = proc_->Wait(options_.stopBound);
    if (!st) {
      proc_->Signal(SIGKILL);
      proc_->Wait(std::chrono::seconds(5));
    }
    stderrText_ = proc_->Stderr();
    proc_.reset();
    return st;
  }

  pid_t Pid() const { return proc_ ? proc_->pid() : -1; }
  int UdpPort() const { return udpPort_; }
  int HttpPort() const { return httpPort_; }
  const std::string& SpoolDir() const { return spoolDir_; }
  std::string Stderr() const { return proc_ ? proc_->Stderr() : stderrText_; }
  const std::string& TempPath() const { return dir_.path(); }

 private:
  ServiceOptions options_;
  testsupport::TempDir dir_;
  int udpPort_ = 0;
  int httpPort_ = 0;
  std::string spoolDir_;
  std::string configPath_;
  std::optional<testsupport::Process> proc_;
  std::string stderrText_;
};

// The unsigned integer after "key": in text, searching from `from`.
inline std::optional<uint64_t> JsonUintAfter(const std::string& text, const std::string& key, size_t from = 0) {
  const std::string needle = "\"" + key + "\":";
  const size_t at = text.find(needle, from);
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(text.c_str() + at + needle.size(), nullptr, 10);
}

// The live state's packetsTotal from GET /api/state. The document writes the
// history (whose samples carry packetsTotal too) before "state", so the
// search starts at the top-level "state" key, which comes after "spool".
inline std::optional<uint64_t> PacketsTotal(int httpPort) {
  const auto r = HttpGet(httpPort, "/api/state");
  if (r.status != 200) return std::nullopt;
  const size_t spool = r.body.rfind("\"spool\":{");
  if (spool == std::string::npos) return std::nullopt;
  const size_t state = r.body.find("\"state\":{", spool);
  if (state == std::string::npos) return std::nullopt;
  return JsonUintAfter(r.body, "packetsTotal", state);
}

// CPU time (user + system) of a process, in seconds.
inline double ProcessCpuSeconds(pid_t pid) {
  const std::string text = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
  // Fields after the command name, which is in parentheses and may hold spaces.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "Name:   1234 kB" line of /proc/PID/status or smaps_rollup, in kB.
inline int64_t ProcKb(const std::string& file, const std::string& name) {
  const std::string text = ReadFileText(file);
  const size_t at = text.find("\n" + name + ":");
  if (at == std::string::npos) return -1;
  return std::strtoll(text.c_str() + at + name.size() + 2, nullptr, 10);
}

inline int64_t VmRssKb(pid_t pid) { return ProcKb("/proc/" + std::to_string(pid) + "/status", "VmRSS"); }
inline int64_t PrivateDirtyKb(pid_t pid) {
  return ProcKb("/proc/" + std::to_string(pid) + "/smaps_rollup", "Private_Dirty");
}
inline int64_t OpenFds(pid_t pid) {
  int64_t n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// A flag's text as a number; throws naming the flag when it is not one.
template <class T>
T number(const std::string& text, const char* what) {
  T v{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) throw std::runtime_error(std::string("bad -") + what);
  return v;
}

// Parses a driver's flags; the exit status to end with, or -1 to go on.
inline int ParseDriverFlags(base::FlagSet& flags, int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress lines as they happen, also into a file
  switch (flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case base::FlagSet::Outcome::kHelp:
      return 0;
    case base::FlagSet::Outcome::kError:
      return 2;
    case base::FlagSet::Outcome::kOk:
      break;
  }
  return -1;
}

}  // namespace rozi::bench
