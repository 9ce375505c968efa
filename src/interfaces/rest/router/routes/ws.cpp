/*
 * Registers the WebSocket entry point under a group taken straight from the engine, so the full
 * prefix is spelled here.
 */
#include "interfaces/rest/router/routes/routes.hpp"

namespace quillmesh::interfaces::rest::router::routes {

using controllers::Controllers;

void RegisterWSRoutes(http::Engine& engine, Controllers& ctl) {
  auto ws = engine.group("/api/ws");
  ws.GET("/:roomId", bind<&Controllers::HandleWS>(ctl), std::string(kControllers) + "HandleWS");
}

}  // namespace quillmesh::interfaces::rest::router::routes
