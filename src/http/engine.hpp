#pragma once
// The routing engine: per-method route trees, groups with path prefixes,
// middleware chains fixed at registration, trailing-slash redirects and the
// plain-text 404. Dispatch takes no lock: everything is registered before the
// server starts and only read afterwards.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/context.hpp"
#include "http/sink.hpp"

namespace quillmesh::http {

enum class Mode { Debug, Release, Test };

// Environment variable that selects the mode.
inline constexpr const char* kModeEnvVar = "QUILLMESH_MODE";
// Tags at the start of debug lines and access-log lines.
inline constexpr std::string_view kDebugTag = "[QUILLMESH-debug] ";
inline constexpr std::string_view kLogTag = "[QUILLMESH] ";

// "debug", "release" or "test"; empty means debug. Any other value is an
// error whose message names the value and the three modes.
base::Result<Mode> parseMode(std::string_view value);
// parseMode of QUILLMESH_MODE (unset counts as empty).
base::Result<Mode> modeFromEnvironment();
std::string_view modeName(Mode m);

struct EngineOptions {
  Mode mode = Mode::Debug;
  Sink debugOut;  // debug-mode lines; standard output when empty
};

class Engine;

class RouterGroup {
 public:
  // A group below this one. It starts with this group's middleware.
  RouterGroup group(std::string_view relativePath) const;
  // Appends middleware for routes registered on this group from now on.
  // On the engine itself this is the global chain, which the 404 answer also runs.
  void use(Handler middleware);

  void GET(std::string_view relativePath, Handler handler, std::string handlerName);
  void POST(std::string_view relativePath, Handler handler, std::string handlerName);
  // Registers method + path; throws std::invalid_argument on a malformed or
  // conflicting path (a programming error found at start-up).
  void handle(std::string method, std::string_view relativePath, Handler handler, std::string handlerName);

  const std::string& basePath() const { return base_; }

 protected:
  RouterGroup(Engine* engine, std::string base, std::vector<Handler> handlers)
      : engine_(engine), base_(std::move(base)), handlers_(std::move(handlers)) {}

  Engine* engine_;
  std::string base_;
  std::vector<Handler> handlers_;
};

class Engine : public RouterGroup {
 public:
  // Creates an engine without middleware; in debug mode writes the warning
  // block to the debug output.
  explicit Engine(EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Mode mode() const { return mode_; }

  // Runs one request: the matching route's chain, a trailing-slash redirect
  // or the 404 answer through the global chain. The answer is left in c.
  boost::asio::awaitable<void> serve(Context& c) const;

  struct RouteInfo {
    std::string method;
    std::string path;
    std::string handlerName;
    std::size_t handlers;  // length of the route's chain
  };
  std::vector<RouteInfo> routes() const;  // in registration order

 private:
  friend class RouterGroup;
  struct Trees;

  void addRoute(std::string method, std::string path, std::vector<Handler> chain, std::string handlerName);
  void debugLine(std::string_view text) const;
  void redirectTrailingSlash(Context& c) const;

  Mode mode_;
  Sink debugOut_;
  std::unique_ptr<Trees> trees_;
};

}  // namespace quillmesh::http
