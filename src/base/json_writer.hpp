// The service's one JSON writer. It writes exactly the house rules: records in
// field order (callers write keys in that order), shortest round-trip floats with
// exponent form below 1e-6 and from 1e21, no NaN or infinity, HTML-safe string
// escapes, U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD, RFC 3339 times.
// Compact by default; an indent of 2 gives the layout of edge.json.
//
// A writer is used by one thread at a time; it appends to a caller's string so a
// hot path can reuse one buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace rozi::base {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();

  // Any key; escaped like a string value.
  void Key(std::string_view key);
  // A key known to need no escaping (the record keys of this service).
  void PlainKey(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Non-finite numbers cannot be written: the writer fails, and every later
  // call still appends but the result must be thrown away.
  void Double(double v);
  void Bool(bool v);
  void Null();
  void Time(WallTime t);
  // A value this writer (or another with the same rules) already encoded,
  // copied as it is: lets a document reuse texts encoded once elsewhere.
  void Raw(std::string_view encoded);
  // Marks the document as failed with text, as an unencodable value would (the
  // first failure's text is kept).
  void Fail(std::string_view text);

  bool failed() const { return failed_; }
  const std::string& errorText() const { return error_; }
  Status status() const { return failed_ ? Status(Error{error_}) : Ok(); }

 private:
  void beforeValue();
  void newline(int depth);

  std::string& out_;
  int indent_;
  int depth_ = 0;
  bool needComma_ = false;
  bool afterKey_ = false;
  bool failed_ = false;
  std::string error_;
};

// Appends s as a quoted JSON string with the service's escapes.
void AppendJsonString(std::string& out, std::string_view s);

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0 when the
// byte there starts none (overlong forms and surrogates count as invalid).
// Each such byte stands for one U+FFFD, in what the writer writes and in what
// the reader reads.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp);

// Appends the shortest text that reads back to v; false (and nothing appended)
// for NaN and infinities.
bool AppendJsonNumber(std::string& out, double v);

}  // namespace rozi::base
