// Boost.JSON behind the house reading rules; see json_reader.hpp.
#include "base/json_reader.hpp"

#include <boost/json/parser.hpp>

#include "base/json_writer.hpp"
#include "base/text.hpp"

namespace rozi::base {

namespace {

// Names a value's kind for error texts. The three ways Boost.JSON stores a number share one name,
// as the document's author sees no difference.
std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

// Invalid bytes pass the parser as they are (allow_invalid_utf8): the reader
// replaces them when it takes a string out.
boost::json::parse_options parseOptions() {
  boost::json::parse_options o;
  o.max_depth = kJsonMaxDepth;
  o.allow_invalid_utf8 = true;
  return o;
}

// The value at the start of text; used: the bytes it took.
Result<boost::json::value> parsePrefix(std::string_view text, size_t& used) {
  // The default storage lets the released value outlive this local parser.
  boost::json::parser p(boost::json::storage_ptr(), parseOptions());
  boost::system::error_code ec;
  // write_some stops after the first complete value instead of rejecting what follows. That serves
  // both callers: ParseJson checks the rest from used on, ParseJsonPrefix ignores it.
  used = p.write_some(text.data(), text.size(), ec);
  if (ec) {
    // Checked only after a failure, to give empty or blank text a plainer message than the
    // parser's.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Error{"invalid JSON: unexpected end of input"};
    }
    return Error{"invalid JSON at offset " + std::to_string(used) + ": " + ec.message()};
  }
  return p.release();
}

// Copies s into target with each byte that starts no valid UTF-8 sequence replaced by U+FFFD. The
// parser lets such bytes through, so strings taken out of a document must pass through here.
void assignValidUtf8(std::string& target, std::string_view s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  // Pure ASCII, the common case, is assigned directly and can reuse target's capacity. Otherwise i
  // marks the first byte that needs decoding.
  if (i == s.size()) {
    target.assign(s);
    return;
  }
  std::string out(s.substr(0, i));
  // A replaced byte grows from one byte to three, so the 8 spare bytes cover four replacements
  // before the string must grow.
  out.reserve(s.size() + 8);
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    uint32_t cp = 0;
    const size_t len = DecodeUtf8(s, i, cp);
    // Only one byte is skipped, so the rest of a broken sequence is judged anew: E2 82 41 becomes
    // two U+FFFD and "A".
    if (len == 0) {
      out.append("\xEF\xBF\xBD");  // U+FFFD
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  target = std::move(out);
}

}  // namespace

Result<boost::json::value> ParseJson(std::string_view text) {
  size_t used = 0;
  auto v = parsePrefix(text, used);
  if (!v) return v;
  // Searching from used accepts trailing white space, and a search that starts at the end of text
  // finds nothing.
  const size_t rest = text.find_first_not_of(" \t\r\n", used);
  if (rest != std::string_view::npos) {
    return Error{"invalid JSON at offset " + std::to_string(rest) + ": data after the top-level value"};
  }
  return v;
}

Result<boost::json::value> ParseJsonPrefix(std::string_view text) {
  size_t used = 0;
  return parsePrefix(text, used);
}

// A null document leaves obj_ null without an error; find then reports every key as missing and
// targets keep their values.
JsonObjectReader::JsonObjectReader(const boost::json::value& doc, std::string_view what) : what_(what) {
  if (doc.is_object()) {
    obj_ = &doc.get_object();
  } else if (!doc.is_null()) {
    failed_ = true;
    error_ = Error{what_ + ": expected a JSON object, got " + std::string(kindName(doc))};
  }
}

const boost::json::value* JsonObjectReader::find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  // The exact match goes first so that, with both "name" and "Name" present, each can be read by
  // its own spelling. The scan below costs a pass over the object and takes the first key that
  // matches without regard to case.
  if (const auto* v = obj_->if_contains(key)) return v;
  for (const auto& kv : *obj_) {
    if (EqualFold(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

void JsonObjectReader::fail(std::string_view key, std::string_view problem) {
  failed_ = true;
  error_ = Error{what_ + ": " + std::string(key) + ": " + std::string(problem)};
}

void JsonObjectReader::ReadString(std::string_view key, std::string& target) {
  // Once an error is recorded, reads return at once. Callers can therefore read all fields in a
  // row and check status() at the end.
  if (failed_) return;
  const auto* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) {
    fail(key, "expected a string, got " + std::string(kindName(*v)));
    return;
  }
  const auto& s = v->get_string();
  assignValidUtf8(target, std::string_view(s.data(), s.size()));
}

void JsonObjectReader::ReadInt64(std::string_view key, int64_t& target) {
  if (failed_) return;
  const auto* v = find(key);
  if (v == nullptr || v->is_null()) return;
  switch (v->kind()) {
    // The parser stores an integer as int64 whenever it fits, so uint64 here means a value above
    // the signed range, such as 9223372036854775808. A number written 1.0 or 1e3 arrives as a
    // double and is refused although it is whole.
    case boost::json::kind::int64:
      target = v->get_int64();
      return;
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      fail(key, "expected a whole number in the signed 64-bit range, without fraction or exponent");
      return;
    default:
      fail(key, "expected an integer, got " + std::string(kindName(*v)));
      return;
  }
}

void JsonObjectReader::ReadStringArray(std::string_view key, std::vector<std::string>& target) {
  if (failed_) return;
  const auto* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) {
    fail(key, "expected an array of strings, got " + std::string(kindName(*v)));
    return;
  }
  const auto& arr = v->get_array();
  // Filled aside and moved in at the end, so a bad element leaves target untouched. An empty array
  // does clear target, unlike null.
  std::vector<std::string> out(arr.size());
  for (size_t i = 0; i < arr.size(); ++i) {
    if (!arr[i].is_string()) {
      fail(key, "element " + std::to_string(i) + ": expected a string, got " + std::string(kindName(arr[i])));
      return;
    }
    const auto& s = arr[i].get_string();
    assignValidUtf8(out[i], std::string_view(s.data(), s.size()));
  }
  target = std::move(out);
}

}  // namespace rozi::base
