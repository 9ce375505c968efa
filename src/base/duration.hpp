#pragma once
#include <chrono>
#include <string>

namespace quillmesh::base {

// The conventional duration text: "0s", "850µs", "1.234567ms", "12.5s",
// "2m3s", "24h0m0s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace quillmesh::base
