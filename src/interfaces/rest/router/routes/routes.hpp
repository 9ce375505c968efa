#pragma once
#include "http/engine.hpp"
#include "interfaces/rest/controllers/controllers.hpp"

namespace quillmesh::interfaces::rest::router::routes {

// Binds a Controllers method as a route handler.
template <boost::asio::awaitable<void> (controllers::Controllers::*Method)(http::Context&)>
http::Handler bind(controllers::Controllers& ctl) {
  return [&ctl](http::Context& c) { return (ctl.*Method)(c); };
}

inline constexpr const char* kControllers = "quillmesh::interfaces::rest::controllers::Controllers::";

// POST /register, POST /login, GET /me relative to the group.
void RegisterAuthRoutes(http::RouterGroup& group, controllers::Controllers& ctl);
// POST /create, GET /:roomId/validate, GET /my relative to the group.
void RegisterRoomRoutes(http::RouterGroup& group, controllers::Controllers& ctl);
// GET /ice-servers relative to the group.
void RegisterIceRoutes(http::RouterGroup& group, controllers::Controllers& ctl);
// GET /api/ws/:roomId.
void RegisterWSRoutes(http::Engine& engine, controllers::Controllers& ctl);

}  // namespace quillmesh::interfaces::rest::router::routes
