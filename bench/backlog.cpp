// Load driver: the service with a day of backlog waiting in its spool (by
// default 170,000 batch files and 6,000 captures, small contents). For each
// service binary given, in turns under the same machine conditions:
//   - GET /api/state: the time of one request (median, p95, worst of -requests);
//   - idle CPU with the cloud unreachable (-idle-seconds, from /proc/PID/stat),
//     at the default upload interval (1000 ms);
//   - a drain against a local accepting ingest server at uploadIntervalMs 250
//     for -drain-seconds: batches and captures accepted per second, and from
//     them the time one upload cycle takes beyond its interval (finding the
//     files plus sending them on loopback).
// The spool is filled up again to the full backlog before each service starts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "service_harness.hpp"
#include "upload/ingest_server.hpp"

namespace rozi {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Creates every backlog file that is missing (the drain removes some).
void fillSpool(const std::string& spool, int batches, int captures) {
  fs::create_directories(spool + "/batches");
  fs::create_directories(spool + "/raw");
  const auto put = [](const std::string& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;  // there already
    (void)!::write(fd, content.data(), content.size());
    ::close(fd);
  };
  for (int i = 0; i < batches; ++i) {
    put(spool + "/batches/s__" + std::to_string(1'700'000'000'000LL + i) + ".json", "{\"samples\":[]}");
  }
  for (int i = 0; i < captures; ++i) {
    put(spool + "/raw/s__" + std::to_string(1'700'000'000'000'000'000LL + i) + ".f1cap", std::string("F1CAPV2\n", 8));
  }
}

struct Figures {
  double stateMedianMs = 0, stateP95Ms = 0, stateWorstMs = 0;
  double idleCorePercent = 0;
  double batchesPerSecond = 0, capturesPerSecond = 0;
  double cycleBeyondIntervalMs = 0;
  std::string load;
};

class Run {
 public:
  Run(const std::string& binary, const std::string& dir, const std::string& cloud, int intervalMs)
      : binary_(binary), dir_(dir) {
    fs::create_directories(dir + "/config/Veltrak");
    const std::string config = dir + "/config/Veltrak/edge.json";
    std::ofstream(config) << "{\"udpAddress\":\"127.0.0.1:0\",\"httpAddress\":\"127.0.0.1:0\",\"spoolDir\":\"" << dir
                          << "/spool\",\"cloudUrl\":\"" << cloud
                          << "\",\"apiKey\":\"bench\",\"uploadIntervalMs\":" << intervalMs << "}\n";
    const std::map<std::string, std::string> env{
        {"HOME", dir}, {"XDG_CONFIG_HOME", dir + "/config"}, {"PATH", "/usr/bin:/bin"}};
    proc_.emplace(binary, std::vector<std::string>{"run", "-config", config}, env, dir);
    // The port is read from /proc once the service has bound it.
    if (!testsupport::WaitFor(
            [&] {
              httpPort_ = testsupport::LoopbackPortOf(proc_->pid(), SOCK_STREAM);
              return httpPort_ > 0 && testsupport::HttpGet(httpPort_, "/api/health").status == 200;
            },
            std::chrono::seconds(60))) {
      throw std::runtime_error("no /api/health from " + binary + ": " + proc_->Stderr());
    }
  }
  ~Run() {
    proc_->Signal(SIGTERM);
    if (!proc_->Wait(std::chrono::seconds(20))) {
      proc_->Signal(SIGKILL);
      proc_->Wait(std::chrono::seconds(5));
    }
  }
  int HttpPort() const { return httpPort_; }
  pid_t Pid() const { return proc_->pid(); }

