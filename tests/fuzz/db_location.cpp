// The database location parser: any text either parses or fails with an
// error; a parsed location always names something to open.
#include <string>

#include "fuzz_check.hpp"
#include "infrastructure/persistence/sqlite/location.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto loc = quillmesh::infrastructure::persistence::sqlite::ParseLocation(text);
  if (loc) FUZZ_CHECK(loc->filename.find('\0') == std::string::npos || text.find('\0') != std::string_view::npos);
  return 0;
}
