#pragma once
#include <cstddef>
#include <stdexcept>

namespace quillmesh::base {

struct RandomSourceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Fills buf from the operating system's secure random source; false on failure.
bool secureRandom(void* buf, std::size_t len);

}  // namespace quillmesh::base
