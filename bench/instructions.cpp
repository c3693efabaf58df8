// rozi_instructions: what a datagram costs in instructions, from its receipt
// to its bytes in the capture file, in the service and in the bare loop
// (bare_capture.cpp), both under callgrind: counts of executed instructions
// repeat for the same binary and datagrams whatever the machine's load,
// unlike times.
//
// Each program runs twice under `valgrind --tool=callgrind`, once fed the
// datagrams of a fixed recording and once fed none, collecting only inside
// the functions of the path (--toggle-collect): in the service the intake's
// loop (Intake::Run: receive, forward, decode into the live state, queue) and
// the capture writer's (CaptureRecorder::run: take from the queue, write,
// flush, what it hands on per record); in the bare loop its one loop. The
// cost of a datagram is the difference of the two totals over the datagrams:
// what a run costs without any (opening the socket, starting, stopping) drops
// out, what traffic costs once (a capture's start, a flush a second) is
// shared among the datagrams.
//
// The recording is the first -seconds of a simulated race (SimGame, fixed
// session UID: the same datagrams every time), sent frame by frame at -rate
// frames a second of wall time. A run counts only once the capture file holds
// every datagram sent, byte for byte, in order: both programs did the same job.
//
// Kernel time is not in the counts: callgrind sees a system call as the few
// instructions of its wrapper, so the figures compare the programs' own work.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.hpp"
#include "service_harness.hpp"
#include "simgame/sim_game.hpp"
#include "spool/capture_format.hpp"

namespace {

using namespace rozi;
using Clock = std::chrono::steady_clock;
using Frames = std::vector<std::vector<std::vector<uint8_t>>>;  // datagrams by frame, in sending order

Frames buildRecording(double seconds) {
  simgame::SimOptions o;
  o.SessionUID = 12'345'678'901'234'567'890ULL;
  o.PlayerCarIndex = 11;
  simgame::SimGame game(o);
  Frames frames(static_cast<size_t>(seconds * o.Rate));
  for (auto& f : frames) game.Step([&](std::span<const uint8_t> d) { f.emplace_back(d.begin(), d.end()); });
  return frames;
}

size_t countDatagrams(const Frames& frames) {
  size_t n = 0;
  for (const auto& f : frames) n += f.size();
  return n;
}

// Sends each frame on its own deadline, start + i / rate.
void play(const Frames& frames, int port, double rate) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error(std::string("udp sender: ") + std::strerror(errno));
  }
  const auto start = Clock::now();
  for (size_t i = 0; i < frames.size(); ++i) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(static_cast<double>(i) / rate)));
    for (const auto& d : frames[i]) {
      if (::send(fd, d.data(), d.size(), 0) != static_cast<ssize_t>(d.size())) {
        ::close(fd);
        throw std::runtime_error(std::string("udp send: ") + std::strerror(errno));
      }
    }
  }
  ::close(fd);
}

// The payloads of the records in the capture files, in order; the files in
// name order (a capture's name starts with its session and first receive
// time). Stops at a record not yet complete.
std::vector<std::vector<uint8_t>> readCaptures(const std::vector<std::string>& paths) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& p : paths) {
    const std::string text = testsupport::ReadFileText(p);
    if (text.size() < spool::kCaptureMagic.size()) continue;
    if (text.compare(0, spool::kCaptureMagic.size(), spool::kCaptureMagic) != 0) {
      throw std::runtime_error(p + ": not a capture file");
    }
    const auto* at = reinterpret_cast<const uint8_t*>(text.data());
    size_t off = spool::kCaptureMagic.size();
    while (off + spool::kRecordHeaderSize <= text.size()) {
      const auto h = spool::DecodeRecordHeader(at + off);
      if (off + spool::kRecordHeaderSize + h.Length > text.size()) break;
      if (const char* why = spool::ImpossibleRecord(h)) throw std::runtime_error(p + ": " + why);
      off += spool::kRecordHeaderSize;
      out.emplace_back(at + off, at + off + h.Length);
      off += h.Length;
    }
  }
  return out;
}

