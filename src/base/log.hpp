// The line logger: standard error, each line prefixed with the local date and
// time ("2026/07/15 10:37:53 "). The service logs its start line, fatal
// errors, and the few events an operator must see even with nobody looking
// at the dashboard: captures recovered at start, the spool's disk full and
// free again, datagrams the kernel dropped (at most once a minute). Everything
// else shows through the last-error texts.
#pragma once

#include <string_view>

namespace rozi::base {

void LogLine(std::string_view message);

// Logs the message, then ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace rozi::base
