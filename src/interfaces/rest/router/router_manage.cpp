/*
 * Assembles the HTTP routes on an engine the caller owns and hands that same engine back. Token
 * lookup goes in first, then the /api groups, the WebSocket route and the health checks, and
 * controllers do the work behind all but the two fixed health answers.
 */
#include "interfaces/rest/router/router_manage.hpp"

#include "interfaces/rest/middlewares/trust_info.hpp"
#include "interfaces/rest/router/routes/routes.hpp"

namespace quillmesh::interfaces::rest::router {

namespace {

// Health answers are string-keyed maps, hence the sorted keys.
boost::asio::awaitable<void> health(http::Context& c) {
  c.writeJSON(200, R"({"message":"服务运行正常","status":"ok"})");
  co_return;
}

boost::asio::awaitable<void> ping(http::Context& c) {
  c.writeJSON(200, R"({"message":"pong"})");
  co_return;
}

}  // namespace

http::Engine& Manager::SetupRoutes() {
  setupGlobalMiddlewares();
  setupAPIRoutes();
  routes::RegisterWSRoutes(engine_, controllers_);
  setupHealthRoutes();
  return engine_;
}

// A missing or invalid token does not stop a request here; it goes on without user_id, so a
// handler that needs a signed-in user must check for that itself.
void Manager::setupGlobalMiddlewares() { engine_.use(middlewares::GetTrustInfo(tokenManager_)); }

void Manager::setupAPIRoutes() {
  auto api = engine_.group("/api");
  auto auth = api.group("/auth");
  routes::RegisterAuthRoutes(auth, controllers_);
  auto rooms = api.group("/rooms");
  routes::RegisterRoomRoutes(rooms, controllers_);
  // Takes the api group itself, so the path is /api/ice-servers.
  routes::RegisterIceRoutes(api, controllers_);
}

void Manager::setupHealthRoutes() {
  engine_.GET("/health", health, "quillmesh::interfaces::rest::router::health");
  engine_.GET("/ping", ping, "quillmesh::interfaces::rest::router::ping");
  // Readiness, apart from liveness: /health and /ping never look at the
  // database or the bus.
  engine_.GET("/ready", routes::bind<&controllers::Controllers::Ready>(controllers_),
              std::string(routes::kControllers) + "Ready");
}

}  // namespace quillmesh::interfaces::rest::router