 private:
  std::string binary_;
  std::string dir_;
  int httpPort_ = 0;
  std::optional<testsupport::Process> proc_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Figures measure(const std::string& binary, const std::string& dir, int batches, int captures, int requests,
                double idleSeconds, double drainSeconds) {
  Figures f;
  fillSpool(dir + "/spool", batches, captures);
  {
    Run svc(binary, dir, "http://127.0.0.1:9", 1000);  // nothing listens on the discard port
    std::vector<double> times;
    for (int i = 0; i < requests; ++i) {
      const auto t0 = Clock::now();
      const auto r = testsupport::HttpGet(svc.HttpPort(), "/api/state");
      times.push_back(ms(Clock::now() - t0));
      if (r.status != 200) throw std::runtime_error("GET /api/state: " + std::to_string(r.status));
      if (i == 0 && r.body.find("\"batches\":" + std::to_string(batches)) == std::string::npos) {
        throw std::runtime_error("state document does not count the backlog: " + r.body.substr(0, 200));
      }
    }
    std::sort(times.begin(), times.end());
    f.stateMedianMs = times[times.size() / 2];
    f.stateP95Ms = times[times.size() * 95 / 100];
    f.stateWorstMs = times.back();

    const double cpu0 = bench::ProcessCpuSeconds(svc.Pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    f.idleCorePercent = 100.0 * (bench::ProcessCpuSeconds(svc.Pid()) - cpu0) / wall;
  }
  fillSpool(dir + "/spool", batches, captures);
  {
    uploadtest::IngestServer cloud;
    Run svc(binary, dir, cloud.URL(), 250);
    // Measured from the first accepted request, so start-up is not in it.
    if (!cloud.WaitForRequests(1, std::chrono::seconds(60))) throw std::runtime_error("nothing uploaded");
    const auto count = [&] {
      size_t b = 0, c = 0;
      for (const auto& r : cloud.Requests()) (r.method == "POST" ? b : c) += 1;
      return std::pair(b, c);
    };
    const auto [b0, c0] = count();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(drainSeconds));
    const auto [b1, c1] = count();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    f.batchesPerSecond = static_cast<double>(b1 - b0) / wall;
    f.capturesPerSecond = static_cast<double>(c1 - c0) / wall;
    // A cycle sends 32 batches while the backlog lasts: cycles per second
    // follow from the batch rate.
    const double cycles = static_cast<double>(b1 - b0) / 32.0;
    if (cycles > 0) f.cycleBeyondIntervalMs = 1000.0 * wall / cycles - 250.0;
  }
  f.load = bench::LoadAverage();
  return f;
}

}  // namespace
}  // namespace rozi

int main(int argc, char** argv) {
  using namespace rozi;
  base::FlagSet flags("rozi_backlog");
  auto& rozisFlag = flags.Define("rozi", bench::DefaultBuildDir() + "/rozi",
                                 "service binaries to compare, comma-separated (each measured in turn)");
  auto& batchesFlag = flags.Define("batches", "170000", "batch files waiting");
  auto& capturesFlag = flags.Define("captures", "6000", "capture files waiting");
  auto& requestsFlag = flags.Define("requests", "100", "GET /api/state requests timed");
  auto& idleFlag = flags.Define("idle-seconds", "30", "idle CPU window with the cloud unreachable");
  auto& drainFlag = flags.Define("drain-seconds", "20", "drain window against the local ingest server");
  auto& rounds = flags.Define("rounds", "1", "turns of every binary");
  if (const int status = bench::ParseDriverFlags(flags, argc, argv); status >= 0) return status;
  try {
    std::vector<std::string> binaries;
    for (size_t at = 0; at <= rozisFlag.size();) {
      const size_t comma = std::min(rozisFlag.find(',', at), rozisFlag.size());
      binaries.push_back(rozisFlag.substr(at, comma - at));
      at = comma + 1;
    }
    testsupport::TempDir tmp;
    const int batches = std::stoi(batchesFlag), captures = std::stoi(capturesFlag);
    std::printf("backlog: %d batch files, %d captures; filling %s ...\n", batches, captures, tmp.path().c_str());
    for (int round = 0; round < std::stoi(rounds); ++round) {
      for (const auto& binary : binaries) {
        const auto f = measure(binary, tmp.path(), batches, captures, std::stoi(requestsFlag), std::stod(idleFlag),
                               std::stod(drainFlag));
        std::printf(
            "%s\n  GET /api/state: median %.2f ms, p95 %.2f ms, worst %.2f ms\n  idle, cloud unreachable: %.2f%% of a "
            "core\n  drain at uploadIntervalMs 250: %.1f batches/s, %.2f captures/s; a cycle takes %.0f ms beyond "
            "its interval\n  load average %s\n",
            binary.c_str(), f.stateMedianMs, f.stateP95Ms, f.stateWorstMs, f.idleCorePercent, f.batchesPerSecond,
            f.capturesPerSecond, f.cycleBeyondIntervalMs, f.load.c_str());
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rozi_backlog: %s\n", e.what());
    return 1;
  }
  return 0;
}
