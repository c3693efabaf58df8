// Capture files as rozi-cap reads them (CaptureReader, SummarizeCapture), on
// any bytes: a file without the magic is refused; otherwise the records lie
// back to back from the magic on, each exactly as the file holds it, and end
// either at the end of the file, at a cut-off that starts after the last
// record and runs to the end of the file, or at a header no writer makes; the
// summary counts the same records and bytes. The input is a file in memory (memfd), opened by its /proc path
// like any other; its bytes also go to ParseCaptureName as a file name.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cap/summary.hpp"
#include "spool/capture_format.hpp"
#include "spool/capture_reader.hpp"
#include "spool/layout.hpp"

namespace {

using namespace rozi::spool;
using rozi::cap::CaptureSummary;
using rozi::cap::SummarizeCapture;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "capture reader invariant broken: %s\n", what);
  std::abort();
}

// The input as a file: one memfd for the whole run, rewritten for each input.
std::string fileOf(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("capture", MFD_CLOEXEC);
  require(fd >= 0, "memfd_create works");
  require(::ftruncate(fd, 0) == 0, "the memfd can be emptied");
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    require(n > 0, "the memfd takes the input");
    done += static_cast<size_t>(n);
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

void checkName(std::string_view name) {
  std::string token;
  int64_t nanos = 0;
  if (!ParseCaptureName(name, token, nanos)) return;
  require(!token.empty(), "a parsed name has a token");
  // The name the spool would write for them reads back the same.
  std::string again;
  int64_t againNanos = 0;
  require(ParseCaptureName(SpoolName(token, std::to_string(nanos), kCaptureExt), again, againNanos) && again == token &&
              againNanos == nanos,
          "a name written from a parsed one parses back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkName(std::string_view(reinterpret_cast<const char*>(data), size));

  const std::string path = fileOf(data, size);
  const bool magic = size >= kCaptureMagic.size() && std::memcmp(data, kCaptureMagic.data(), kCaptureMagic.size()) == 0;
  auto reader = CaptureReader::Open(path);
  auto summary = SummarizeCapture(path);
  require(reader.ok() == magic && summary.ok() == magic, "a file is read exactly when it has the magic");
  if (!magic) {
    require(reader.error().text == path + ": not a capture file (bad magic)", "a refusal says why");
    return 0;
  }

  uint64_t at = kCaptureMagic.size();
  uint64_t records = 0;
  int64_t first = 0;
  int64_t latest = 0;
  CaptureRecord rec;
  CaptureReader::Step last = CaptureReader::Step::kEnd;
  for (;;) {
    auto step = reader->Next(rec);
    require(step.ok(), "a file in memory reads without error");
    last = *step;
    if (last != CaptureReader::Step::kRecord) break;
    require(rec.Offset == at, "records lie back to back");
    const RecordHeader h = DecodeRecordHeader(data + at);
    require(rec.UnixMilli == h.UnixMilli && rec.Payload.size() == h.Length, "a record is its header's");
    require(ImpossibleRecord(h) == nullptr, "a record's header is one a writer makes");
    require(at + kRecordHeaderSize + h.Length <= size, "a record lies within the file");
    require(std::memcmp(rec.Payload.data(), data + at + kRecordHeaderSize, h.Length) == 0,
            "a payload is the file's bytes");
    at += kRecordHeaderSize + h.Length;
    if (records++ == 0) first = h.UnixMilli;
    latest = h.UnixMilli;
  }
  const auto& cut = reader->CutOff();
  if (last == CaptureReader::Step::kEnd) {
    require(at == size, "a clean end is the end of the file");
  } else if (last == CaptureReader::Step::kNotARecord) {
    require(cut.Offset == at && at + kRecordHeaderSize <= size, "a bad header is whole and follows the last record");
    const char* why = ImpossibleRecord(DecodeRecordHeader(data + at));
    require(cut.Why != nullptr && why != nullptr && std::strcmp(cut.Why, why) == 0, "it says why");
  } else {
    require(cut.Offset == at, "the cut-off starts after the last record");
    require(cut.Offset + cut.Have == size && cut.Have < cut.Need, "the cut-off runs to the end of the file, short");
    const uint64_t need =
        cut.Have < kRecordHeaderSize ? kRecordHeaderSize : kRecordHeaderSize + DecodeRecordHeader(data + at).Length;
    require(cut.Need == need, "the cut-off needs its header, or its header's length");
  }
  auto again = reader->Next(rec);
  require(again.ok() && *again == last, "the end repeats");

  const CaptureSummary& s = *summary;
  require(s.Records == records, "the summary counts every record");
  require(s.FirstMilli == first && s.LastMilli == latest, "the summary's times are the first and last record's");
  require(s.Bytes == at, "the summary's bytes are the records' and the magic's");
  require(s.CutOff == (last == CaptureReader::Step::kCutOff), "the summary tells a cut-off");
  require(s.NotARecord == (last == CaptureReader::Step::kNotARecord), "the summary tells a bad header");
  if (s.CutOff || s.NotARecord)
    require(s.Cut.Offset == cut.Offset && s.Cut.Have == cut.Have && s.Cut.Need == cut.Need, "same cut");
  uint64_t counted = s.Invalid;
  for (const uint64_t n : s.Packets) counted += n;
  require(counted == records, "every record counts once, by type or as invalid");
  return 0;
}
