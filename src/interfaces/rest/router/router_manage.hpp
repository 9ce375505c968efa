#pragma once
#include "http/engine.hpp"
#include "interfaces/rest/controllers/controllers.hpp"
#include "jwt/token_manager.hpp"

namespace quillmesh::interfaces::rest::router {

// Installs the global middleware and the route table on an engine that
// already carries the recovery handler and the access logger.
class Manager {
 public:
  Manager(controllers::Controllers& controllers, jwt::TokenManager& tokenManager, http::Engine& engine)
      : controllers_(controllers), tokenManager_(tokenManager), engine_(engine) {}

  http::Engine& SetupRoutes();

 private:
  void setupGlobalMiddlewares();
  void setupAPIRoutes();
  void setupHealthRoutes();

  controllers::Controllers& controllers_;
  jwt::TokenManager& tokenManager_;
  http::Engine& engine_;
};

}  // namespace quillmesh::interfaces::rest::router
