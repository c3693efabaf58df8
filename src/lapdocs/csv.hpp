// The fields of the CSV files rozi-cap and the service write, one way for
// every file: numbers as the shortest text that reads back, text quoted only
// where RFC 4180 needs it. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rozi::lapdocs {

inline constexpr std::string_view kCrlf = "\r\n";

void PutInt(std::string& out, int64_t v);
// The shortest text that reads back to v. Most values came as 32-bit floats,
// and those are written as the float they were (0.8, not
// 0.800000011920929); an empty field for what has no number.
void PutNumber(std::string& out, double v);
void PutBool(std::string& out, bool v);
// A field quoted when it holds a comma, a quote or a line end.
void PutText(std::string& out, std::string_view v);

}  // namespace rozi::lapdocs