std::vector<std::string> capturesIn(const std::string& dir) {
  std::vector<std::string> paths;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.find(".f1cap") != std::string::npos) paths.push_back(dir + "/" + name);
    }
    ::closedir(d);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Waits until the captures hold every datagram sent; throws naming the first
// difference otherwise.
void expectRecorded(const std::function<std::vector<std::string>()>& captures, const Frames& frames,
                    const std::string& who) {
  const size_t want = countDatagrams(frames);
  std::vector<std::vector<uint8_t>> got;
  testsupport::WaitFor(
      [&] {
        got = readCaptures(captures());
        return got.size() >= want;
      },
      std::chrono::seconds(180));
  size_t i = 0;
  for (const auto& f : frames) {
    for (const auto& d : f) {
      if (i >= got.size()) {
        throw std::runtime_error(who + ": " + std::to_string(got.size()) + " of " + std::to_string(want) +
                                 " datagrams in the capture");
      }
      if (got[i] != d) throw std::runtime_error(who + ": record " + std::to_string(i) + " differs from the datagram");
      ++i;
    }
  }
  if (got.size() != want) {
    throw std::runtime_error(who + ": " + std::to_string(got.size()) + " records for " + std::to_string(want) +
                             " datagrams");
  }
}

// The event total of a callgrind output file ("totals:" or "summary:").
uint64_t callgrindTotal(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::optional<uint64_t> total;
  while (std::getline(in, line)) {
    for (const char* key : {"totals: ", "summary: "}) {
      if (line.rfind(key, 0) == 0) total = std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
    }
  }
  if (!total) throw std::runtime_error(path + ": no totals (did valgrind end normally?)");
  return *total;
}

struct Setup {
  std::string buildDir;
  std::string valgrind;
  std::string outDir;
  double rate = 60;
};

std::vector<std::string> callgrind(const Setup& s, const std::string& out, const std::vector<std::string>& collect) {
  std::vector<std::string> v{s.valgrind, "--tool=callgrind", "--callgrind-out-file=" + out};
  for (const auto& fn : collect) v.push_back("--toggle-collect=" + fn);
  return v;
}

// The functions of the service's path, each counted with all it calls. The
// parameter lists are spelled out to the closing parenthesis so that a cold
// clone ("... [clone .cold]") does not toggle collection off again.
const std::vector<std::string> kServicePath{
    "rozi::live::Intake::Run(*)",
    "rozi::spool::CaptureRecorder::run(*)",
};
const std::vector<std::string> kBarePath{"rozi::bench::BareCaptureLoop(*)"};

uint64_t runService(const Setup& s, const Frames& frames, const std::string& out) {
  bench::ServiceOptions o;
  o.buildDir = s.buildDir;
  o.launcher = callgrind(s, out, kServicePath);
  o.startBound = std::chrono::seconds(120);
  o.stopBound = std::chrono::seconds(180);
  // No rotation within the play: one capture's start in the count.
  o.captureSeconds = 3600;
  bench::Service svc(o);
  play(frames, svc.UdpPort(), s.rate);
  expectRecorded([&] { return capturesIn(svc.SpoolDir() + "/raw"); }, frames, "service");
  const auto st = svc.Stop();
  if (!st || *st != 0) throw std::runtime_error("the service did not end cleanly; stderr: " + svc.Stderr());
  return callgrindTotal(out);
}

