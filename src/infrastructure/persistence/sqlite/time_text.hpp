#pragma once
// Reading stored points in time. Instants are always written in one form
// (base::formatDBTime), but files may hold text written by other tools, so
// reading accepts a handful of common layouts.
#include <optional>
#include <string_view>

#include "base/time.hpp"

namespace quillmesh::infrastructure::persistence::sqlite {

// Parses a stored time stamp; nullopt when the text matches none of the
// accepted layouts. Text without an offset is taken as UTC.
std::optional<base::Time> ParseDBTime(std::string_view text);

// True for the declared column types whose text values hold points in time:
// DATE, DATETIME and TIMESTAMP, in any letter case. A null pointer (an
// expression column) is not one of them.
bool IsTimeDeclType(const char* declType);

}  // namespace quillmesh::infrastructure::persistence::sqlite
