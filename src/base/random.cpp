/*
 * Fills a buffer through getrandom, repeating the call until no byte is left or a real error
 * occurs.
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace quillmesh::base {

bool secureRandom(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    const ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      // A signal that arrives before any byte does is no failure.
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace quillmesh::base
