#include "http/sink.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quillmesh::http {

namespace {

// One write(2) for the whole text; only a short write or EINTR makes us loop.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Sink stdoutSink() {
  return [](std::string_view s) { writeAll(STDOUT_FILENO, s); };
}

Sink stderrSink() {
  return [](std::string_view s) { writeAll(STDERR_FILENO, s); };
}

bool stdoutWantsColour() {
  if (::isatty(STDOUT_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

}  // namespace quillmesh::http
