// Reading JSON documents the house way: the whole text must be one value with
// nothing after it; arrays and objects nest up to kJsonMaxDepth levels; object
// keys match exactly first, then without regard to case; unknown keys are
// ignored; a missing key or null leaves the target as it was; a value of the
// wrong type is an error naming its key; invalid UTF-8 in a string is read as
// U+FFFD, one for each byte that starts no valid sequence (the writer's rule),
// since a user's text may hold such bytes and refusing the whole document over
// them helps nobody.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.hpp"

namespace rozi::base {

// Deep enough for any document of ours, shallow enough that walking or freeing
// a parsed value stays far from the end of a thread's stack.
inline constexpr size_t kJsonMaxDepth = 10000;

// Parses exactly one JSON value. Empty input, a syntax error and anything but
// white space after the value are errors that carry the byte offset.
Result<boost::json::value> ParseJson(std::string_view text);

// Parses the one JSON value at the start of text; whatever follows it is not
// read. A value cut off by the end of text is an error.
Result<boost::json::value> ParseJsonPrefix(std::string_view text);

// Decodes fields of one JSON object. A document that is null decodes nothing;
// any other non-object is an error.
class JsonObjectReader {
 public:
  // what: the name of the record, for error texts ("edge.json", "Config").
  JsonObjectReader(const boost::json::value& doc, std::string_view what);
  // The reader points into doc, which must outlive it.
  JsonObjectReader(boost::json::value&& doc, std::string_view what) = delete;

  // Invalid UTF-8 comes out as U+FFFD (see the top of this file).
  void ReadString(std::string_view key, std::string& target);
  void ReadInt64(std::string_view key, int64_t& target);
  // An array of strings, each read as by ReadString; any other element is an
  // error naming the key and the element's index.
  void ReadStringArray(std::string_view key, std::vector<std::string>& target);

  // The first error met, if any; later reads do nothing after an error.
  Status status() const { return failed_ ? Status(error_) : Ok(); }

 private:
  const boost::json::value* find(std::string_view key) const;
  void fail(std::string_view key, std::string_view problem);

  const boost::json::object* obj_ = nullptr;
  std::string what_;
  bool failed_ = false;
  Error error_;
};

}  // namespace rozi::base
