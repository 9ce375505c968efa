/*
 * Adds the ICE server listing to the caller's group; under the router's /api group it answers at
 * /api/ice-servers.
 */
#include "interfaces/rest/router/routes/routes.hpp"

namespace quillmesh::interfaces::rest::router::routes {

using controllers::Controllers;

void RegisterIceRoutes(http::RouterGroup& group, Controllers& ctl) {
  group.GET("/ice-servers", bind<&Controllers::GetIceServers>(ctl), std::string(kControllers) + "GetIceServers");
}

}  // namespace quillmesh::interfaces::rest::router::routes
