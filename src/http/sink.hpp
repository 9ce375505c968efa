#pragma once
// Where the routing layer's console lines go. Each call receives one complete
// line (or block) and must write it in one piece, so that lines of concurrent
// requests never interleave. Tests swap in a sink that collects the text.
#include <functional>
#include <string_view>

namespace quillmesh::http {

using Sink = std::function<void(std::string_view)>;

Sink stdoutSink();
Sink stderrSink();

// True when standard output is a terminal and TERM is not "dumb".
bool stdoutWantsColour();

}  // namespace quillmesh::http
