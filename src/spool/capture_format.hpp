// The raw capture file format, shared by the writer (Spool) and the reader:
// the 8-byte magic "F1CAPV2\n", then records back to back, each a 12-byte
// header (receive time in Unix milliseconds, signed 64-bit; payload length,
// unsigned 32-bit; both little-endian) and the datagram exactly as received.
// No trailer, count or index: a file ends after its last record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "spool/layout.hpp"

namespace rozi::spool {

inline constexpr std::string_view kCaptureMagic{"F1CAPV2\n", 8};
inline constexpr size_t kRecordHeaderSize = 12;

struct RecordHeader {
  int64_t UnixMilli = 0;
  uint32_t Length = 0;
};

inline void EncodeRecordHeader(uint8_t* out, int64_t unixMilli, uint32_t length) {
  const auto t = static_cast<uint64_t>(unixMilli);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(t >> (8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(length >> (8 * i));
}

// The largest datagram the intake can receive, so the longest payload a record
// of the spool's ever has.
inline constexpr uint32_t kMaxRecordLength = 65535;

// Why a record header cannot be one the spool wrote, or nullptr when it can.
// A power cut can leave a file's size ahead of its data, and the gap reads
// back as zeros: twelve zeros look like a complete, empty record. Only what
// no writer produces is refused: the receive time comes from the wall clock,
// which a Pi without a real-time clock may step by hours or years mid-capture,
// so times are never compared with each other, only with 1970.
// Compare texts, not pointers: each translation unit may have its own copy.
inline constexpr std::string_view kZeroFilledHeader = "a zero-filled record header";
inline const char* ImpossibleRecord(const RecordHeader& h) {
  if (h.UnixMilli == 0 && h.Length == 0) return kZeroFilledHeader.data();
  if (h.UnixMilli == 0) return "a receive time of zero";
  if (h.UnixMilli < 0) return "a receive time before 1970";
  if (h.Length > kMaxRecordLength) return "a length beyond the largest datagram";
  return nullptr;
}

inline RecordHeader DecodeRecordHeader(const uint8_t* in) {
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t |= uint64_t{in[i]} << (8 * i);
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= uint32_t{in[8 + i]} << (8 * i);
  return RecordHeader{static_cast<int64_t>(t), n};
}

}  // namespace rozi::spool
