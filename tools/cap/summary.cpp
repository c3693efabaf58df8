// The capture summary; see summary.hpp.
#include "cap/summary.hpp"

#include "spool/capture_format.hpp"
#include "telemetry/catalogue.hpp"

namespace rozi::cap {

// Walks a capture record by record and gathers its counts, times and size, sorting each payload by
// packet type or as invalid. A capture that breaks off still yields a summary of the records
// before the break, with the place noted, while a read error yields only the error.
bool ClassifyDatagram(std::span<const uint8_t> datagram, uint8_t& packetId) {
  if (datagram.size() < telemetry::kHeaderSize) return false;
  const auto format = static_cast<uint16_t>(datagram[0] | (datagram[1] << 8));
  if (format != telemetry::kPacketFormat || datagram[telemetry::offsets::header::kPacketId] >= telemetry::kPacketTypes)
    return false;
  packetId = datagram[telemetry::offsets::header::kPacketId];
  return true;
}

base::Result<CaptureSummary> SummarizeCapture(const std::string& path) {
  auto reader = spool::CaptureReader::Open(path);
  if (!reader) return reader.error();
  CaptureSummary s;
  int64_t startNanos = 0;
  s.NameParsed = spool::ParseCaptureName(path, s.SessionToken, startNanos);
  if (s.NameParsed) s.Started = base::WallTime::FromUnixNanos(startNanos);
  // Counts the file's opening magic, then each complete record with its header, so a cut-off tail
  // is not included.
  s.Bytes = spool::kCaptureMagic.size();
  spool::CaptureRecord rec;
  for (;;) {
    auto step = reader->Next(rec);
    if (!step) return step.error();
    if (*step == spool::CaptureReader::Step::kEnd) break;
    if (*step == spool::CaptureReader::Step::kCutOff || *step == spool::CaptureReader::Step::kNotARecord) {
      s.CutOff = *step == spool::CaptureReader::Step::kCutOff;
      s.NotARecord = !s.CutOff;
      s.Cut = reader->CutOff();
      break;
    }
    // Tested by count, since a time of 0 could be a recorded value.
    if (s.Records == 0) s.FirstMilli = rec.UnixMilli;
    s.LastMilli = rec.UnixMilli;
    ++s.Records;
    s.Bytes += spool::kRecordHeaderSize + rec.Payload.size();
    uint8_t id = 0;
    if (ClassifyDatagram(rec.Payload, id)) {
      // ClassifyDatagram has checked that id is below kPacketTypes.
      ++s.Packets[id];
    } else {
      ++s.Invalid;
    }
  }
  return s;
}

}  // namespace rozi::cap
