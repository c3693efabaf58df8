// The lap history's parsers of outside input on any bytes: the list cursor a
// client hands back (Cursor::Parse) and a lap's trace BLOB as a file on disk
// holds it (DecodeTrace). The first byte chooses: even, the cursor; odd, the
// trace. A cursor parses only from the one text it makes; a trace decodes
// only from bytes of its exact size, and encoding what it decoded gives bytes
// that decode and encode to the same bytes again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "history/history.hpp"
#include "history/trace_blob.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "history invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rozi::history;
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    auto c = Cursor::Parse(text);
    if (c) {
      require(c->Text() == text, "a cursor parses only from its own text");
      require(c->Id >= 1, "a cursor's id is a session's");
    }
    return 0;
  }
  auto points = DecodeTrace(rest);
  if (!points) {
    require(!points.error().text.empty(), "a refusal says why");
    return 0;
  }
  require(rest.size() == kTraceHeaderBytes + kTracePointBytes * points->size(), "a trace is its exact size");
  auto again = EncodeTrace(*points);
  require(again.ok(), "what decoded encodes");
  auto back = DecodeTrace(*again);
  require(back.ok(), "what encoded decodes");
  auto third = EncodeTrace(*back);
  require(third.ok() && *third == *again, "decoding and encoding again changes nothing");
  return 0;
}
