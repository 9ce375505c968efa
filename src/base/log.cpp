/*
 * Formats local timestamps and writes process-log lines straight to standard error. logLine builds
 * the whole line in memory before writeAll sends it, and logFatal ends the process after logging.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace quillmesh::base {

namespace {

std::string localNow(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Repeats after a partial write; on an error the rest is dropped and the caller is not told.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string localDateTime() { return localNow("%Y/%m/%d %H:%M:%S"); }
std::string localDateTimeDashed() { return localNow("%Y/%m/%d - %H:%M:%S"); }

void logLine(std::string_view message) {
  std::string line = localDateTime();
  line.push_back(' ');
  line += message;
  if (line.back() != '\n') line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

void logFatal(std::string_view message) {
  logLine(message);
  // _exit does not flush stdio, so buffered standard output would be lost without this.
  std::fflush(stdout);
  ::_exit(1);
}

}  // namespace quillmesh::base
