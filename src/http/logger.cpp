#include "http/logger.hpp"

#include <execinfo.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <system_error>

#include <boost/system/system_error.hpp>

#include "base/duration.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "http/text.hpp"

namespace quillmesh::http {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::string_view statusColour(int code) {
  if (code >= 100 && code < 200) return "\x1b[90;47m";
  if (code >= 200 && code < 300) return "\x1b[97;42m";
  if (code >= 300 && code < 400) return "\x1b[90;47m";
  if (code >= 400 && code < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

std::string_view methodColour(std::string_view m) {
  if (m == "GET") return "\x1b[97;44m";
  if (m == "POST") return "\x1b[97;46m";
  if (m == "PUT") return "\x1b[90;43m";
  if (m == "DELETE") return "\x1b[97;41m";
  if (m == "PATCH") return "\x1b[97;42m";
  if (m == "HEAD") return "\x1b[97;45m";
  if (m == "OPTIONS") return "\x1b[90;47m";
  return kReset;
}

// The header's first entry when every comma-separated entry is an IP address.
std::optional<std::string> forwardedIP(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  std::string_view rest = *value;
  std::optional<std::string> first;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = base::trimSpace(rest.substr(0, comma));
    if (!isIPAddress(item)) return std::nullopt;
    if (!first) first = std::string(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return first;
}

// The access-log time stamp changes once a second; keep the text per thread
// instead of converting the local time for every request.
const std::string& stampNow() {
  thread_local std::time_t cachedAt = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    cached = base::localDateTimeDashed();
    cachedAt = now;
  }
  return cached;
}

struct LoggerState {
  Sink out;
  bool colour;
  std::function<std::chrono::steady_clock::time_point()> now;
};

boost::asio::awaitable<void> logRequest(std::shared_ptr<const LoggerState> st, Context& c) {
  // From the end of the head when the server says when that was: a body that
  // is slow to arrive is part of the latency, as it is for a handler that
  // reads its body itself.
  const auto headComplete = c.request().headComplete;
  const auto start = headComplete != std::chrono::steady_clock::time_point{} ? headComplete : st->now();
  // Taken before the chain runs, so later handlers cannot change what is logged.
  std::string path = c.request().path;
  if (!c.request().rawQuery.empty()) {
    path.push_back('?');
    path += maskTokenQuery(c.request().rawQuery);
  }

  co_await c.next();

  // All of the line but the time, the status and the latency is written now,
  // into one compact text: for a taken-over connection the line goes out when
  // the session ends, long after the request has gone, and this is all that
  // waits for it.
  const int status = c.status();
  const std::string& method = c.request().method;
  const std::string_view mc = st->colour ? methodColour(method) : std::string_view{};
  const std::string_view reset = st->colour ? kReset : std::string_view{};
  std::string tail;
  tail.reserve(48 + path.size());
  tail += " | ";
  tail += padLeft(clientIP(c.request()), 15);
  tail += " |";
  tail += mc;
  tail += ' ';
  tail += padRight(method, 7);
  tail += ' ';
  tail += reset;
  tail += ' ';
  tail += base::quote(path);
  tail += '\n';
  const auto& errors = c.errors();
  for (std::size_t i = 0; i < errors.size(); ++i) {
    tail += "Error #";
    if (i + 1 < 10) tail.push_back('0');
    tail += std::to_string(i + 1);
    tail += ": ";
    tail += errors[i];
    tail += '\n';
  }

  auto finish = [st, start, status, tail = std::move(tail)] {
    auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(st->now() - start);
    if (latency > std::chrono::minutes(1)) latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
    const std::string_view sc = st->colour ? statusColour(status) : std::string_view{};
    const std::string_view reset = st->colour ? kReset : std::string_view{};

    std::string line;
    line.reserve(64 + tail.size());
    line += kLogTag;
    line += stampNow();
    line += " |";
    line += sc;
    line += ' ';
    line += padLeft(std::to_string(status), 3);
    line += ' ';
    line += reset;
    line += "| ";
    line += padLeft(base::formatDuration(latency), 13);
    line += tail;
    st->out(line);
  };
  if (const auto& later = c.deferredFinish()) {
    later->add(std::move(finish));
  } else {
    finish();
  }
}

// ---------------------------------------------------------------------------

struct RecoveryState {
  Sink out;
  Mode mode;
};

// What escaped the chain, as text, and whether it says the client hung up.
struct Failure {
  std::string text;
  bool clientGone = false;
};

bool mentionsHangUp(std::string_view message) {
  const std::string lower = base::toLowerASCII(message);
  return lower.find("broken pipe") != std::string::npos || lower.find("connection reset by peer") != std::string::npos;
}

Failure describe(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    return {e.what(), mentionsHangUp(e.code().message())};
  } catch (const std::system_error& e) {
    return {e.what(), mentionsHangUp(e.code().message())};
  } catch (const std::exception& e) {
    return {e.what(), false};
  } catch (...) {
    return {"unknown exception", false};
  }
}

// The frames of the handler that caught the failure; the throwing frames
// are gone by the time a coroutine sees the exception.
std::string stackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::string out;
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    out += names != nullptr ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

boost::asio::awaitable<void> recover(std::shared_ptr<const RecoveryState> st, Context& c) {
  std::exception_ptr ep;
  try {
    co_await c.next();
  } catch (...) {
    ep = std::current_exception();
  }
  if (!ep) co_return;

  const Failure f = describe(ep);
  std::string block = "\n\n\x1b[31m";
  block += base::localDateTime();
  block += ' ';
  if (f.clientGone) {
    block += f.text + "\n" + dumpRequest(c.request()) + std::string(kReset);
  } else if (st->mode == Mode::Debug) {
    block += "[Recovery] " + base::localDateTimeDashed() + " panic recovered:\n" + dumpRequest(c.request()) + "\n" +
             f.text + "\n" + stackTrace() + std::string(kReset);
  } else {
    block += "[Recovery] " + base::localDateTimeDashed() + " panic recovered:\n" + f.text + "\n" + stackTrace() +
             std::string(kReset);
  }
  block += '\n';
  st->out(block);

  if (f.clientGone) {
    c.recordError(f.text);
  } else {
    // Already answered: the status stays and the client keeps what it got.
    c.write(500, "", "");
  }
  c.abort();
}

}  // namespace

std::string clientIP(const Request& req) {
  if (!isIPAddress(req.peerIP)) return {};
  if (auto ip = forwardedIP(req.header("X-Forwarded-For"))) return *ip;
  if (auto ip = forwardedIP(req.header("X-Real-IP"))) return *ip;
  return req.peerIP;
}

std::string dumpRequest(const Request& req) {
  std::string out = req.method + " " + maskTokenTarget(req.target) + (req.version == 10 ? " HTTP/1.0" : " HTTP/1.1");
  out += "\r\n";
  for (const auto& h : req.headers) {
    if (base::iequals(h.name, "Authorization")) {
      out += "Authorization: *";
    } else {
      out += h.name;
      out += ": ";
      out += h.value;
    }
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

Handler Logger(LoggerConfig config) {
  auto st = std::make_shared<LoggerState>();
  const bool toStdout = !config.output;
  st->out = toStdout ? stdoutSink() : std::move(config.output);
  st->colour = config.colour.value_or(toStdout && stdoutWantsColour());
  st->now = config.now ? std::move(config.now) : [] { return std::chrono::steady_clock::now(); };
  std::shared_ptr<const LoggerState> shared = std::move(st);
  return [shared](Context& c) { return logRequest(shared, c); };
}

Handler Recovery(RecoveryConfig config) {
  auto st = std::make_shared<RecoveryState>();
  st->out = config.output ? std::move(config.output) : stderrSink();
  st->mode = config.mode;
  std::shared_ptr<const RecoveryState> shared = std::move(st);
  return [shared](Context& c) { return recover(shared, c); };
}

}  // namespace quillmesh::http
