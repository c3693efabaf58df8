// Boost.JSON behind the house reading rules; see json_reader.hpp.
#include "base/json_reader.hpp"

#include <boost/json/parser.hpp>

namespace rozi::base {

namespace {

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

}  // namespace

Result<boost::json::value> ParseJson(std::string_view text) {
  boost::json::parser p;
  boost::system::error_code ec;
  const size_t used = p.write_some(text.data(), text.size(), ec);
  if (ec) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Error{"invalid JSON: unexpected end of input"};
    }
    return Error{"invalid JSON at offset " + std::to_string(used) + ": " + ec.message()};
  }
  const size_t rest = text.find_first_not_of(" \t\r\n", used);
  if (rest != std::string_view::npos) {
    return Error{"invalid JSON at offset " + std::to_string(rest) + ": data after the top-level value"};
  }
  return p.release();
}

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
  if (const auto* v = obj_->if_contains(key)) return v;
  for (const auto& kv : *obj_) {
    if (equalFoldAscii(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

void JsonObjectReader::fail(std::string_view key, std::string_view problem) {
  failed_ = true;
  error_ = Error{what_ + ": " + std::string(key) + ": " + std::string(problem)};
}

void JsonObjectReader::ReadString(std::string_view key, std::string& target) {
  if (failed_) return;
  const auto* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) {
    fail(key, "expected a string, got " + std::string(kindName(*v)));
    return;
  }
  const auto& s = v->get_string();
  target.assign(s.data(), s.size());
}

void JsonObjectReader::ReadInt64(std::string_view key, int64_t& target) {
  if (failed_) return;
  const auto* v = find(key);
  if (v == nullptr || v->is_null()) return;
  switch (v->kind()) {
    case boost::json::kind::int64: target = v->get_int64(); return;
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      fail(key, "expected a whole number in the signed 64-bit range, without fraction or exponent");
      return;
    default: fail(key, "expected an integer, got " + std::string(kindName(*v))); return;
  }
}

}  // namespace rozi::base
