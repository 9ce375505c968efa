#pragma once
// The error value every fallible operation returns. Business failures of the
// use cases carry an upper-case code as their whole message; errors that come
// from SQLite also carry its extended result code so callers can branch on it
// without reading message text.
#include <expected>
#include <string>
#include <utility>

namespace quillmesh::base {

struct Error {
  std::string message;
  int sqliteCode = 0;  // extended result code, 0 when the error is not SQLite's

  Error() = default;
  Error(std::string msg, int code = 0) : message(std::move(msg)), sqliteCode(code) {}
  const std::string& text() const { return message; }
  bool operator==(std::string_view other) const { return message == other; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, int sqliteCode = 0) {
  return std::unexpected<Error>(Error(std::move(message), sqliteCode));
}

}  // namespace quillmesh::base