uint64_t runBare(const Setup& s, const Frames& frames, const std::string& out) {
  testsupport::TempDir dir;
  const std::string file = dir / "bare.f1cap";
  auto cmd = callgrind(s, out, kBarePath);
  cmd.push_back(s.buildDir + "/bench/rozi_bare_capture");
  cmd.push_back("-out");
  cmd.push_back(file);
  testsupport::Process proc(cmd.front(), std::vector<std::string>(cmd.begin() + 1, cmd.end()),
                            {{"PATH", "/usr/bin:/bin"}}, dir.path());
  int port = 0;
  if (!testsupport::WaitFor([&] { return (port = testsupport::LoopbackPortOf(proc.pid(), SOCK_DGRAM)) > 0; },
                            std::chrono::seconds(120))) {
    throw std::runtime_error("the bare loop did not bind its socket; stderr: " + proc.Stderr());
  }
  play(frames, port, s.rate);
  expectRecorded([&] { return std::vector<std::string>{file}; }, frames, "bare loop");
  proc.Signal(SIGTERM);
  const auto st = proc.Wait(std::chrono::seconds(180));
  if (!st || *st != 0) throw std::runtime_error("the bare loop did not end cleanly; stderr: " + proc.Stderr());
  return callgrindTotal(out);
}

struct Figure {
  uint64_t withTraffic = 0, without = 0;
  double perDatagram(size_t n) const {
    return (static_cast<double>(withTraffic) - static_cast<double>(without)) / static_cast<double>(n);
  }
};

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("rozi_instructions");
  auto& buildFlag = flags.Define("build", bench::DefaultBuildDir(), "build directory with rozi and bench/");
  auto& outFlag = flags.Define("out", ".", "directory for callgrind's output files (TARGET-DATAGRAMS.out)");
  auto& secondsFlag = flags.Define("seconds", "5", "seconds of simulated play in the recording");
  auto& rateFlag = flags.Define("rate", "60", "frames of the recording sent per second of wall time");
  auto& targetsFlag = flags.Define("targets", "bare,service", "which programs to run");
  auto& valgrindFlag = flags.Define("valgrind", "/usr/bin/valgrind", "the valgrind program");
  if (const int rc = bench::ParseDriverFlags(flags, argc, argv); rc >= 0) return rc;
  try {
    Setup s{buildFlag, valgrindFlag, outFlag, bench::number<double>(rateFlag, "rate")};
    const double seconds = bench::number<double>(secondsFlag, "seconds");
    if (!(seconds > 0) || !(s.rate > 0)) throw std::runtime_error("-seconds and -rate must be above 0");
    const Frames recording = buildRecording(seconds);
    const Frames none;
    const size_t n = countDatagrams(recording);
    size_t bytes = 0;
    for (const auto& f : recording) {
      for (const auto& d : f) bytes += d.size();
    }
    std::printf("recording: %zu datagrams (%zu bytes) in %zu frames, %.1f s of play, sent at %.0f frames/s\n", n, bytes,
                recording.size(), seconds, s.rate);
    std::printf("load average %s\n", bench::LoadAverage().c_str());
    const bool wantBare = targetsFlag.find("bare") != std::string::npos;
    const bool wantService = targetsFlag.find("service") != std::string::npos;
    Figure bare, service;
    const auto file = [&](const char* target, size_t count) {
      return s.outDir + "/" + target + "-" + std::to_string(count) + ".out";
    };
    if (wantBare) {
      bare.without = runBare(s, none, file("bare", 0));
      bare.withTraffic = runBare(s, recording, file("bare", n));
    }
    if (wantService) {
      service.without = runService(s, none, file("service", 0));
      service.withTraffic = runService(s, recording, file("service", n));
    }
    std::printf("instructions (callgrind Ir in the path; with %zu datagrams, with none; per datagram):\n", n);
    const auto line = [&](const char* name, const Figure& f) {
      std::printf("  %-8s %12llu %10llu %10.0f\n", name, static_cast<unsigned long long>(f.withTraffic),
                  static_cast<unsigned long long>(f.without), f.perDatagram(n));
    };
    if (wantBare) line("bare", bare);
    if (wantService) line("service", service);
    if (wantBare && wantService) {
      std::printf("ratio service / bare: %.2f (goal: at most 1.2)\n", service.perDatagram(n) / bare.perDatagram(n));
    }
    std::printf("datagrams %zu\n", n);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rozi_instructions: %s\n", e.what());
    return 1;
  }
  return 0;
}
