#pragma once
#include <string>
#include <string_view>

namespace quillmesh::base {

bool iequals(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::string_view trimSpace(std::string_view s);       // ASCII white space both ends
std::string toLowerASCII(std::string_view s);
// Percent-decodes a query component ("+" becomes a blank); false on a bad escape.
bool queryUnescape(std::string_view in, std::string& out);
// Percent-decodes a path ("+" stays); false on a bad escape.
bool pathUnescape(std::string_view in, std::string& out);
// Go-style %q: double-quoted with backslash escapes, non-printable as \x.. / \u....
std::string quote(std::string_view s);

}  // namespace quillmesh::base
