#pragma once
// The process log: one line per message on standard error, prefixed with the
// local date and time ("2025/03/07 14:05:09 "), written with a single write so
// that concurrent lines never interleave.
#include <string>
#include <string_view>

namespace quillmesh::base {

void logLine(std::string_view message);
[[noreturn]] void logFatal(std::string_view message);  // logs, then exits with status 1

// "2025/03/07 14:05:09" in local time, now.
std::string localDateTime();
// "2025/03/07 - 14:05:09" in local time, now (access-log form).
std::string localDateTimeDashed();

}  // namespace quillmesh::base
