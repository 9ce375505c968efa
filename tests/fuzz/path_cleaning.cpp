// Percent-decoding and path cleaning: a cleaned path is a fixed point of the
// cleaning and never climbs above the root; query decoding and path decoding
// never produce more bytes than they were given.
#include <string>

#include "base/strings.hpp"
#include "fuzz_check.hpp"
#include "http/request_parser.hpp"
#include "http/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string cleaned = quillmesh::http::cleanPath(text);
  FUZZ_CHECK(quillmesh::http::cleanPath(cleaned) == cleaned);
  if (text.starts_with('/')) {
    FUZZ_CHECK(cleaned.starts_with('/'));
    FUZZ_CHECK(cleaned.find("/../") == std::string::npos && !cleaned.ends_with("/.."));
  }

  std::string out;
  if (quillmesh::base::pathUnescape(text, out)) {
    FUZZ_CHECK(out.size() <= text.size());
    const std::string decodedClean = quillmesh::http::cleanPath(out);
    FUZZ_CHECK(quillmesh::http::cleanPath(decodedClean) == decodedClean);
  }
  if (quillmesh::base::queryUnescape(text, out)) FUZZ_CHECK(out.size() <= text.size());

  std::string path, rawQuery;
  (void)quillmesh::http::splitTarget(text, "GET", path, rawQuery);
  (void)quillmesh::http::splitTarget(text, "CONNECT", path, rawQuery);
  return 0;
}
