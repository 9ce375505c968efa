#pragma once
#include <string>
#include <string_view>

namespace quillmesh::base {

// A random version 4 UUID in canonical lower-case text. Throws
// RandomSourceError when the secure random source fails: the one failure
// that unwinds, turned into an empty 500 by the recovery handler.
std::string newUUIDv4();

// Accepts 36-char hyphenated, 45-char "urn:uuid:" (any case), 38-char wrapped
// (wrapper characters not examined) and 32 hex digit forms. No version or
// variant check.
bool isLenientUUID(std::string_view s);
// Same, but the 38-char form must be wrapped in braces.
bool isStrictUUID(std::string_view s);

}  // namespace quillmesh::base
