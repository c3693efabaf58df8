// Platform error texts: strerror wording joined to the failed operation.
#include "base/error.hpp"

#include <cstring>

namespace rozi::base {

namespace {
std::string describe(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}
}  // namespace

Error SysError(std::string_view op, std::string_view object, int err) {
  std::string text;
  text.reserve(op.size() + object.size() + 40);
  text.append(op).append(" ").append(object).append(": ").append(describe(err));
  return Error{std::move(text), err};
}

Error SysError(std::string_view op, int err) {
  std::string text(op);
  text.append(": ").append(describe(err));
  return Error{std::move(text), err};
}

}  // namespace rozi::base
