#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quillmesh::base {

// The conventional duration text: "0s", "850µs", "1.234567ms", "12.5s",
// "2m3s", "24h0m0s".
std::string formatDuration(std::chrono::nanoseconds d);

// Reads the same kind of text back: one or more decimal numbers, each with
// an optional fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"),
// as "12h", "1h30m" or "1.5s", with an optional leading sign; a bare "0" is
// zero. Fails with a message naming what is wrong.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace quillmesh::base
