// Encoding rules of the JSON writer; see json_writer.hpp.
#include "base/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace rozi::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// true for the ASCII bytes that go out as they are.
constexpr bool isPlainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Built at compile time, so AppendJsonString's scan for plain runs costs one lookup per byte.
// Bytes from 0x80 up are not plain and go to the decoder.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int i = 0; i < 256; ++i) plain[i] = isPlainAscii(static_cast<unsigned char>(i));
  }
};
constexpr PlainTable kPlain;

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0 when the
// byte does not start one (overlong forms and surrogates count as invalid).
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const size_t left = s.size() - i;
  // cont checks the bound before it reads, so a sequence cut off by the end of s is invalid rather
  // than read past. at has no check and may be called only for positions cont has accepted.
  auto cont = [&](size_t k) { return k < left && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    cp = (static_cast<uint32_t>(b0 & 0x1F) << 6) | at(1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    cp = (static_cast<uint32_t>(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    // Refuses what the lead byte alone cannot show: E0 80 80 decodes to 0, an overlong form, and
    // ED A0 80 to 0xD800, a surrogate.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    cp = (static_cast<uint32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    // F4 90 80 80 would give 0x110000, just past the last code point.
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) { return decodeUtf8(s, i, cp); }

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t run = i;
    while (run < n && kPlain.plain[static_cast<unsigned char>(s[run])]) ++run;
    // Plain bytes are copied as one run, not singly; the escapes below see only the byte that
    // ended it.
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == n) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = decodeUtf8(s, i, cp);
    if (len == 0) {
      out.append("\\ufffd");
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Valid in JSON, but older JavaScript treats these two as line ends inside a string literal.
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  out.push_back('"');
}

bool AppendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  const double a = std::fabs(v);
  // Below 2^53 to_chars' fixed form is exactly the shortest digits laid out as
  // a plain decimal, and it is the fast common case.
  if (a < 9007199254740992.0 && (a >= 1e-6 || a == 0)) {
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, static_cast<size_t>(r.ptr - buf));
    return true;
  }
  // Otherwise take the shortest round-trip digits from the scientific form and
  // lay them out ourselves: to_chars' fixed form prints a large number's exact
  // binary value (999999999999999868928) instead of its shortest digits.
  char sci[40];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* end = r.ptr;
  char buf[400];
  char* o = buf;
  // The sign goes out first, so the layouts below deal with the magnitude only.
  if (*p == '-') *o++ = *p++;
  // Shortest round-trip text of a double has at most 17 significant digits.
  char digits[20];
  int n = 0;
  for (; p < end && *p != 'e'; ++p) {
    // Dropping the point leaves bare digits: 1.5e+20 gives "15", n = 2, with exp = 20 read below.
    if (*p != '.') digits[n++] = *p;
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exp);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      for (int i = 1; i < n; ++i) *o++ = digits[i];
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    // Written as a plain integer, the exponent loses to_chars' padding: 1e-07 becomes 1e-7.
    o = std::to_chars(o, buf + sizeof buf, exp < 0 ? -exp : exp).ptr;
  } else if (exp >= n - 1) {
    // All digits lie before the point, and zeros fill up to the exponent: "15" with exp 20 gets 19
    // zeros, 21 digits in all.
    for (int i = 0; i < n; ++i) *o++ = digits[i];
    for (int i = 0; i < exp - (n - 1); ++i) *o++ = '0';
  } else if (exp >= 0) {
    for (int i = 0; i <= exp; ++i) *o++ = digits[i];
    *o++ = '.';
    for (int i = exp + 1; i < n; ++i) *o++ = digits[i];
  } else {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -exp - 1; ++i) *o++ = '0';
    for (int i = 0; i < n; ++i) *o++ = digits[i];
  }
  out.append(buf, static_cast<size_t>(o - buf));
  return true;
}

void JsonWriter::newline(int depth) {
  out_.push_back('\n');
  out_.append(static_cast<size_t>(depth * indent_), ' ');
}

// Writes what must stand before a value or key. After a key, the key has already written the comma
// and line break, so only the flag is cleared. At depth 0 there is no line break, so the document
// starts at once.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (needComma_) out_.push_back(',');
  if (indent_ > 0 && depth_ > 0) newline(depth_);
}

void JsonWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  ++depth_;
  needComma_ = false;
}

void JsonWriter::EndObject() {
  // Lowered before the line break so the closing brace lines up with the line that opened the
  // object.
  --depth_;
  // needComma_ still false means nothing was written inside, and the object stays "{}" on one
  // line.
  if (indent_ > 0 && needComma_) newline(depth_);
  out_.push_back('}');
  // The closed object is itself an element of its parent, so the next sibling needs a comma. That
  // is why one flag serves all depths without a stack.
  needComma_ = true;
}

void JsonWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  ++depth_;
  needComma_ = false;
}

void JsonWriter::EndArray() {
  --depth_;
  if (indent_ > 0 && needComma_) newline(depth_);
  out_.push_back(']');
  needComma_ = true;
}

void JsonWriter::Key(std::string_view key) {
  beforeValue();
  AppendJsonString(out_, key);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  afterKey_ = true;
}

void JsonWriter::PlainKey(std::string_view key) {
  // Does the work of beforeValue without its checks, so it belongs directly inside an object,
  // never right after another key.
  if (needComma_) out_.push_back(',');
  if (indent_ > 0) newline(depth_);
  out_.push_back('"');
  out_.append(key);
  out_.append(indent_ > 0 ? "\": " : "\":");
  afterKey_ = true;
}

void JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJsonString(out_, s);
  needComma_ = true;
}

void JsonWriter::Int(int64_t v) {
  beforeValue();
  // The longest value, -9223372036854775808, takes 20 characters.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
  needComma_ = true;
}

void JsonWriter::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
  needComma_ = true;
}

void JsonWriter::Double(double v) {
  beforeValue();
  if (!AppendJsonNumber(out_, v)) {
    if (!failed_) {
      failed_ = true;
      error_ = "json: unsupported value: ";
      error_.append(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
    }
    // Stands in for the number so the text keeps its shape; only failed() or status() tells that
    // the document is unusable.
    out_.push_back('0');
  }
  needComma_ = true;
}

void JsonWriter::Bool(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
  needComma_ = true;
}

void JsonWriter::Raw(std::string_view encoded) {
  beforeValue();
  // Neither checked nor indented anew: line breaks inside encoded keep the layout they came with.
  out_.append(encoded);
  needComma_ = true;
}

void JsonWriter::Fail(std::string_view text) {
  if (failed_) return;
  failed_ = true;
  error_.assign(text);
}

void JsonWriter::Null() {
  beforeValue();
  out_.append("null");
  needComma_ = true;
}

void JsonWriter::Time(WallTime t) {
  beforeValue();
  // Two bytes more than the longest time, for the quotes. The text starts at index 1, so its n
  // characters end at n and the closing quote goes to n + 1. An RFC 3339 time holds nothing that
  // needs escaping.
  char buf[kRFC3339Max + 2];
  buf[0] = '"';
  const int n = FormatRFC3339(t, buf + 1);
  buf[n + 1] = '"';
  out_.append(buf, static_cast<size_t>(n + 2));
  needComma_ = true;
}

}  // namespace rozi::base
