/*
 * Registers routes and dispatches requests to them. Registration joins the group's prefix and
 * copies its middleware in front of the handler, then addRoute walks the path segment by segment
 * through the tree of its method, creating nodes as needed. For a request, serve() looks the path
 * up in that tree and runs the stored chain; failing that it tries the path with its trailing
 * slash added or removed and redirects, and otherwise runs the global chain with status 404. The
 * trees are read without a lock, so registration has to be finished before serving starts.
 */
#include "http/engine.hpp"

#include <cstdlib>
#include <map>
#include <stdexcept>

#include "base/strings.hpp"
#include "http/text.hpp"

namespace quillmesh::http {

base::Result<Mode> parseMode(std::string_view value) {
  if (value.empty() || value == "debug") return Mode::Debug;
  if (value == "release") return Mode::Release;
  if (value == "test") return Mode::Test;
  return base::fail("quillmesh mode unknown: " + std::string(value) + " (available mode: debug release test)");
}

base::Result<Mode> modeFromEnvironment() {
  const char* v = std::getenv(kModeEnvVar);
  return parseMode(v == nullptr ? std::string_view{} : std::string_view{v});
}

std::string_view modeName(Mode m) {
  switch (m) {
    case Mode::Debug: return "debug";
    case Mode::Release: return "release";
    case Mode::Test: return "test";
  }
  return "debug";
}

// ---------------------------------------------------------------------------
// Route trees: one node per path segment. A node has static children by exact
// segment text and at most one parameter child, which matches any non-empty
// segment. Lookup prefers the static child and backtracks into the parameter
// child when the static branch ends without a route.

namespace {

struct Route {
  std::vector<Handler> chain;
  std::size_t index;  // in registration order, as routes() lists them
};

// The parameter's name sits on the parent, next to the child it leads to. A node without a route
// is just a step towards longer paths.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string paramName;
  std::unique_ptr<Route> route;
};

using Params = std::vector<std::pair<std::string, std::string>>;

// Splits "/a/b/" into "a", "b", "": repeated or trailing "/" give empty
// segments, so "/a//b" and "/a/b" stay different paths.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  // Drops the leading "/", so the path must not be empty; both callers check that first. The path
  // "/" gives a single empty segment.
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// With routes "/a/b" and "/:x/c", the path "/a/c" first enters the static "a", finds no "c" there
// and returns null; the search then takes the parameter child with x = "a" and reaches "c".
const Route* lookup(const Node& node, const std::vector<std::string_view>& segs, std::size_t i, Params& params) {
  if (i == segs.size()) return node.route.get();
  const std::string_view seg = segs[i];
  if (const auto it = node.statics.find(seg); it != node.statics.end()) {
    if (const Route* r = lookup(*it->second, segs, i + 1, params)) return r;
  }
  // An empty segment does not fill a parameter, so "/users/" does not match "/users/:id".
  if (node.param && !seg.empty()) {
    params.emplace_back(node.paramName, std::string(seg));
    if (const Route* r = lookup(*node.param, segs, i + 1, params)) return r;
    // Takes back the value of a failed branch, so that params ends up holding the matched route's
    // values alone.
    params.pop_back();
  }
  return nullptr;
}

const Route* find(const Node& root, std::string_view path, Params& params) {
  params.clear();
  if (path.empty() || path.front() != '/') return nullptr;
  return lookup(root, segments(path), 0, params);
}

}  // namespace

// Route::index is a position in infos, so entries must stay in registration order.
struct Engine::Trees {
  std::map<std::string, Node, std::less<>> byMethod;
  std::vector<RouteInfo> infos;
};

// ---------------------------------------------------------------------------

RouterGroup RouterGroup::group(std::string_view relativePath) const {
  // The group gets a copy of the middleware: a later use() on this group does not reach it.
  return RouterGroup(engine_, joinPaths(base_, relativePath), handlers_);
}

void RouterGroup::use(Handler middleware) { handlers_.push_back(std::move(middleware)); }

void RouterGroup::GET(std::string_view relativePath, Handler handler, std::string handlerName) {
  handle("GET", relativePath, std::move(handler), std::move(handlerName));
}

