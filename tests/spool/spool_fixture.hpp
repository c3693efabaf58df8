// Shared by the spool tests: controlled time points, datagrams with a valid
// header, reading capture files back, and from tests/support a temporary
// directory, WaitFor and FaultyOps.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/time.hpp"
#include "spool/capture_reader.hpp"
#include "support/faulty_ops.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "telemetry/catalogue.hpp"

namespace rozi::spooltest {

namespace fs = std::filesystem;

using testsupport::TempDir;
using testsupport::WaitFor;

// Names of the entries of dir, sorted; empty when dir cannot be read.
inline std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string Read(const std::string& path) {
  auto r = base::ReadWholeFile(path);
  return r ? *r : std::string("<unreadable: ") + r.error().text + ">";
}

inline void Write(const std::string& path, std::string_view data) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid() || !testsupport::WriteAll(fd.get(), data)) std::abort();
}

inline constexpr int64_t kBaseNanos = 1'784'000'000'123'456'789;  // 2026-07-14, with every fraction digit set

// A receive time: the monotonic clock at mono from an arbitrary origin, the
// wall clock at wallNanos.
inline base::TimePoint AtWall(std::chrono::nanoseconds mono, int64_t wallNanos) {
  base::TimePoint t;
  t.wall = base::WallTime::FromUnixNanos(wallNanos);
  t.mono = base::MonoTime(std::chrono::hours(1) + mono);
  return t;
}

// Both clocks moved by the same offset from kBaseNanos.
inline base::TimePoint At(std::chrono::nanoseconds offset) { return AtWall(offset, kBaseNanos + offset.count()); }

// A datagram of the accepted size for its packet id, with a valid header and a
// body that differs with seed.
inline std::vector<uint8_t> Datagram(uint8_t id, uint32_t seed = 0) {
  std::vector<uint8_t> d(telemetry::kCatalogue[id].size);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 31 + seed * 7 + id);
  d[0] = 0xEA;  // 2026, little-endian
  d[1] = 0x07;
  d[telemetry::offsets::header::kPacketId] = id;
  return d;
}

inline std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Little-endian bytes of v, width bytes wide.
inline std::string LE(uint64_t v, int width) {
  std::string s;
  for (int i = 0; i < width; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// One capture record as the format lays it out.
inline std::string Record(int64_t unixMilli, const std::vector<uint8_t>& payload) {
  return LE(static_cast<uint64_t>(unixMilli), 8) + LE(payload.size(), 4) + std::string(payload.begin(), payload.end());
}

struct ReadBack {
  std::vector<int64_t> millis;
  std::vector<std::vector<uint8_t>> payloads;
  spool::CaptureReader::Step end = spool::CaptureReader::Step::kEnd;
  std::string error;
};

// Every record of a capture file, and how the file ended.
inline ReadBack ReadCapture(const std::string& path) {
  ReadBack out;
  auto r = spool::CaptureReader::Open(path);
  if (!r) {
    out.error = r.error().text;
    return out;
  }
  spool::CaptureRecord rec;
  for (;;) {
    auto step = r->Next(rec);
    if (!step) {
      out.error = step.error().text;
      return out;
    }
    if (*step != spool::CaptureReader::Step::kRecord) {
      out.end = *step;
      return out;
    }
    out.millis.push_back(rec.UnixMilli);
    out.payloads.emplace_back(rec.Payload.begin(), rec.Payload.end());
  }
}

using testsupport::FaultyOps;
using testsupport::Op;
using testsupport::OpName;

}  // namespace rozi::spooltest
