// capcheck: reads capture files record by record and reports, per file, what
// a collector could not have written: a record received at a Unix time of
// zero or before, or longer than the largest datagram (65535 bytes), and a
// file that does not end at the end of a record. Built on the host, run in the
// box test's guest on the spool, and on the host on harvested files.
//
//   capcheck FILE...
//
// One line per file:
//   FILE records N payload BYTES end clean|cut@OFFSET [zeros@OFFSET] [bad@OFFSET:WHY]
// zeros@OFFSET: the file ends in zero bytes from OFFSET on (at least one
// record header's worth). Then one line per session token (the file name up to
// "__"): "token T files F records N payload BYTES".
// Exit status 1 when any file is unreadable, has the wrong magic, holds an
// impossible record or ends part way through one; 2 on a usage error.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr char kMagic[] = "F1CAPV2\n";
constexpr size_t kMagicSize = 8;
constexpr size_t kHeaderSize = 12;
constexpr uint32_t kMaxDatagram = 65535;

uint64_t readLE(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct Tally {
  uint64_t files = 0;
  uint64_t records = 0;
  uint64_t payload = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: capcheck FILE...\n", stderr);
    return 2;
  }
  int status = 0;
  std::map<std::string, Tally> tokens;
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::printf("%s unreadable\n", path.c_str());
      status = 1;
      continue;
    }
    const std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < kMagicSize || std::memcmp(data.data(), kMagic, kMagicSize) != 0) {
      std::printf("%s bad@0:magic size %zu\n", path.c_str(), data.size());
      status = 1;
      continue;
    }
    uint64_t records = 0, payload = 0;
    size_t off = kMagicSize;
    std::string bad;
    while (off + kHeaderSize <= data.size()) {
      const auto ms = static_cast<int64_t>(readLE(&data[off], 8));
      const auto len = static_cast<uint32_t>(readLE(&data[off + 8], 4));
      if (ms <= 0 || len > kMaxDatagram) {
        bad = "bad@" + std::to_string(off) + ":time " + std::to_string(ms) + " length " + std::to_string(len);
        break;
      }
      if (off + kHeaderSize + len > data.size()) break;
      off += kHeaderSize + len;
      ++records;
      payload += len;
    }
    std::string end = off == data.size() ? "clean" : "cut@" + std::to_string(off);
    size_t zeros = data.size();
    while (zeros > kMagicSize && data[zeros - 1] == 0) --zeros;
    if (data.size() - zeros >= kHeaderSize) end += " zeros@" + std::to_string(zeros);
    if (!bad.empty()) end += " " + bad;
    if (!bad.empty() || off != data.size()) status = 1;
    std::printf("%s records %llu payload %llu end %s\n", path.c_str(), static_cast<unsigned long long>(records),
                static_cast<unsigned long long>(payload), end.c_str());

    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t sep = name.find("__");
    Tally& t = tokens[sep == std::string::npos ? std::string("-") : name.substr(0, sep)];
    ++t.files;
    t.records += records;
    t.payload += payload;
  }
  for (const auto& [token, t] : tokens) {
    std::printf("token %s files %llu records %llu payload %llu\n", token.c_str(),
                static_cast<unsigned long long>(t.files), static_cast<unsigned long long>(t.records),
                static_cast<unsigned long long>(t.payload));
  }
  return status;
}
