// What rozi-cap inspect tells about a capture file: its name read as the
// spool names captures, its records counted by packet type, and where it ends.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"
#include "spool/capture_reader.hpp"
#include "telemetry/catalogue.hpp"

namespace rozi::cap {

// A datagram counts under its packet type when its 29-byte header reads with
// packet format 2026 and a known packet id; otherwise it is invalid.
bool ClassifyDatagram(std::span<const uint8_t> datagram, uint8_t& packetId);

struct CaptureSummary {
  bool NameParsed = false;
  std::string SessionToken;
  base::WallTime Started;  // from the name
  uint64_t Records = 0;
  int64_t FirstMilli = 0;  // receive times of the first and the last record
  int64_t LastMilli = 0;
  std::array<uint64_t, telemetry::kPacketTypes> Packets{};
  uint64_t Invalid = 0;
  uint64_t Bytes = 0;       // up to the end of the last complete record
  bool CutOff = false;      // ends inside a record
  bool NotARecord = false;  // ends at a record header no writer makes (Cut.Why says what)
  spool::CaptureReader::Cut Cut;
};

base::Result<CaptureSummary> SummarizeCapture(const std::string& path);

}  // namespace rozi::cap
