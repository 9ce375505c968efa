/*
 * Ties the account and sign-in paths to controller methods, relative to the group passed in, which
 * the route manager places at /api/auth.
 */
#include "interfaces/rest/router/routes/routes.hpp"

namespace quillmesh::interfaces::rest::router::routes {

using controllers::Controllers;

// bind captures ctl by reference, so ctl must outlive the handlers registered here.
void RegisterAuthRoutes(http::RouterGroup& group, Controllers& ctl) {
  group.POST("/register", bind<&Controllers::Register>(ctl), std::string(kControllers) + "Register");
  group.POST("/login", bind<&Controllers::Login>(ctl), std::string(kControllers) + "Login");
  group.POST("/logout", bind<&Controllers::Logout>(ctl), std::string(kControllers) + "Logout");
  group.POST("/password", bind<&Controllers::ChangePassword>(ctl), std::string(kControllers) + "ChangePassword");
  group.GET("/me", bind<&Controllers::GetCurrentUser>(ctl), std::string(kControllers) + "GetCurrentUser");
}

}  // namespace quillmesh::interfaces::rest::router::routes
