// The records' small rules: which lap statuses there are, and the list
// cursor's text.
#include <charconv>

#include "history/history.hpp"

namespace rozi::history {

bool IsLapStatus(std::string_view status) {
  return status == kComplete || status == kOut || status == kPartial || status == kCutOff;
}

namespace {

// Two decimal int64s and a ".": made only of characters a URL's query keeps
// as they are.
constexpr size_t kMaxCursorBytes = 20 + 1 + 20;

}  // namespace

// "FIRSTAT.ID", both decimal.
std::string Cursor::Text() const {
  char buf[kMaxCursorBytes];
  auto r = std::to_chars(buf, buf + 20, FirstAtMs);
  *r.ptr++ = '.';
  r = std::to_chars(r.ptr, buf + sizeof buf, Id);
  return std::string(buf, r.ptr);
}

base::Result<Cursor> Cursor::Parse(std::string_view text) {
  // The text is not echoed: it is the caller's, of any length and bytes.
  const base::Error malformed{"malformed cursor"};
  if (text.empty() || text.size() > kMaxCursorBytes) return malformed;
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return malformed;
  Cursor c;
  const char* end = text.data() + text.size();
  auto first = std::from_chars(text.data(), text.data() + dot, c.FirstAtMs);
  if (first.ec != std::errc() || first.ptr != text.data() + dot) return malformed;
  auto id = std::from_chars(text.data() + dot + 1, end, c.Id);
  if (id.ec != std::errc() || id.ptr != end || c.Id < 1) return malformed;
  // Only the one text Text makes for these numbers: no leading zeros, no
  // "-0", so that a cursor and its text correspond one to one.
  if (c.Text() != text) return malformed;
  return c;
}

}  // namespace rozi::history
