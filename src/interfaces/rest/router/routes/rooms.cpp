/*
 * Ties the room paths to controller methods, relative to a group the route manager places at
 * /api/rooms.
 */
#include "interfaces/rest/router/routes/routes.hpp"

namespace quillmesh::interfaces::rest::router::routes {

using controllers::Controllers;

void RegisterRoomRoutes(http::RouterGroup& group, Controllers& ctl) {
  group.POST("/create", bind<&Controllers::CreateRoom>(ctl), std::string(kControllers) + "CreateRoom");
  group.GET("/:roomId/validate", bind<&Controllers::ValidateRoom>(ctl), std::string(kControllers) + "ValidateRoom");
  group.POST("/:roomId/close", bind<&Controllers::CloseRoom>(ctl), std::string(kControllers) + "CloseRoom");
  group.POST("/:roomId/remove", bind<&Controllers::RemoveMember>(ctl), std::string(kControllers) + "RemoveMember");
  // One segment, while the :roomId routes have two, so GET /api/rooms/my cannot be taken for a
  // room called "my".
  group.GET("/my", bind<&Controllers::ListMyRooms>(ctl), std::string(kControllers) + "ListMyRooms");
}

}  // namespace quillmesh::interfaces::rest::router::routes
