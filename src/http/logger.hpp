#pragma once
// The access logger and the recovery handler: the two middlewares every
// request passes first. Both write each line (or block) with one call of
// their sink.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "http/context.hpp"
#include "http/engine.hpp"
#include "http/sink.hpp"

namespace quillmesh::http {

struct LoggerConfig {
  Sink output;                  // standard output when empty
  std::optional<bool> colour;   // default: on when writing to a terminal whose TERM is not "dumb"
  // Clock for the latency; tests substitute one to get long latencies.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// One line per request once the rest of the chain has returned. The latency
// counts from the end of the request's head when the server recorded it (so
// a slow body is included), else from when the logger ran:
// [QUILLMESH] 2025/03/07 - 14:05:09 | 200 |     1.234567ms |       127.0.0.1 | GET     "/health"
Handler Logger(LoggerConfig config = {});

struct RecoveryConfig {
  Sink output;  // standard error when empty
  Mode mode = Mode::Debug;
};

// Catches a failure escaping the rest of the chain, writes the recovery block
// and answers 500 with an empty body (or, when the client is gone, records
// the failure and answers nothing).
Handler Recovery(RecoveryConfig config = {});

// The client address shown in the access log: the first X-Forwarded-For
// entry when every entry is an IP address, else the same for X-Real-IP, else
// the peer's IP (empty when the peer has none).
std::string clientIP(const Request& req);

// The request line and headers as received, Authorization values and token
// query values masked, lines joined by CR LF and closed by an empty line.
std::string dumpRequest(const Request& req);

}  // namespace quillmesh::http