void RouterGroup::POST(std::string_view relativePath, Handler handler, std::string handlerName) {
  handle("POST", relativePath, std::move(handler), std::move(handlerName));
}

void RouterGroup::handle(std::string method, std::string_view relativePath, Handler handler,
                         std::string handlerName) {
  // The chain is a copy, which is why middleware added afterwards has no effect on this route.
  std::vector<Handler> chain = handlers_;
  chain.push_back(std::move(handler));
  engine_->addRoute(std::move(method), joinPaths(base_, relativePath), std::move(chain), std::move(handlerName));
}

// ---------------------------------------------------------------------------

Engine::Engine(EngineOptions options)
    : RouterGroup(this, "/", {}),
      mode_(options.mode),
      debugOut_(options.debugOut ? std::move(options.debugOut) : stdoutSink()),
      trees_(std::make_unique<Trees>()) {
  debugLine(
      "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
      " - using env:\texport " +
      std::string(kModeEnvVar) + "=release\n\n");
}

// Defined here, where Trees is a complete type, as the unique_ptr needs that to delete it.
Engine::~Engine() = default;

void Engine::debugLine(std::string_view text) const {
  if (mode_ != Mode::Debug) return;
  std::string line(kDebugTag);
  line += text;
  if (line.back() != '\n') line.push_back('\n');
  debugOut_(line);
}

void Engine::addRoute(std::string method, std::string path, std::vector<Handler> chain, std::string handlerName) {
  if (method.empty()) throw std::invalid_argument("HTTP method can not be empty");
  if (path.empty() || path.front() != '/') throw std::invalid_argument("path must begin with '/': " + path);

  Node& root = trees_->byMethod[method];
  Node* node = &root;
  for (const std::string_view seg : segments(path)) {
    if (!seg.empty() && seg.front() == ':') {
      const std::string name(seg.substr(1));
      if (name.empty()) throw std::invalid_argument("wildcards must be named with a non-empty name in path '" + path + "'");
      // One position can have one parameter name: after "/u/:id", registering "/u/:name/x" throws,
      // while "/u/:id/x" shares the node.
      if (node->param && node->paramName != name)
        throw std::invalid_argument("':" + name + "' in new path '" + path + "' conflicts with existing wildcard ':" +
                                    node->paramName + "'");
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->paramName = name;
      }
      node = node->param.get();
    } else {
      auto it = node->statics.find(seg);
      if (it == node->statics.end()) it = node->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
      node = it->second.get();
    }
  }
  if (node->route) throw std::invalid_argument("handlers are already registered for path '" + path + "'");
  // The size is read before this route's entry is appended below, so it equals the position that
  // entry will take.
  node->route = std::make_unique<Route>(Route{std::move(chain), trees_->infos.size()});

  // Counted from the stored route, because the chain parameter has been moved from by now.
  const std::size_t count = node->route->chain.size();
  debugLine(padRight(method, 6) + " " + padRight(path, 25) + " --> " + handlerName + " (" + std::to_string(count) +
            " handlers)");
  trees_->infos.push_back({std::move(method), std::move(path), std::move(handlerName), count});
}

std::vector<Engine::RouteInfo> Engine::routes() const { return trees_->infos; }

