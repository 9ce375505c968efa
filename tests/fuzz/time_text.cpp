// The stored time-text parser: anything parses or is refused, and an
// instant it reads, written back the way this system stores instants, reads
// back as the same instant.
#include <string>

#include "base/time.hpp"
#include "fuzz_check.hpp"
#include "infrastructure/persistence/sqlite/time_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sqlite = quillmesh::infrastructure::persistence::sqlite;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto t = sqlite::ParseDBTime(text);
  if (!t) return 0;
  const std::string written = quillmesh::base::formatDBTime(*t);
  const auto back = sqlite::ParseDBTime(written);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *t);
  return 0;
}
