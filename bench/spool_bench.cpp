// Cost of the spool's two writers: RecordPacket, once per datagram on the
// intake path (against a bare writev of the same bytes as the floor), and
// SaveBatch of one flush's worth of samples.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "spool/batch.hpp"
#include "spool/spool.hpp"
#include "support/sample_fixture.hpp"
#include "telemetry/catalogue.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How often the floor benchmark empties its file, to keep the disk use bounded.
constexpr int kPerFile = 1024;

std::string makeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "rozi-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

std::vector<uint8_t> carTelemetry() {
  std::vector<uint8_t> d(1448);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i);
  d[0] = 0xEA;
  d[1] = 0x07;
  d[rozi::telemetry::offsets::header::kPacketId] = 6;
  return d;
}

void removeClosed(const std::string& raw) {
  for (const auto& e : fs::directory_iterator(raw)) {
    if (e.path().extension() == ".f1cap") fs::remove(e.path());
  }
}

// Includes the amortised rotation: every Arg datagrams the capture is flushed
// to stable storage, closed and renamed, and a new one opened (a 15 s capture
// of the game's full output is a few thousand datagrams). Closed files are
// deleted outside the timing, as the uploader would, to bound the disk use.
void BM_RecordPacket(benchmark::State& state) {
  const std::string dir = makeTempDir();
  auto sp = rozi::spool::NewSpool(dir, 5);
  if (!sp) std::abort();
  rozi::spool::Spool& s = **sp;
  const auto d = carTelemetry();
  const int64_t perFile = state.range(0);
  const auto step = std::chrono::nanoseconds(5s) / perFile;
  rozi::base::TimePoint t = rozi::base::TimePoint::Now();
  int64_t n = 0;
  for (auto _ : state) {
    if (!s.RecordPacket("18446744073709551615", d, t)) state.SkipWithError("RecordPacket failed");
    t.mono += step;
    t.wall.unixNanos += step.count();
    if (++n % perFile == 0) {
      state.PauseTiming();
      removeClosed(dir + "/raw");
      state.ResumeTiming();
    }
  }
  (void)s.Close();
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(n * static_cast<int64_t>(12 + d.size()));
  fs::remove_all(dir);
}
BENCHMARK(BM_RecordPacket)->Arg(1024)->Arg(16384);

// The floor: the same 12 + 1448 bytes in one writev to an open file, nothing
// else. The file is emptied every kPerFile datagrams, outside the timing.
void BM_BareWritev(benchmark::State& state) {
  const std::string dir = makeTempDir();
  const std::string path = dir + "/bare";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  const auto d = carTelemetry();
  uint8_t header[12] = {};
  int64_t n = 0;
  for (auto _ : state) {
    iovec iov[2] = {{header, sizeof header}, {const_cast<uint8_t*>(d.data()), d.size()}};
    if (::writev(fd, iov, 2) != static_cast<ssize_t>(sizeof header + d.size())) state.SkipWithError("writev");
    if (++n % kPerFile == 0) {
      state.PauseTiming();
      if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) state.SkipWithError("truncate");
      state.ResumeTiming();
    }
  }
  ::close(fd);
  state.SetItemsProcessed(n);
  fs::remove_all(dir);
}
BENCHMARK(BM_BareWritev);

// One flush tick's batch at the fastest sample period (50 ms gives 10; the
// default 100 ms gives 5): encode, write, fsync, close, rename.
void BM_SaveBatch5(benchmark::State& state) {
  const std::string dir = makeTempDir();
  auto sp = rozi::spool::NewSpool(dir, 15);
  if (!sp) std::abort();
  std::vector<rozi::telemetry::SharedSample> samples;
  for (int i = 0; i < 5; ++i) samples.push_back(rozi::telemetry::MakeSharedSample(rozi::testsupport::FullSample(i)));
  for (auto _ : state) {
    if (!(*sp)->SaveBatch("edge-01", samples)) state.SkipWithError("SaveBatch failed");
    state.PauseTiming();
    for (const auto& e : fs::directory_iterator(dir + "/batches")) fs::remove(e.path());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  fs::remove_all(dir);
}
BENCHMARK(BM_SaveBatch5)->Unit(benchmark::kMicrosecond);

// The envelope alone, to tell it from the file work above (the samples'
// texts are made once by the sampler, not here).
void BM_EncodeBatch5(benchmark::State& state) {
  std::vector<rozi::telemetry::SharedSample> samples;
  for (int i = 0; i < 5; ++i) samples.push_back(rozi::telemetry::MakeSharedSample(rozi::testsupport::FullSample(i)));
  rozi::spool::BatchEnvelope env;
  env.BatchID = "edge-01-1784000000123456789";
  env.DeviceName = "edge-01";
  env.EdgeVersion = "3.0.0";
  env.Platform = std::string(rozi::spool::kPlatform);
  env.SessionUID = samples.back()->sessionUID;
  env.Sequence = 1'784'000'000'123;
  env.Samples = samples;
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!rozi::spool::EncodeBatch(env, out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_EncodeBatch5)->Unit(benchmark::kMicrosecond);

}  // namespace