// Answers with a redirect to the path with its trailing slash toggled, below the forwarded prefix
// if one was sent. The target is built from the decoded path, then escaped and cleaned, and the
// original query is appended unchanged before the header value is encoded.
void Engine::redirectTrailingSlash(Context& c) const {
  const Request& req = c.request();
  std::string p = req.path;
  if (const auto fwd = req.header("X-Forwarded-Prefix")) {
    const std::string cleaned = cleanPath(*fwd);
    if (cleaned != ".") {
      // Only letters, digits, "/" and "-" survive, and no run of "/".
      std::string prefix;
      for (const char ch : cleaned) {
        const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                          ch == '/' || ch == '-';
        if (!keep) continue;
        // Dropping a character can bring two slashes together: "/a/_/b" loses the "_", and the
        // second "/" is skipped here, which leaves "/a/b".
        if (ch == '/' && !prefix.empty() && prefix.back() == '/') continue;
        prefix.push_back(ch);
      }
      p = prefix + "/" + p;
    }
  }
  std::string target = p + "/";
  // "/a/" becomes "/a"; a path without the slash keeps the target set above, so "/a" becomes
  // "/a/".
  if (p.size() > 1 && p.back() == '/') target = p.substr(0, p.size() - 1);

  // 307 makes the client repeat the request with the same method and body, whereas a client may
  // turn a POST into a GET after a 301.
  const int code = req.method == "GET" ? 301 : 307;
  const std::string query = req.rawQuery.empty() ? std::string() : "?" + req.rawQuery;

  // The target is re-escaped before it becomes a header, so decoded bytes
  // such as CR or LF can never reach the answer, and always cleaned, so a
  // leading "//" cannot turn it into a link to another host.
  std::string location = escapePath(target);
  // Cleaning can strip the final slash, which may be the whole point of the redirect, so it is
  // noted first and put back afterwards.
  const bool trailing = location.back() == '/';
  location = cleanPath(location);
  if (trailing && location.back() != '/') location.push_back('/');

  // The decoded path may hold any byte the client chose (line breaks, terminal
  // escapes), so it is quoted as the access log quotes paths; the location is
  // escaped already.
  if (mode_ == Mode::Debug) {
    std::string line = "redirecting request " + std::to_string(code) + ": " + base::quote(target) + " --> ";
    line += escapePath(target);
    if (!req.rawQuery.empty()) {
      line.push_back('?');
      line += hexEscapeNonASCII(maskTokenQuery(req.rawQuery));
    }
    debugLine(line);
  }

  // Read before the header is set below; asked later, it would see that header and leave out the
  // GET body.
  const bool hadContentType = c.responseHeader("Content-Type") != nullptr;
  c.setHeader("Location", hexEscapeNonASCII(location + query));
  if (!hadContentType && (req.method == "GET" || req.method == "HEAD"))
    c.setHeader("Content-Type", "text/html; charset=utf-8");
  std::string body;
  if (!hadContentType && req.method == "GET")
    body = "<a href=\"" + htmlEscape(location + query) + "\">" + std::string(statusText(code)) + "</a>.\n\n";
  c.write(code, "", std::move(body));
}

boost::asio::awaitable<void> Engine::serve(Context& c) const {
  if (mode_ == Mode::Debug) {
    // The callback keeps a pointer to this engine, so the engine must outlive the context.
    c.onLateStatus = [this](int was, int wanted) {
      debugLine("[WARNING] Headers were already written. Wanted to override status code " + std::to_string(was) +
                " with " + std::to_string(wanted));
    };
  }
  const Request& req = c.request();
  // A method without any routes has no tree and goes straight to the 404 part.
  if (const auto tree = trees_->byMethod.find(req.method); tree != trees_->byMethod.end()) {
    Params params;
    if (const Route* route = find(tree->second, req.path, params)) {
      c.setParams(std::move(params));
      c.setRoute(route->index);
      // The context points into the route tree instead of copying the chain, so the route must
      // stay in place while the handlers run.
      c.setChain(&route->chain);
      co_await c.next();
      co_return;
    }
    // "/" is left out because removing its slash would give an empty path.
    if (req.method != "CONNECT" && req.path != "/" && !req.path.empty()) {
      const std::string& p = req.path;
      const std::string alt = p.back() == '/' ? p.substr(0, p.size() - 1) : p + "/";
      // Just tests that the other spelling has a route. The redirect is then written without
      // running any middleware.
      if (find(tree->second, alt, params) != nullptr) {
        redirectTrailingSlash(c);
        co_return;
      }
    }
  }

  // Set before the global chain runs, so middleware sees 404 and may change it or write an answer
  // of its own. If nothing was written, an unchanged 404 gets the plain text and another status
  // gets an empty body.
  c.setStatus(404);
  c.setChain(&handlers_);
  co_await c.next();
  if (!c.written()) {
    if (c.status() == 404) {
      c.setHeader("Content-Type", "text/plain");
      c.write(404, "", "404 page not found");
    } else {
      c.write(c.status(), "", "");
    }
  }
}

}  // namespace quillmesh::http
