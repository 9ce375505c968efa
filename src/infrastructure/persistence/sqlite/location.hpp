#pragma once
// The configured database location: a path, a path with query parameters, or
// a "file:" URI, plus the parameters this layer reads itself.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quillmesh::infrastructure::persistence::sqlite {

struct Location {
  std::string filename;              // what sqlite3_open_v2 receives
  std::string vfs;                   // empty: SQLite's default VFS
  std::vector<std::string> pragmas;  // run as "pragma <v>" on every new connection
  std::string beginStatement = "BEGIN";
};

base::Result<Location> ParseLocation(std::string_view location);

}  // namespace quillmesh::infrastructure::persistence::sqlite
